#pragma once

// Shared pieces of the agent tests: a stand-in exit watcher that collects the
// remaining-slave counts and a capture of the process log.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/exit_channel.h"
#include "common/log.h"
#include "fakes/eventually.h"
#include "fakes/temp_dir.h"

namespace agent_test {

// Takes every count sent on the exit channel, as the exit watcher would.
class ExitWatcher {
 public:
  ExitWatcher() : thread_([this] { Run(); }) {}
  ~ExitWatcher() {
    channel.Close();
    thread_.join();
  }

  std::vector<std::int32_t> Counts() {
    std::scoped_lock lock(mutex_);
    return counts_;
  }
  // Waits until `n` counts have arrived.
  bool WaitForCounts(std::size_t n) {
    return fakes::Eventually([&] { return Counts().size() >= n; });
  }

  agent::ExitChannel channel;

 private:
  void Run() {
    for (;;) {
      auto count = channel.Receive();
      if (!count.ok()) return;
      std::scoped_lock lock(mutex_);
      counts_.push_back(*count);
    }
  }

  std::mutex mutex_;
  std::vector<std::int32_t> counts_;
  std::thread thread_;
};

// Sends the process log to a file of the test's own for the object's life.
class LogCapture {
 public:
  explicit LogCapture(const fakes::TempDir& dir) : path_(dir.File("process.log")) {
    (void)common::OpenProcessLogFile(path_);
  }
  ~LogCapture() { common::CloseProcessLogFile(); }

  std::string Text() const { return fakes::TempDir::Read(path_); }
  const std::string& path() const { return path_; }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  // Waits until the log holds `text`.
  bool WaitFor(const std::string& text) const {
    return fakes::Eventually([&] { return Contains(text); });
  }

 private:
  std::string path_;
};

}  // namespace agent_test
