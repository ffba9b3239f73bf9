// Feeds arbitrary bytes to the frame reader as the data server's stream.
// Every packet it completes is decoded, cut into frames again and read back
// by a fresh reader, which must give the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "net/frame_reader.h"
#include "packet_stream.h"

namespace {

namespace PE = ProtocolExtension;

using BytesSource = net::SpanByteSource;

void CheckRewrite(const PE::InputPacketData& packet) {
  if (packet.Type == PE::PacketType_Echo) return;  // written as the bare keep-alive
  common::ByteBuffer frames;
  packet.GetPacketContents(frames);
  BytesSource source(frames);
  net::PacketReader reader(source);
  for (;;) {
    auto r = net::ToObject(reader);
    if (!r.ok()) std::abort();
    if (r->hasMorePacket) continue;
    if (r->protocolPacket == nullptr) std::abort();
    const auto& p = *r->protocolPacket;
    if (p.Type != packet.Type || p.RequestKey != packet.RequestKey ||
        p.GetData() != packet.GetData()) {
      std::abort();
    }
    if (p.Type == PE::PacketType_Request &&
        (p.CmdKey != packet.CmdKey || p.SubKey != packet.SubKey || p.Timeout != packet.Timeout)) {
      std::abort();
    }
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = common::OpenProcessLogFile("/dev/null").ok();
  (void)quiet;
  BytesSource source(std::span<const std::uint8_t>(data, size));
  net::PacketReader reader(source);
  fuzz::ForEachPacket(reader, [](const PE::InputPacketData& packet) {
    (void)packet.GetDataAsTYPE();
    CheckRewrite(packet);
    return true;
  });
  if (reader.IncompleteCount() > net::kMaxIncompletePackets) std::abort();
  if (reader.IncompleteBytes() > net::kMaxIncompleteBytes) std::abort();
  return 0;
}
