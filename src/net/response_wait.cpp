/*
 * Keeps the requests that await a response packet, keyed by RequestKey, beside a list of one-shot
 * deadlines. AddResponsePacket stores a copy and arms a deadline. GetResponsePacket takes the
 * entry out when its answer arrives. Expire, driven by the caller's clock, drops entries whose
 * deadline has passed and logs them. One mutex guards both containers, so each method runs as one
 * locked step.
 */
#include "net/response_wait.h"

#include <algorithm>

#include "AppConfig/command_names.h"
#include "common/log.h"

namespace net {

void ResponseWaitTable::AddResponsePacket(const ProtocolExtension::InputPacketData& packet,
                                          TimePoint now) {
  auto copy = std::make_unique<ProtocolExtension::InputPacketData>(packet);
  std::scoped_lock lock(checkResponsePacketLock);
  checkResponsePacket.insert_or_assign(packet.RequestKey, std::move(copy));
  // A negative Timeout counts as zero, so the timer is due at `now` itself; the log line still
  // shows the raw value.
  timers_.push_back(Timer{now + std::chrono::milliseconds(std::max(packet.Timeout, 0)),
                          packet.RequestKey, packet.Timeout, packet.CmdKey, packet.SubKey});
}

std::unique_ptr<ProtocolExtension::InputPacketData> ResponseWaitTable::GetResponsePacket(
    std::uint32_t key) {
  std::scoped_lock lock(checkResponsePacketLock);
  auto it = checkResponsePacket.find(key);
  if (it == checkResponsePacket.end()) return nullptr;
  auto out = std::move(it->second);
  checkResponsePacket.erase(it);
  return out;
}

void ResponseWaitTable::Expire(TimePoint now) {
  std::scoped_lock lock(checkResponsePacketLock);
  // Moves the due timers (due <= now) to the tail and keeps the rest in arming order, so a timer
  // due exactly at `now` fires.
  auto due_end = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const Timer& t) { return t.due > now; });
  for (auto it = due_end; it != timers_.end(); ++it) {
    // erase returns 0 when GetResponsePacket already took the entry, so only an unanswered request
    // gets the first line.
    if (checkResponsePacket.erase(it->requestKey) > 0) {
      common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                            "NOT GET Response Packet cmd={}, subcmd={}",
                            AppConfig::GetCommandName(it->cmdKey, it->subKey).first,
                            AppConfig::GetCommandName(it->cmdKey, it->subKey).second);
    }
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "Response packet status - Timeout: {} (# of waits: {})", it->timeout,
                          checkResponsePacket.size());
  }
  timers_.erase(due_end, timers_.end());
}

std::size_t ResponseWaitTable::WaitingCount() {
  std::scoped_lock lock(checkResponsePacketLock);
  return checkResponsePacket.size();
}

std::size_t ResponseWaitTable::TimerCount() {
  std::scoped_lock lock(checkResponsePacketLock);
  return timers_.size();
}

ResponseWaitTable& ProcessResponseWaitTable() {
  static ResponseWaitTable* table = new ResponseWaitTable();
  return *table;
}

}  // namespace net
