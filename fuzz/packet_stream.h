#pragma once

// The read loop the fuzz targets share: each packet the frame reader
// completes from a stream, until the stream ends or breaks.

#include "ProtocolExtension/input_packet_data.h"
#include "net/frame_reader.h"

namespace fuzz {

// Hands `visit` every completed packet; stops at the end of the stream, at
// the first read failure, or when `visit` returns false.
template <typename Visit>
void ForEachPacket(net::PacketReader& reader, Visit visit) {
  for (;;) {
    auto r = net::ToObject(reader);
    if (!r.ok()) return;
    if (r->hasMorePacket) continue;
    if (r->protocolPacket == nullptr) return;
    if (!visit(*r->protocolPacket)) return;
  }
}

}  // namespace fuzz
