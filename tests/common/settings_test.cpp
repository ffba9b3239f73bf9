/*
 * Stores the container identity and proxy version through the settings setters. Reader threads run
 * during 5000 stores and check that a read never mixes the parts of two different stores.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace common {
namespace {

// A reader on another thread sees the container identity whole: the three
// texts of one store, never a mix of two.
TEST(CurrentSettings, ContainerInfoIsReadWhole) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto [id, pod, name] = GetContainerInfo();
        // A read with an empty id carries no suffix to compare, so it is skipped.
        if (id.empty()) continue;
        std::string n = id.substr(3);
        if (pod != "pod" + n || name != "name" + n) ++torn;
        Settings all = CurrentSettings();
        if (!all.ContainerId.empty() && all.PodUid != "pod" + all.ContainerId.substr(3)) ++torn;
      }
    });
  }
  for (int i = 0; i < 5000; ++i) {
    // Padding with i % 40 x's changes each text's length, so a read mixing two stores would show
    // mismatched suffixes.
    std::string n = std::to_string(i) + std::string(i % 40, 'x');  // vary the lengths
    SetContainerInfo("cid" + n, "pod" + n, "name" + n);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // The last store is i = 4999, padded with 4999 % 40 = 39 x's.
  EXPECT_EQ(GetContainerInfo(), std::make_tuple(std::string("cid4999") + std::string(39, 'x'),
                                                std::string("pod4999") + std::string(39, 'x'),
                                                std::string("name4999") + std::string(39, 'x')));
}

TEST(CurrentSettings, VersionIsStored) {
  SetProxyVersion("1.2.3.4");
  EXPECT_EQ(GetProxyVersion(), "1.2.3.4");
  EXPECT_EQ(CurrentSettings().ProxyVersion, "1.2.3.4");
}

}  // namespace
}  // namespace common
