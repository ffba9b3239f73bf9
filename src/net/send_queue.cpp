#include "net/send_queue.h"

namespace net {

bool SendQueue::Push(SendItem item) {
  const std::size_t cost = Cost(item);
  {
    std::scoped_lock lock(mutex_);
    if (bytes_ > maxBytes_ || cost > maxBytes_ - bytes_) return false;
    bytes_ += cost;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::optional<SendItem> SendQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  SendItem item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= Cost(item);
  return item;
}

std::optional<SendItem> SendQueue::TryPop() {
  std::scoped_lock lock(mutex_);
  if (items_.empty()) return std::nullopt;
  SendItem item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= Cost(item);
  return item;
}

std::size_t SendQueue::Clear() {
  std::deque<SendItem> dropped;
  {
    std::scoped_lock lock(mutex_);
    dropped.swap(items_);
    bytes_ = 0;
  }
  return dropped.size();
}

std::size_t SendQueue::Bytes() {
  std::scoped_lock lock(mutex_);
  return bytes_;
}

std::size_t SendQueue::Size() {
  std::scoped_lock lock(mutex_);
  return items_.size();
}

}  // namespace net
