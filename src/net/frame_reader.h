#pragma once

// The frame reader of the data-server connection: reads one frame at a time
// from a byte source and joins the frames of each packet by their array key.
//
// A PacketReader belongs to the reader thread of one connection and starts
// with an empty table of partly received packets. The table is bounded: a
// peer that keeps more than kMaxIncompletePackets packets open, or makes them
// hold more than kMaxIncompleteBytes body bytes, gets a failure, upon which
// the caller drops the connection (and with it the table).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "base/status.h"

namespace net {

// Where frames come from: the connection's buffered reader, or a test.
class IByteSource {
 public:
  virtual ~IByteSource() = default;
  // Fills `out` completely; a failure when the stream ends or fails first.
  virtual common::Status ReadFull(std::span<std::uint8_t> out) = 0;
};

// A stream over bytes already in memory (a received buffer, a test's or a
// fuzzer's input). It does not own the bytes. A read past the end fails and
// leaves the stream at its end, as a closed connection would.
class SpanByteSource final : public IByteSource {
 public:
  explicit SpanByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  common::Status ReadFull(std::span<std::uint8_t> out) override {
    if (bytes_.size() - pos_ < out.size()) {
      pos_ = bytes_.size();
      return common::Status::Error("end of stream");
    }
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return common::Status::Ok();
  }
  std::size_t Consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Each read fails, with the source's text, on a short read or a closed stream.
common::StatusOr<std::uint8_t> ReadByte(IByteSource& source);
// Big-endian; a negative value gives 0.
common::StatusOr<std::int16_t> ReadInt16(IByteSource& source);
// Big-endian; a negative value gives 0.
common::StatusOr<std::int32_t> ReadInt32(IByteSource& source);
common::StatusOr<std::uint32_t> ReadUInt32(IByteSource& source);
// Appends exactly `size` bytes to `out`; on failure `out` is as it was. The
// buffer grows with the bytes that actually arrive, so a false length costs
// no more than what was sent.
common::Status Read(IByteSource& source, std::size_t size, common::ByteBuffer& out);

inline constexpr std::size_t kMaxIncompletePackets = 64;
inline constexpr std::size_t kMaxIncompleteBytes = 64u << 20;  // 64 MiB

// After handing out a packet whose body has at least this many bytes, the
// reader gives the freed heap back to the system before it reads the next
// frame (by then the caller has handled and dropped that packet). A large
// request's body and what its handler built are freed into the allocator's
// pools, which glibc keeps (the threshold for mapping a block of its own
// rises to 32 MiB once such blocks are freed); small requests cost no trim.
inline constexpr std::size_t kReturnMemoryAfterBytes = 1u << 20;  // 1 MiB

// The reading side of one connection.
class PacketReader {
 public:
  explicit PacketReader(IByteSource& source) : source_(source) {}
  // Gives the memory of the packets still incomplete back to the system
  // when they held much.
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  IByteSource& Source() { return source_; }
  std::size_t IncompleteCount() const { return incompletePacket.size(); }
  std::size_t IncompleteBytes() const { return incompleteBytes_; }

 private:
  friend struct ReadPacketDataAccess;

  IByteSource& source_;
  // Array key to partly received packet.
  std::unordered_map<std::int32_t, std::unique_ptr<ProtocolExtension::InputPacketData>>
      incompletePacket;
  std::size_t incompleteBytes_ = 0;
  // The last packet handed out was large: trim before the next frame.
  bool returnMemory_ = false;
};

// What one frame gave. Neither a packet nor more to read: the stream ended.
struct ReadResult {
  // A complete packet, or null.
  std::unique_ptr<ProtocolExtension::InputPacketData> protocolPacket;
  // No packet yet: a fragment was stored; read the next frame.
  bool hasMorePacket = false;
};

// Reads one frame: its length N, then the rest with ReadPacketData. N = 0 (a
// negative N reads as 0) or a failed read ends the stream. Before reading,
// returns the freed heap to the system when the packet handed out last was
// large (kReturnMemoryAfterBytes). Received packets share their body with
// the values decoded from it (InputPacketData::ShareBody). A failure is a
// fault of the peer ("HEADER size is invalid", a bound of the table): the
// caller drops the connection.
common::StatusOr<ReadResult> ToObject(PacketReader& proxy);
// Reads the rest of one frame of length `size` (after N).
common::StatusOr<ReadResult> ReadPacketData(PacketReader& proxy, std::int32_t size);

}  // namespace net
