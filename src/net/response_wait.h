#pragma once

// The response-wait table: the system's own requests that expect a response
// packet from the data server (in practice the session request), each with a
// one-shot time-out. Process-wide; it outlives every link.
//
// There is no thread per timer: Expire() fires the timers that are due and
// is called once per pass of the link loop. As with a one-shot timer, a timer
// is not cancelled when its response arrives; it then only writes the status
// line. Thread-safe: checkResponsePacketLock guards both lists and is never
// held while writing to the network or taking another lock of the link.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"

namespace net {

class ResponseWaitTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Stores `packet` under its RequestKey (replacing an entry with that key)
  // and arms its timer of packet.Timeout milliseconds from `now`.
  void AddResponsePacket(const ProtocolExtension::InputPacketData& packet, TimePoint now);

  // Takes the waiting request with that key out of the table; null when none.
  std::unique_ptr<ProtocolExtension::InputPacketData> GetResponsePacket(std::uint32_t key);

  // Fires every timer due at `now`: a request still waiting is removed with
  // "NOT GET Response Packet cmd=%v, subcmd=%v"; then, in every case, the
  // line "Response packet status - Timeout: %d (# of waits: %d)".
  void Expire(TimePoint now);

  std::size_t WaitingCount();
  std::size_t TimerCount();

 private:
  struct Timer {
    TimePoint due;
    std::uint32_t requestKey;
    std::int32_t timeout;
    common::CommandKey cmdKey;
    common::SubCommandKey subKey;
  };

  std::mutex checkResponsePacketLock;
  std::unordered_map<std::uint32_t, std::unique_ptr<ProtocolExtension::InputPacketData>>
      checkResponsePacket;
  std::vector<Timer> timers_;
};

// The process-wide table.
ResponseWaitTable& ProcessResponseWaitTable();

}  // namespace net
