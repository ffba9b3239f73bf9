#pragma once

// The queue between the threads that hand records to the link and the one
// sender worker that writes them, bounded by the bytes it holds so that a
// slow or stalled data server costs bounded memory. A record that does not
// fit is refused (the caller drops and counts it); the callers never wait.
//
// Thread-safe: any number of producers, one consumer. Producers wake the
// consumer only when it sleeps, and the consumer takes a whole batch under
// one lock: with many slaves pushing, a wake-up and a lock per record would
// cost more than the records.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "common/adaptive_mutex.h"
#include "net/connection.h"

namespace net {

// The most items one PopBatch takes: the producers wait while it moves them,
// so a batch of many small records is taken in several shorter turns.
inline constexpr std::size_t kMaxBatchItems = 64;

// How many body bytes the queue may hold.
inline constexpr std::size_t kSendQueueMaxBytes = 64u << 20;  // 64 MiB

struct SendItem {
  ProtocolExtension::InputPacketData packet;
  bool afterSession = true;
  bool traceLog = false;
  // The connection the packet belongs to (the session request); null: the
  // current one.
  std::shared_ptr<Connection> target;
};

class SendQueue {
 public:
  explicit SendQueue(std::size_t maxBytes = kSendQueueMaxBytes) : maxBytes_(maxBytes) {}

  // False when the item would take the queue past its bound (an item larger
  // than the bound is refused even from an empty queue).
  bool Push(SendItem item);
  // Takes all the items, in order and under one lock, or none of them:
  // false, and nothing moved out of `items`, when they would together take
  // the queue past its bound. For records that are of no use apart (a
  // transaction's profile and its point).
  bool PushAll(std::span<SendItem> items);
  // Waits for an item and appends it to `out`. When `joins` holds for it,
  // the items right behind it for which `joins` holds follow, while the
  // batch has fewer than `maxBytes` body bytes and kMaxBatchItems items. False, nothing taken, once
  // a stop was requested.
  using JoinRule = bool (*)(const SendItem&);
  bool PopBatch(std::stop_token stop, std::size_t maxBytes, JoinRule joins,
                std::vector<SendItem>& out);
  // Takes everything queued out, for the caller to drop where it suits it.
  std::deque<SendItem> TakeAll();
  // Drops everything queued; returns how many items.
  std::size_t Clear() { return TakeAll().size(); }

  std::size_t Bytes();
  std::size_t Size();

 private:
  static std::size_t Cost(const SendItem& item) { return item.packet.GetData().size() + 64; }

  const std::size_t maxBytes_;
  common::AdaptiveMutex mutex_;
  std::condition_variable_any ready_;
  std::deque<SendItem> items_;
  std::size_t bytes_ = 0;
  bool consumerSleeps_ = false;  // under mutex_
};

}  // namespace net
