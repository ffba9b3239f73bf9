#pragma once

// The configuration writer: one owned thread that saves the configuration
// file on request. Requests that arrive while a save runs are served
// together by one save that starts after them, so the last request is always
// followed by a save of the lines as they were when it was made, and a burst
// of changes costs at most two saves.
//
// Request may be called from any thread and never waits for the save. The
// save function runs on the writer thread only, inside the fault guard.
// Destruction saves what is still requested, then stops and joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace AppConfig {

class ConfigWriter {
 public:
  explicit ConfigWriter(std::function<void()> save);
  ~ConfigWriter();
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;

  // Asks for a save and returns at once; the result is this request's
  // version (1 for the first).
  std::uint64_t Request();

  // Waits until a save that started after request `version` was made has
  // finished; false when `timeout` passed first.
  bool WaitSaved(std::uint64_t version, std::chrono::milliseconds timeout);
  // The same for every request made so far.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // How many saves have finished.
  std::uint64_t SaveCount() const;

 private:
  void Run(std::stop_token stop);

  const std::function<void()> save_;
  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::uint64_t requested_ = 0;  // guarded by lock_; the version of the latest request
  std::uint64_t saved_ = 0;      // guarded by lock_; requests up to here are saved
  std::uint64_t saves_ = 0;      // guarded by lock_
  std::jthread worker_;          // last: starts once the state above exists
};

}  // namespace AppConfig
