#include "ProtocolExtension/input_packet_data.h"

#include <algorithm>
#include <atomic>

#include "ByteOrder/byte_order.h"

namespace ProtocolExtension {

namespace {

constexpr common::CommandKey kDataPutCommand = 722;

// Unsigned so that the wrap past 2^31 - 1 is defined; read back as int32.
std::atomic<std::uint32_t> packetArrayKey{0};
std::atomic<std::uint32_t> packetSequence{0};

}  // namespace

std::int32_t GetNewPacketArraySequence() {
  return static_cast<std::int32_t>(packetArrayKey.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::uint32_t GetNewPacketSequence() {
  // Past 2^31 - 1 the bit pattern is that of a 32-bit signed counter that
  // wrapped to -2^31.
  return packetSequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

InputPacketData::Body::Body(const Body& other)
    : bytes_(other.bytes_),
      lease_(other.lease_ ? std::make_shared<common::ByteBuffer>() : nullptr) {}

InputPacketData::Body::Body(Body&& other) noexcept
    : bytes_(std::move(other.bytes_)), lease_(std::move(other.lease_)), lent_(other.Lent()) {
  other.lent_.store(false, std::memory_order_relaxed);
}

InputPacketData::Body& InputPacketData::Body::operator=(Body other) noexcept {
  Release();
  bytes_ = std::move(other.bytes_);
  lease_ = std::move(other.lease_);
  lent_.store(other.Lent(), std::memory_order_relaxed);
  other.lent_.store(false, std::memory_order_relaxed);
  return *this;
}

// Besides a decode, which only sets it, the flag is read and cleared by
// changes to the body, which have the body to themselves: a plain load and
// store serve, no exchange.
bool InputPacketData::Body::Lent() const noexcept { return lent_.load(std::memory_order_relaxed); }

void InputPacketData::Body::Release() noexcept {
  // Not decided from lease_.use_count(): that count may say the values are
  // gone without ordering their reads on another thread before what this
  // thread does next to bytes_. Once lent, the bytes go to the lease, and
  // its last holder frees them after all its holders' reads.
  if (!Lent()) return;
  // Moving a vector hands over its storage: the views stay where they are.
  *lease_ = std::move(bytes_);
  lent_.store(false, std::memory_order_relaxed);
}

common::ByteBuffer& InputPacketData::Body::ForWriting() {
  if (Lent()) {
    // Both allocations first: if one fails, nothing has changed.
    common::ByteBuffer copy = bytes_;
    auto lease = std::make_shared<common::ByteBuffer>();
    Release();
    bytes_ = std::move(copy);
    lease_ = std::move(lease);
  }
  return bytes_;
}

void InputPacketData::Body::Share() {
  if (!lease_) lease_ = std::make_shared<common::ByteBuffer>();
}

DecodeResult InputPacketData::Body::Decode() const {
  if (bytes_.empty()) return std::unique_ptr<common::TYPE>();
  if (!lease_) return ProtocolExtension::Decode(bytes_);
  lent_.store(true, std::memory_order_relaxed);
  return ProtocolExtension::Decode(bytes_, lease_);
}

Decoded<TMAP> InputPacketData::GetDataAsTMAP() const {
  if (GetData().empty()) return common::Status::Error("empty body where a map was expected");
  DecodeResult decoded = GetDataAsTYPE();
  if (!decoded.ok()) return decoded.status();
  std::unique_ptr<common::TYPE>& value = *decoded;
  if (value == nullptr) return common::Status::Error("no value where a map was expected");
  if (auto* map = dynamic_cast<TMAP*>(value.get())) {
    value.release();
    return std::unique_ptr<TMAP>(map);
  }
  return common::Status::Errorf("a value of type {} where a map was expected",
                                static_cast<int>(value->Type()));
}

void InputPacketData::Write(std::span<const std::uint8_t> contents) {
  common::ByteBuffer& body = GetWriteStream();
  body.insert(body.end(), contents.begin(), contents.end());
}

void InputPacketData::WriteType(const common::TYPE& instance) {
  WriteTagged(GetWriteStream(), &instance);
}

InputPacketData InputPacketData::createResponse(bool hasInfo) const {
  InputPacketData out;
  out.Type = PacketType_Response;
  out.ArrayKey = GetNewPacketArraySequence();
  out.RequestKey = RequestKey;
  out.CmdKey = CmdKey;
  out.SubKey = SubKey;
  out.Timeout = InputPacketDefaultTimeOut;
  out.CommandResult =
      hasInfo ? common::CommandResultSuccessWithInfo : common::CommandResultSuccessWithNoInfo;
  return out;
}

InputPacketData InputPacketData::CreateResponse(common::ByteBuffer streamOut) const {
  InputPacketData out = createResponse(!streamOut.empty());
  out.GetWriteStream() = std::move(streamOut);
  return out;
}

void InputPacketData::GetPacketContents(common::ByteBuffer& out) const {
  if (Type == PacketType_Echo) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, 0x01});
    return;
  }
  const bool request = Type == PacketType_Request;
  const std::size_t first_limit = MAX_PACKET_SIZE - (request ? 12 : 6);
  const common::ByteBuffer& body = GetData();
  const std::size_t length = body.size();
  // One reservation for all frames: 9 bytes of frame head each, the header,
  // the body, and a possible closing frame.
  std::size_t frames =
      1 +
      (length > first_limit ? (length - first_limit + MAX_PACKET_SIZE - 1) / MAX_PACKET_SIZE : 0);
  out.reserve(out.size() + length + 9 * (frames + 1) + 12);

  std::size_t offset = 0;
  std::size_t last_length = 0;
  bool first = true;
  do {
    std::size_t start = out.size();
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x00, 0x00});  // N placeholder, flag 0
    ByteOrder::WriteInt32LT(out, ArrayKey);
    std::size_t limit = MAX_PACKET_SIZE;
    if (first) {
      out.push_back(Type);
      ByteOrder::WriteUInt32(out, RequestKey);
      if (request) {
        ByteOrder::WriteInt32(out, Timeout);
        ByteOrder::WriteInt16(out, CmdKey);
        out.push_back(SubKey);
      } else {
        out.push_back(CommandResult);
      }
      limit = first_limit;
      first = false;
    }
    std::size_t chunk = std::min(limit, length - offset);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
               body.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    offset += chunk;
    LockDataSize(std::span<std::uint8_t>(out).subspan(start));
    last_length = out.size() - start - 4;
  } while (offset < length);

  if (last_length == kFullFrameLength) {
    // The reader takes a full frame as "more to come"; close the packet.
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x05, 0x00});
    ByteOrder::WriteInt32LT(out, ArrayKey);
  }
}

InputPacketData MakeInputPacketData() { return InputPacketData(); }

InputPacketData InputPacketDataCreateForRequest(common::CommandKey cmdKey,
                                                common::SubCommandKey subKey,
                                                std::int32_t timeout) {
  InputPacketData out;
  out.Type = PacketType_Request;
  out.ArrayKey = GetNewPacketArraySequence();
  out.RequestKey = GetNewPacketSequence();
  out.CmdKey = cmdKey;
  out.SubKey = subKey;
  out.Timeout = timeout;
  return out;
}

InputPacketData InputPacketDataCreateForResponse(std::uint32_t requestKey,
                                                 common::CommandResultType result,
                                                 std::int32_t timeout) {
  InputPacketData out;
  out.Type = PacketType_Response;
  out.ArrayKey = GetNewPacketArraySequence();
  out.RequestKey = requestKey;
  out.CommandResult = result;
  out.Timeout = timeout;
  return out;
}

std::optional<InputPacketData> InputPacketDataFromRawRecord(common::IRawRecord* record,
                                                            common::SubCommandKey subCmdKey) {
  if (record == nullptr) return std::nullopt;
  InputPacketData out =
      InputPacketDataCreateForRequest(kDataPutCommand, subCmdKey, InputPacketDefaultTimeOut);
  out.NeedResponseCheck = false;
  out.GetWriteStream() = record->ToBytes();
  return out;
}

void LockDataSize(std::span<std::uint8_t> frame) {
  ByteOrder::PutUInt32(frame, 0, static_cast<std::uint32_t>(frame.size() - 4));
}

std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> frames) {
  std::vector<std::span<const std::uint8_t>> out;
  ByteOrder::Reader reader(frames);
  while (reader.Remaining() >= 4) {
    std::size_t start = reader.Position();
    std::uint32_t n = reader.ReadBigEndian<std::uint32_t>().value_or(0);
    if (reader.Remaining() < n) break;
    reader.Take(n);
    out.push_back(frames.subspan(start, 4 + static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace ProtocolExtension
