#pragma once

// Turns the packets that the master sends to a data server into one line of
// text each, for the demo data server: the session request, transaction
// points, profiles, texts, warnings, the realtime figures and the
// once-a-second totals (database connections, running transactions,
// garbage-collector count and time).
//
// The totals come every second whether they changed or not; a printer
// describes one only when it differs from the previous one of its kind, so
// that the transactions stay readable between them. Keep-alives are not
// described at all.
//
// Bodies are decoded defensively: every length is checked against the bytes
// at hand, and a body that does not decode is described as such with the
// reason. Texts are shown with control characters replaced and cut to
// kMaxShownText bytes. A printer is used by one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ProtocolExtension/input_packet_data.h"

namespace demo {

inline constexpr std::size_t kMaxShownText = 100;

class RecordPrinter {
 public:
  // The line for one received packet, without a newline; none for a packet
  // that is not shown (a keep-alive, a total that did not change).
  std::optional<std::string> Describe(const ProtocolExtension::InputPacketData& packet);

 private:
  // Last line shown per once-a-second raw record kind.
  std::map<std::uint32_t, std::string> lastTotals_;
};

// The answer body the demo gives to every session request: "SUCCESS", its
// version, no keep-alive watch and, when given, the instance id it assigns.
common::ByteBuffer SessionAnswer(std::optional<std::int16_t> assignedId);

}  // namespace demo
