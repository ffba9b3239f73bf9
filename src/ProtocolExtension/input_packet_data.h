#pragma once

// The packet record of the data-server protocol and its frame layout.
//
// A packet is a request, a response or a keep-alive. On the wire it travels
// as frames: N (int32 big-endian, the bytes that follow), a flag byte, the
// array key (written little-endian), the header in the first frame only, and
// at most 8192 body bytes after the flag and key. A frame with N of 8197 or
// more says that more frames of its array key follow.
//
// A record belongs to the thread that builds or receives it. The two packet
// counters are process-wide and atomic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/typed_value.h"
#include "base/bytes.h"
#include "common/enums.h"
#include "common/interfaces.h"

namespace ProtocolExtension {

enum PacketType : std::uint8_t {
  PacketType_Request = 0,
  PacketType_Response = 1,
  PacketType_Echo = 2,  // keep-alive
  PacketType_Raw = 3,   // declared; never built
};

inline constexpr std::int32_t InputPacketDefaultTimeOut = 4000;
// The most body bytes a frame carries after its length, flag and array key.
inline constexpr std::size_t MAX_PACKET_SIZE = 8192;
// Header sizes of a first frame counted in N: flag, key, then the fields.
inline constexpr std::size_t kRequestHeaderSize = 17;
inline constexpr std::size_t kResponseHeaderSize = 11;
// The frame length (after N) that marks a full frame: more frames follow.
inline constexpr std::size_t kFullFrameLength = MAX_PACKET_SIZE + 5;

// Add one atomically and return the new value (the first call gives 1); the
// values wrap around after 2^31 - 1.
std::int32_t GetNewPacketArraySequence();
std::uint32_t GetNewPacketSequence();

class InputPacketData final : public common::IInputPacketData {
 public:
  bool NeedResponseCheck = false;
  std::uint8_t KeepAlive = 0;  // flag byte of the first frame as received
  std::int32_t ArrayKey = 0;
  PacketType Type = PacketType_Request;
  std::uint32_t RequestKey = 0;
  std::int32_t Timeout = InputPacketDefaultTimeOut;
  common::CommandKey CmdKey = 0;
  common::SubCommandKey SubKey = 0;
  common::CommandResultType CommandResult{};
  bool contentLocked = false;
  bool TraceLog = false;

  const common::ByteBuffer& GetData() const override { return shared_ ? *shared_ : body_; }
  // The body for appending. A shared body still held by decoded values is
  // copied first, so that they keep the bytes they were decoded from.
  common::ByteBuffer& GetWriteStream();
  bool HasData() const { return !GetData().empty(); }

  // From now on the body is held where the values decoded from it can share
  // it instead of copying it. The frame reader does this for every packet
  // it receives, before the first body byte.
  void ShareBody();

  // The body decoded as one tagged value; null for an empty body or no value.
  // A decoded list or map views a shared body (ShareBody), or else a copy of
  // its own bytes; either way it does not depend on this packet living on.
  DecodeResult GetDataAsTYPE() const override;
  // The body decoded as a map; an empty body or another kind is a failure.
  Decoded<TMAP> GetDataAsTMAP() const;

  bool GetTraceLog() const override { return TraceLog; }
  void SetTraceLog(bool traceLog) override { TraceLog = traceLog; }

  void Write(std::span<const std::uint8_t> contents);
  // Appends one value as a tagged value (a builder writes its own code).
  void WriteType(const common::TYPE& instance);

  // CmdKey 1 and SubKey 1: the session request.
  bool IsSessionResponse() const { return CmdKey == 1 && SubKey == 1; }

  // The answer to this received request: a response with a new array key and
  // this request's keys. Result 1 with `streamOut` as body when it holds
  // bytes, else result 2 and no body.
  InputPacketData CreateResponse(common::ByteBuffer streamOut) const;

  // Appends every frame of the packet to `out`, back to back, so that they
  // can go out in one write (SplitFrames gives them one by one). The body is
  // not consumed.
  void GetPacketContents(common::ByteBuffer& out) const;

 private:
  InputPacketData createResponse(bool hasInfo) const;

  common::ByteBuffer body_;
  // The body once ShareBody was called (body_ then stays empty).
  std::shared_ptr<common::ByteBuffer> shared_;
};

// An empty record: Timeout 4000, an empty body, every other field zero.
InputPacketData MakeInputPacketData();
InputPacketData InputPacketDataCreateForRequest(common::CommandKey cmdKey,
                                                common::SubCommandKey subKey, std::int32_t timeout);
InputPacketData InputPacketDataCreateForResponse(std::uint32_t requestKey,
                                                 common::CommandResultType result,
                                                 std::int32_t timeout);
// A data-put request (command 722) carrying the record's bytes; none for no
// record.
std::optional<InputPacketData> InputPacketDataFromRawRecord(common::IRawRecord* record,
                                                            common::SubCommandKey subCmdKey);

// Writes the frame's length minus 4, big-endian, into its first four bytes.
void LockDataSize(std::span<std::uint8_t> frame);

// The frames of a buffer filled by GetPacketContents. A trailing piece too
// short for its declared length is not returned.
std::vector<std::span<const std::uint8_t>> SplitFrames(std::span<const std::uint8_t> frames);

}  // namespace ProtocolExtension
