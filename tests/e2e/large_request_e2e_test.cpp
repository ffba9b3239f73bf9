// The master under requests near the packet cap: a list of 30 million
// elements and a map of millions of entries are answered as their commands
// say, the master answers the next request, and what it held at its peak
// stays far below what an object per element would cost (about twenty
// times the request; the bound here is loose, as the sanitizers' allocator
// keeps freed blocks for a while).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "e2e/config_e2e_support.h"

namespace conf_e2e {
namespace {

constexpr std::size_t kRequestBytes = 60u << 20;
constexpr double kPeakBound = 1024.0 * 1024 * 1024;  // 1 GiB

// VmHWM of the process, in bytes; -1 when it cannot be read.
double PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  }
  return -1;
}

common::ByteBuffer Head(std::uint8_t code, std::uint32_t count) {
  common::ByteBuffer out = {code};
  ByteOrder::WriteInt32(out, static_cast<std::int32_t>(count));
  return out;
}

class LargeRequestE2E : public ProxyFixture {};

TEST_F(LargeRequestE2E, ListsAndMapsNearThePacketCapAreAnsweredAndTheMasterGoesOn) {
  StartProxy();

  // 120/70: a list of BYTEs is not a list of rules: answered empty.
  common::ByteBuffer list = Head(0x31, (kRequestBytes - 5) / 2);
  for (std::size_t i = 5; i < kRequestBytes - 1; i += 2) list.insert(list.end(), {0x01, 0x07});
  // 140/30: a map of distinct keys without "data": the upload fails.
  const std::uint32_t entries = (kRequestBytes - 5) / 11;
  common::ByteBuffer map = Head(0x32, entries);
  char key[16];
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::snprintf(key, sizeof(key), "u%07u", i);
    ByteOrder::WriteTinyString(map, key);
    map.insert(map.end(), {0x01, 0x01});
  }

  struct Case {
    const char* name;
    common::CommandKey cmd;
    common::SubCommandKey sub;
    const common::ByteBuffer& body;
    common::CommandResultType result;
    common::ByteBuffer answer;
  } cases[] = {
      {"list to 120/70", 120, 70, list, common::CommandResultSuccessWithNoInfo, {}},
      {"map to 140/30", 140, 30, map, common::CommandResultSuccessWithInfo, {0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Command(c.cmd, c.sub, c.body, 240s);
    ASSERT_TRUE(answer.has_value()) << Log();
    EXPECT_EQ(answer->result, c.result);
    EXPECT_EQ(answer->body, c.answer);
    auto probe = Command(170, 30, {}, 60s);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->body, common::ByteBuffer({0x01, 0x00}));
  }
  const double peak = PeakRss(proxy_->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBound) << "peak RSS " << peak / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace conf_e2e
