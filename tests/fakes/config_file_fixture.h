#pragma once

// A fixture base for tests that write the configuration file and load it:
// each Load writes "[TALVOREN]" with log_dir and the given lines, then
// "[SERVER]" with its own, and moves the file's time a second on so that the
// reload sees a change. The deriving fixture resets the configuration state
// in its own SetUp and TearDown. Users link the configuration package.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "AppConfig/app_config.h"
#include "fakes/temp_dir.h"

namespace fakes {

class ConfigFileFixture : public testing::Test {
 protected:
  // Writes and loads the file: "[TALVOREN]" with log_dir and `local`, then
  // "[SERVER]" with `server`.
  void Load(const std::string& local, const std::string& server = "") {
    dir_.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir_.File("logs") + "\n" + local +
                                   "\n[SERVER]\n" + server + "\n");
    ++mtime_;
    struct timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    Reload();
  }
  // Saves what was asked to be saved and loads the file again.
  void SaveAndReload() {
    ASSERT_TRUE(AppConfig::WaitForConfigSave(std::chrono::seconds(10)));
    Reload();
  }
  void Reload() {
    auto r = AppConfig::RefreshConfiguration(path());
    ASSERT_TRUE(r.ok()) << r.message();
  }
  std::string path() const { return dir_.File("talvoren.ini"); }
  std::string FileText() const { return TempDir::Read(path()); }
  std::optional<std::string> Server(std::string_view key) const {
    auto value = AppConfig::GetIniFile()->GetValue("SERVER", key);
    if (!value.ok()) return std::nullopt;
    return *value;
  }
  // Every agent log file under log_dir, one after another.
  std::string AgentLogText() const {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir_.File("logs"))) {
      text += TempDir::Read(e.path().string());
    }
    return text;
  }

  TempDir dir_;
  time_t mtime_ = 1700000000;
};

}  // namespace fakes
