/*
 * A bounded queue of SendItems with many producers and one consumer. Push and PushAll charge each
 * item its body size plus 64 bytes against maxBytes_ and refuse instead of waiting. PopBatch
 * sleeps on ready_ until an item arrives, then takes a run of joinable items. TakeAll empties the
 * queue and resets the byte count.
 */
#include "net/send_queue.h"

namespace net {

bool SendQueue::Push(SendItem item) {
  const std::size_t cost = Cost(item);
  bool wake = false;
  {
    std::scoped_lock lock(mutex_);
    // Written as a subtraction so that bytes_ + cost cannot overflow: with a bound of 1000 and
    // bytes_ at 900, a cost of 100 fits exactly and a cost of 164 is refused.
    if (bytes_ > maxBytes_ || cost > maxBytes_ - bytes_) return false;
    bytes_ += cost;
    items_.push_back(std::move(item));
    wake = consumerSleeps_;
  }
  if (wake) ready_.notify_one();
  return true;
}

bool SendQueue::PushAll(std::span<SendItem> items) {
  std::size_t cost = 0;
  for (const SendItem& item : items) cost += Cost(item);
  bool wake = false;
  {
    std::scoped_lock lock(mutex_);
    if (bytes_ > maxBytes_ || cost > maxBytes_ - bytes_) return false;
    bytes_ += cost;
    for (SendItem& item : items) items_.push_back(std::move(item));
    wake = consumerSleeps_;
  }
  if (wake) ready_.notify_one();
  return true;
}

bool SendQueue::PopBatch(std::stop_token stop, std::size_t maxBytes, JoinRule joins,
                         std::vector<SendItem>& out) {
  std::unique_lock lock(mutex_);
  if (items_.empty()) {
    consumerSleeps_ = true;
    // Returns false only when a stop comes while the queue is still empty; if items are already
    // queued, no wait happens and they are taken.
    const bool ready = ready_.wait(lock, stop, [&] { return !items_.empty(); });
    consumerSleeps_ = false;
    if (!ready) return false;
  }
  std::size_t batchBytes = 0;
  bool first = true;
  do {
    SendItem& next = items_.front();
    if (!first && !joins(next)) break;
    // Only body bytes count toward maxBytes, and the check comes after adding, so a batch can end
    // one item past it.
    batchBytes += next.packet.GetData().size();
    bytes_ -= Cost(next);
    out.push_back(std::move(next));
    items_.pop_front();
    if (first && !joins(out.back())) break;
    first = false;
  } while (!items_.empty() && batchBytes < maxBytes && out.size() < kMaxBatchItems);
  return true;
}

std::deque<SendItem> SendQueue::TakeAll() {
  std::deque<SendItem> taken;
  std::scoped_lock lock(mutex_);
  taken.swap(items_);
  bytes_ = 0;
  return taken;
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
