/*
 * A rendezvous slot guarded by one mutex and one condition variable. A sender fills the slot and
 * then waits until its own count has been taken. Close wakes both sides and fails every call after
 * it.
 */
#include "agent/exit_channel.h"

namespace agent {

common::Status ExitChannel::Send(std::int32_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !full_; });
  if (closed_) return common::Status::Error("exit watcher stopped");
  value_ = count;
  full_ = true;
  const std::uint64_t ticket = ++sent_;
  changed_.notify_all();
  // The ticket lets each sender wait for its own count rather than a later sender's: ticket 3
  // waits until taken_ reaches 3. A close that comes after the take still returns Ok.
  changed_.wait(lock, [this, ticket] { return closed_ || taken_ >= ticket; });
  if (taken_ < ticket) return common::Status::Error("exit watcher stopped");
  return common::Status::Ok();
}

common::StatusOr<std::int32_t> ExitChannel::Receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || full_; });
  if (closed_) return common::Status::Error("exit channel closed");
  full_ = false;
  ++taken_;
  changed_.notify_all();
  return value_;
}

void ExitChannel::Close() {
  std::scoped_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace agent
