/*
 * Runs save_ on one owned jthread and coalesces requests with version counters kept under lock_.
 * Request increments requested_. Run takes a snapshot of it, calls save_ without holding the lock,
 * then records the snapshot in saved_ and wakes waiters. Requests made during a save stay above
 * saved_, so the loop saves again.
 */
#include "AppConfig/config_writer.h"

#include <utility>

#include "common/log.h"

namespace AppConfig {

ConfigWriter::ConfigWriter(std::function<void()> save)
    : save_(std::move(save)), worker_([this](std::stop_token stop) {
        common::LogRecovery("ConfigWriter", [&] { Run(stop); });
      }) {}

ConfigWriter::~ConfigWriter() {
  worker_.request_stop();
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint64_t ConfigWriter::Request() {
  std::uint64_t version;
  {
    std::scoped_lock lock(lock_);
    version = ++requested_;
  }
  changed_.notify_all();
  return version;
}

bool ConfigWriter::WaitSaved(std::uint64_t version, std::chrono::milliseconds timeout) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [&] { return saved_ >= version; });
}

bool ConfigWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::uint64_t version;
  {
    std::scoped_lock lock(lock_);
    version = requested_;
  }
  return WaitSaved(version, timeout);
}

std::uint64_t ConfigWriter::SaveCount() const {
  std::scoped_lock lock(lock_);
  return saves_;
}

void ConfigWriter::Run(std::stop_token stop) {
  while (true) {
    std::uint64_t version;
    {
      std::unique_lock lock(lock_);
      // A stop still lets a pending request be saved first.
      if (!changed_.wait(lock, stop, [&] { return requested_ > saved_; })) return;
      version = requested_;
    }
    common::LogRecovery("ConfigWriter", [&] { save_(); });
    {
      std::scoped_lock lock(lock_);
      // Records the snapshot, not requested_: a request made while save_ ran was not covered by
      // this save and must trigger another pass.
      saved_ = version;
      ++saves_;
    }
    changed_.notify_all();
  }
}

}  // namespace AppConfig
