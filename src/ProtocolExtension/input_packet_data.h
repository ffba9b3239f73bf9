#pragma once

// The packet record of the data-server protocol and its frame layout.
//
// A packet is a request, a response or a keep-alive. On the wire it travels
// as frames: N (int32 big-endian, the bytes that follow), a flag byte, the
// array key (written little-endian), the header in the first frame only, and
// at most 8192 body bytes after the flag and key. A frame with N of 8197 or
// more says that more frames of its array key follow.
//
// A record belongs to the thread that builds or receives it. A value decoded
// from its body may go to another thread and be read and dropped there while
// the record's thread writes to, assigns or destroys the record: that thread
// never writes to or frees bytes a decoded value may still read. The two
// packet counters are process-wide and atomic.

#include <atomic>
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

  // The body, shared or not. The reference is to the packet's one body: it
  // lives as long as the packet and shows what is written after it was
  // taken. As with a std::vector, a write may move the bytes, so pointers
  // and iterators into them end at a write.
  const common::ByteBuffer& GetData() const override { return body_.bytes(); }
  // The body for appending. The first write after a decode from a shared
  // body hands its bytes to the decoded values, whether or not any is still
  // alive, and the body goes on with a copy: they keep the bytes they were
  // decoded from, and the body stays the same object. So the reference
  // must not be kept across a decode: a write through it would overwrite
  // the bytes a decoded value shows, or free them as the body grows.
  common::ByteBuffer& GetWriteStream() { return body_.ForWriting(); }
  bool HasData() const { return !GetData().empty(); }

  // From now on values decoded from the body view its bytes in place
  // instead of copying them. The frame reader does this for every packet it
  // receives, before the first body byte.
  void ShareBody() { body_.Share(); }

  // The body decoded as one tagged value; null for an empty body or no value.
  // A decoded list or map views a shared body (ShareBody), or else a copy of
  // its own bytes; either way it does not depend on this packet living on,
  // being written to, copied or assigned to.
  DecodeResult GetDataAsTYPE() const override { return body_.Decode(); }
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

  // The body's bytes and, once shared, the lease that values decoded from
  // them hold; they view bytes_ in place. After a decode, the next write,
  // assignment or the body's end first moves those bytes into the lease,
  // so that the values keep them and bytes_ stays this object. It does so
  // without asking whether any value still holds the lease: the answer
  // could come before the reads of a value on another thread were done.
  // So this thread never writes to or frees bytes that a value may read,
  // and the lease's last holder, on whatever thread, frees them after
  // every holder's reads. The price: the first write after a decode
  // copies the body, even when the values are gone (a received packet is
  // decoded, not written, after its last frame); a decode, an assignment
  // and the end cost what they did.
  // A copy has bytes and a lease of its own.
  class Body {
   public:
    Body() = default;
    Body(const Body& other);
    Body(Body&& other) noexcept;
    Body& operator=(Body other) noexcept;
    ~Body() { Release(); }

    const common::ByteBuffer& bytes() const { return bytes_; }
    common::ByteBuffer& ForWriting();
    void Share();
    DecodeResult Decode() const;

   private:
    bool Lent() const noexcept;
    void Release() noexcept;

    common::ByteBuffer bytes_;
    std::shared_ptr<common::ByteBuffer> lease_;
    // Set by a decode (set only while lease_ is), cleared when the bytes
    // go to the lease. Atomic so that decodes, which are const, may still
    // run on several threads at once; it orders nothing.
    mutable std::atomic<bool> lent_{false};
  };

  Body body_;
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
