#include "agent/exit_channel.h"

namespace agent {

void ExitChannel::Send(std::int32_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !full_; });
  value_ = count;
  full_ = true;
  const std::uint64_t ticket = ++sent_;
  changed_.notify_all();
  changed_.wait(lock, [this, ticket] { return taken_ >= ticket; });
}

std::int32_t ExitChannel::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return full_; });
  full_ = false;
  ++taken_;
  changed_.notify_all();
  return value_;
}

}  // namespace agent
