/*
 * Decodes the data server's length-prefixed frames from an IByteSource into InputPacketData
 * packets, joining packets spread over several frames. ToObject reads one frame per call:
 * ReadFrame reads the length, then ReadPacketData reads the keep-alive flag and the array key. It
 * then reads either a continuation body for a key the reader already holds open, or a new packet's
 * header and body. A frame of full length leaves its packet open in the reader's table; a shorter
 * one completes it. The reader counts the bytes it holds open, caps both packets and bytes, and
 * asks glibc to return freed memory after large packets.
 */
#include "net/frame_reader.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>

#include "ByteOrder/byte_order.h"
#include "common/log.h"
#include "platform/growing_read.h"

namespace net {

using ProtocolExtension::InputPacketData;

namespace {

template <typename T>
common::StatusOr<T> ReadBigEndian(IByteSource& source) {
  // Exactly sizeof(T) bytes are read and decoded most significant first; a short read returns the
  // source's failure.
  std::array<std::uint8_t, sizeof(T)> bytes;
  if (common::Status read = source.ReadFull(bytes); !read.ok()) return read;
  return ByteOrder::LoadBigEndian<T>(bytes);
}

constexpr char kHeaderInvalid[] = "HEADER size is invalid";

common::Status Failure(std::string text) { return common::Status::Error(std::move(text)); }

ReadResult Complete(std::unique_ptr<InputPacketData> packet) {
  ReadResult out;
  out.protocolPacket = std::move(packet);
  return out;
}

ReadResult More() {
  ReadResult out;
  out.hasMorePacket = true;
  return out;
}

ReadResult Ended() { return {}; }

// A frame of this length (after N) leaves its packet open.
bool IsFull(std::size_t size) { return size >= ProtocolExtension::kFullFrameLength; }

}  // namespace

common::StatusOr<std::uint8_t> ReadByte(IByteSource& source) {
  return ReadBigEndian<std::uint8_t>(source);
}

common::StatusOr<std::int16_t> ReadInt16(IByteSource& source) {
  auto v = ReadBigEndian<std::int16_t>(source);
  // Negative values read as 0. A length of 0xFFFFFFFF is -1 and becomes 0, which ReadFrame treats
  // as the end of the stream.
  if (v.ok() && *v < 0) return std::int16_t{0};
  return v;
}

common::StatusOr<std::int32_t> ReadInt32(IByteSource& source) {
  auto v = ReadBigEndian<std::int32_t>(source);
  if (v.ok() && *v < 0) return std::int32_t{0};
  return v;
}

common::StatusOr<std::uint32_t> ReadUInt32(IByteSource& source) {
  return ReadBigEndian<std::uint32_t>(source);
}

common::Status Read(IByteSource& source, std::size_t size, common::ByteBuffer& out) {
  // Each span the growing read hands out is filled with ReadFull, so a stream that ends early
  // fails the whole read.
  return platform::AppendAsArriving(out, size, [&](std::uint8_t* dst, std::size_t len) {
    return source.ReadFull(std::span<std::uint8_t>(dst, len));
  });
}

// Gives the free functions the table of a reader.
struct ReadPacketDataAccess {
  // Gives the free functions the reader's private table, open-byte count and memory flag.
  static auto& Table(PacketReader& r) { return r.incompletePacket; }
  static std::size_t& Bytes(PacketReader& r) { return r.incompleteBytes_; }
  static bool& ReturnMemory(PacketReader& r) { return r.returnMemory_; }
};

namespace {

// Under glibc, malloc_trim(0) gives free heap memory back to the system; elsewhere it does
// nothing.
void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

common::StatusOr<ReadResult> ReadFrame(PacketReader& proxy);

}  // namespace

PacketReader::~PacketReader() {
  // The held packets are cleared before the trim, so their memory is already free when it runs.
  // The trim runs only after a large packet or with much still held open.
  if (returnMemory_ || incompleteBytes_ >= kReturnMemoryAfterBytes) {
    incompletePacket.clear();
    ReturnFreedMemory();
  }
}

common::StatusOr<ReadResult> ToObject(PacketReader& proxy) {
  bool& returnMemory = ReadPacketDataAccess::ReturnMemory(proxy);
  // The trim for a large packet runs at the start of the next call, after the caller has taken the
  // previous result, not while that packet is still alive here.
  if (returnMemory) {
    returnMemory = false;
    ReturnFreedMemory();
  }
  common::StatusOr<ReadResult> read = ReadFrame(proxy);
  if (read.ok() && read->protocolPacket != nullptr &&
      read->protocolPacket->GetData().size() >= kReturnMemoryAfterBytes) {
    returnMemory = true;
  }
  return read;
}

namespace {

common::StatusOr<ReadResult> ReadFrame(PacketReader& proxy) {
  auto size = ReadInt32(proxy.Source());
  // A failed length read and a length of 0, which includes every negative length, both end the
  // stream rather than fail it.
  if (!size.ok() || *size == 0) return Ended();
  return ReadPacketData(proxy, *size);
}

}  // namespace

common::StatusOr<ReadResult> ReadPacketData(PacketReader& proxy, std::int32_t size) {
  IByteSource& source = proxy.Source();
  auto& table = ReadPacketDataAccess::Table(proxy);
  std::size_t& held = ReadPacketDataAccess::Bytes(proxy);
  const auto n = static_cast<std::size_t>(std::max(size, 0));

  auto packet = std::make_unique<InputPacketData>(ProtocolExtension::MakeInputPacketData());
  auto flag = ReadByte(source);
  if (!flag.ok()) return Ended();
  packet->KeepAlive = *flag;
  // A frame of length 1 carries only the flag: it is an echo with no key or body.
  if (n == 1) {
    packet->Type = ProtocolExtension::PacketType_Echo;
    return Complete(std::move(packet));
  }

  auto key = ReadInt32(source);
  if (!key.ok()) return Ended();

  if (auto it = table.find(*key); it != table.end()) {
    // A continuation frame. One shorter than its flag and key cannot be
    // read in step with the stream.
    if (n < 5) {
      common::ProcessLog(kHeaderInvalid);
      return Failure(kHeaderInvalid);
    }
    // Example: a continuation frame of length n appends n-5 body bytes and stays open only when n
    // is the full frame length.
    std::size_t chunk = n - 5;
    // Only a frame that keeps its packet open adds to held, so only such a frame is checked
    // against the byte cap.
    if (IsFull(n) && held + chunk > kMaxIncompleteBytes) {
      return Failure(
          fmt::format("incomplete packets would hold more than {} bytes", kMaxIncompleteBytes));
    }
    InputPacketData& stored = *it->second;
    if (!Read(source, chunk, stored.GetWriteStream()).ok()) return Ended();
    if (!IsFull(n)) {
      std::unique_ptr<InputPacketData> done = std::move(it->second);
      // The packet's data less this final chunk is what its earlier frames added to held. Example:
      // 100 + 100 held, final chunk 30, data 230, so 200 is taken off.
      held -= done->GetData().size() - chunk;
      table.erase(it);
      return Complete(std::move(done));
    }
    held += chunk;
    return More();
  }

  packet->ShareBody();
  auto type = ReadByte(source);
  if (!type.ok()) return Ended();
  auto request_key = ReadUInt32(source);
  if (!request_key.ok()) return Ended();
  packet->ArrayKey = *key;
  packet->Type = static_cast<ProtocolExtension::PacketType>(*type);
  packet->RequestKey = *request_key;
  // A response's header ends with the result byte; a request's header also holds the timeout, the
  // command and the sub-command.
  std::size_t header = ProtocolExtension::kResponseHeaderSize;
  if (packet->Type == ProtocolExtension::PacketType_Request) {
    auto timeout = ReadInt32(source);
    if (!timeout.ok()) return Ended();
    auto cmd = ReadInt16(source);
    if (!cmd.ok()) return Ended();
    auto sub = ReadByte(source);
    if (!sub.ok()) return Ended();
    packet->Timeout = *timeout;
    packet->CmdKey = *cmd;
    packet->SubKey = *sub;
    header = ProtocolExtension::kRequestHeaderSize;
  } else {
    auto result = ReadByte(source);
    if (!result.ok()) return Ended();
    packet->CommandResult = static_cast<common::CommandResultType>(*result);
  }
  // The header fields have already been consumed by this point, so a frame shorter than its header
  // cannot be skipped and fails the stream.
  if (n < header) {
    common::ProcessLog(kHeaderInvalid);
    return Failure(kHeaderInvalid);
  }

  std::size_t chunk = n - header;
  // The packet and byte caps apply only to a packet that will stay open; a packet finished in one
  // frame is never held.
  if (IsFull(n)) {
    // Checked before the body is read, so that a refused packet costs nothing.
    if (table.size() >= kMaxIncompletePackets) {
      return Failure(fmt::format("more than {} incomplete packets at once", kMaxIncompletePackets));
    }
    if (held + chunk > kMaxIncompleteBytes) {
      return Failure(
          fmt::format("incomplete packets would hold more than {} bytes", kMaxIncompleteBytes));
    }
  }
  if (!Read(source, chunk, packet->GetWriteStream()).ok()) return Ended();
  if (!IsFull(n)) return Complete(std::move(packet));
  held += chunk;
  // The key was not found in the table above, so this always inserts a new entry.
  table.insert_or_assign(*key, std::move(packet));
  return More();
}

}  // namespace net
