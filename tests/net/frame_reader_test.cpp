/*
 * Drives net::PacketReader through ToObject over byte strings served from memory. A frame is a
 * four-byte big-endian length N that counts a flag byte, a four-byte key and the body. N of 1 is a
 * keep-alive, and N of 0, a negative N or a cut stream ends the stream without error. A first
 * frame carries a request or response header. A full frame keeps its packet open under its key
 * until a shorter continuation with that key closes it, so the frames of several packets may
 * interleave. The last tests check the bounds on open packets and open bytes, and that an
 * over-bound frame is refused before its body is read.
 */
#include "net/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "fakes/hex_bytes.h"

namespace {

using common::ByteBuffer;
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;
namespace PE = ProtocolExtension;

// Serves a fixed byte string, then reports the end of the stream. Owns its
// bytes so that cases can pass temporaries.
class BytesSource : public net::IByteSource {
 public:
  // view_ is declared after bytes_, so it is built after it, over the buffer this object owns; the
  // order of the two members matters.
  explicit BytesSource(ByteBuffer bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  common::Status ReadFull(std::span<std::uint8_t> out) override { return view_.ReadFull(out); }
  // Bytes handed out so far, used to check how much of a frame the reader took.
  std::size_t Consumed() const { return view_.Consumed(); }

 private:
  ByteBuffer bytes_;
  net::SpanByteSource view_;
};

ByteBuffer Concat(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ByteBuffer Filled(std::size_t n, std::uint8_t value) { return ByteBuffer(n, value); }

// A frame head: N, flag 0, the key written big-endian as the reader reads it.
ByteBuffer Head(std::uint32_t n, std::uint32_t key) {
  ByteBuffer out;
  ByteOrder::WriteUInt32(out, n);
  out.push_back(0);
  ByteOrder::WriteUInt32(out, key);
  return out;
}

// A response's first frame: head, type 1, request key, result 1, chunk.
ByteBuffer ResponseFirst(std::uint32_t key, std::uint32_t requestKey, const ByteBuffer& chunk) {
  // N = 11 + chunk size covers flag 1, key 4, type 1, request key 4 and result 1. An 8186-byte
  // chunk gives N = 8197, which the reader takes as full, so the packet stays open for a
  // continuation.
  ByteBuffer out = Head(static_cast<std::uint32_t>(11 + chunk.size()), key);
  out.push_back(1);
  ByteOrder::WriteUInt32(out, requestKey);
  out.push_back(1);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

ByteBuffer Continuation(std::uint32_t key, const ByteBuffer& chunk) {
  // N = 5 + chunk size covers the flag and key. An empty chunk makes the closing frame of a packet
  // whose last frame was full.
  ByteBuffer out = Head(static_cast<std::uint32_t>(5 + chunk.size()), key);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Reads frames until a packet, the end or a failure.
common::StatusOr<net::ReadResult> NextPacket(net::PacketReader& reader) {
  // Reads that only stored a frame of an open packet are skipped. It returns on a finished packet,
  // on the end of the stream (no packet, nothing more) or on a failure.
  for (;;) {
    auto r = net::ToObject(reader);
    if (!r.ok() || !r->hasMorePacket) return r;
  }
}

TEST(FrameReader, ARequestFrame) {
  // N = 0x13 = 19: flag 1, key 4, type 1, request key 4, timeout 4, command 2, sub-command 1 and
  // two data bytes.
  BytesSource source(
      HexBytes("00 00 00 13 00 00 00 01 00 00 00 00 00 07 00 00 0F A0 02 D2 02 61 62"));
  net::PacketReader reader(source);
  auto r = net::ToObject(reader);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_NE(r->protocolPacket, nullptr);
  EXPECT_FALSE(r->hasMorePacket);
  const auto& p = *r->protocolPacket;
  EXPECT_EQ(p.Type, PE::PacketType_Request);
  EXPECT_EQ(p.ArrayKey, 256);  // the key is read big-endian
  EXPECT_EQ(p.RequestKey, 7u);
  EXPECT_EQ(p.Timeout, 4000);
  EXPECT_EQ(p.CmdKey, 722);
  EXPECT_EQ(p.SubKey, 2);
  EXPECT_EQ(ToHex(p.GetData()), "61 62");
  EXPECT_EQ(reader.IncompleteCount(), 0u);
}

TEST(FrameReader, NegativeNumbersInTheHeaderCountAsZero) {
  // Traced: N 17 and flag 07, taken as KeepAlive. The key 80 00 00 01 is negative, so 0. Type is
  // 0. Request key FF FF FF FF is kept unsigned. Timeout FF FF FF FE and command FF FF are
  // negative, so 0. Sub-command is 09, and there is no data.
  BytesSource source(HexBytes("00 00 00 11 07 80 00 00 01 00 FF FF FF FF FF FF FF FE FF FF 09"));
  net::PacketReader reader(source);
  auto r = net::ToObject(reader);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_NE(r->protocolPacket, nullptr);
  const auto& p = *r->protocolPacket;
  EXPECT_EQ(p.KeepAlive, 7);
  EXPECT_EQ(p.ArrayKey, 0);
  EXPECT_EQ(p.RequestKey, 0xFFFFFFFFu);  // unsigned
  EXPECT_EQ(p.Timeout, 0);
  EXPECT_EQ(p.CmdKey, 0);
  EXPECT_EQ(p.SubKey, 9);
}

TEST(FrameReader, KeepAliveFramesWhateverTheirFlag) {
  for (std::uint8_t flag : {0, 1, 0xFF}) {
    SCOPED_TRACE(flag);
    // N of 1 leaves room for the flag only. The reader reports an echo packet carrying that flag
    // and takes exactly five bytes.
    BytesSource source(Concat({HexBytes("00 00 00 01"), {flag}}));
    net::PacketReader reader(source);
    auto r = net::ToObject(reader);
    ASSERT_NE(r->protocolPacket, nullptr);
    EXPECT_EQ(r->protocolPacket->Type, PE::PacketType_Echo);
    EXPECT_EQ(r->protocolPacket->KeepAlive, flag);
    EXPECT_EQ(source.Consumed(), 5u);
  }
}

TEST(FrameReader, EndOfStream) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"nothing", ""},
      {"N of 0", "00 00 00 00 00 00 00 00 00 00"},
      {"negative N", "80 00 00 01 00 00 00 00 00"},
      {"cut inside N", "00 00 00"},
      {"cut before the flag", "00 00 00 11"},
      {"cut inside the key", "00 00 00 11 00 00 00"},
      {"cut inside the header", "00 00 00 11 00 00 00 00 01 00 00 00 00 07"},
      {"cut inside the body", "00 00 00 13 00 00 00 00 01 00 00 00 00 07 00 00 0F A0 02 D2 02 61"},
      {"cut inside a response header", "00 00 00 0B 00 00 00 00 01 01 00 00 00 05"},
  };
  // Each input ends the stream cleanly: no packet, nothing more, and an ok status rather than an
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource source(HexBytes(c.hex));
    net::PacketReader reader(source);
    auto r = net::ToObject(reader);
    EXPECT_EQ(r->protocolPacket, nullptr);
    EXPECT_FALSE(r->hasMorePacket);
    ASSERT_TRUE(r.ok()) << r.message();
  }
}

TEST(FrameReader, AFirstFrameShorterThanItsHeaderFails) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"response N 10", "00 00 00 0A 00 00 00 00 01 01 00 00 00 05 02"},
      {"request N 16", "00 00 00 10 00 00 00 00 01 00 00 00 00 05 00 00 0F A0 00 01 01"},
      {"N 2", "00 00 00 02 00 00 00 00 01 01 00 00 00 05 02"},
  };
  // The smallest first-frame N is 11 for a response and 17 for a request, and one less fails; N 2
  // is too short even for the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource source(HexBytes(c.hex));
    net::PacketReader reader(source);
    auto r = net::ToObject(reader);
    EXPECT_EQ(r.message(), "HEADER size is invalid");
    EXPECT_FALSE(r.ok());
  }
}

// Trace: A's first frame is full (N 8197) and is stored, so the first read gives no packet, more
// to come, and one open packet of 8186 bytes. B's single frame is short and comes out whole on the
// second read. A's 100-byte continuation closes A on the third.
TEST(FrameReader, InterleavedFramesAreJoinedByKey) {
  ByteBuffer a1 = Filled(8186, 0xA1);
  ByteBuffer a2 = Filled(100, 0xA2);
  ByteBuffer b1 = HexBytes("01 01");
  BytesSource source(
      Concat({ResponseFirst(10, 1, a1), ResponseFirst(20, 2, b1), Continuation(10, a2)}));
  net::PacketReader reader(source);

  auto r = net::ToObject(reader);
  EXPECT_TRUE(r->hasMorePacket);
  EXPECT_EQ(r->protocolPacket, nullptr);
  EXPECT_EQ(reader.IncompleteCount(), 1u);
  EXPECT_EQ(reader.IncompleteBytes(), 8186u);

  r = net::ToObject(reader);
  ASSERT_NE(r->protocolPacket, nullptr);
  EXPECT_EQ(r->protocolPacket->ArrayKey, 20);
  EXPECT_EQ(ToHex(r->protocolPacket->GetData()), "01 01");

  r = net::ToObject(reader);
  ASSERT_NE(r->protocolPacket, nullptr);
  EXPECT_EQ(r->protocolPacket->ArrayKey, 10);
  EXPECT_EQ(r->protocolPacket->RequestKey, 1u);
  EXPECT_EQ(r->protocolPacket->GetData(), Concat({a1, a2}));
  EXPECT_EQ(reader.IncompleteCount(), 0u);
  EXPECT_EQ(reader.IncompleteBytes(), 0u);

  r = net::ToObject(reader);
  EXPECT_EQ(r->protocolPacket, nullptr);
  EXPECT_FALSE(r->hasMorePacket);
}

TEST(FrameReader, AClosingFrameReturnsTheStoredPacketUnchanged) {
  ByteBuffer a1 = Filled(8186, 0x11);
  // An empty continuation after a full frame closes the packet, whose data is just the first
  // chunk.
  BytesSource source(Concat({ResponseFirst(5, 3, a1), Continuation(5, {})}));
  net::PacketReader reader(source);
  EXPECT_TRUE(net::ToObject(reader)->hasMorePacket);
  auto r = net::ToObject(reader);
  ASSERT_NE(r->protocolPacket, nullptr);
  EXPECT_EQ(r->protocolPacket->GetData(), a1);
}

TEST(FrameReader, AFrameLongerThanFullStaysOpen) {
  // The master never writes one, but a longer frame from the server means
  // "more to come" like a full one.
  ByteBuffer a1 = Filled(9000, 0x21);
  // Frames of 9000 bytes are over full and keep the packet open. The one-byte continuation closes
  // it, for 9000 + 9000 + 1 = 18001 bytes.
  BytesSource source(Concat({ResponseFirst(5, 3, a1), Continuation(5, Filled(9000, 0x22)),
                             Continuation(5, HexBytes("33"))}));
  net::PacketReader reader(source);
  auto r = NextPacket(reader);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_NE(r->protocolPacket, nullptr);
  EXPECT_EQ(r->protocolPacket->GetData().size(), 18001u);
}

TEST(FrameReader, AContinuationTooShortForItsKeyFails) {
  ByteBuffer a1 = Filled(8186, 0x11);
  ByteBuffer bytes = ResponseFirst(5, 3, a1);
  // N 3 is less than the five bytes of flag and key that every continuation needs.
  ByteBuffer bad = HexBytes("00 00 00 03 00 00 00 00 05 00 00 00 00");
  BytesSource source(Concat({bytes, bad}));
  net::PacketReader reader(source);
  EXPECT_TRUE(net::ToObject(reader)->hasMorePacket);
  EXPECT_EQ(net::ToObject(reader).message(), "HEADER size is invalid");
}

// Frames written by the packet writer are read back as the same packet,
// also when the frames of several packets are interleaved.
TEST(FrameReader, ReadsWhatThePacketWriterWrites) {
  std::vector<PE::InputPacketData> packets;
  // Sizes around the points where one frame fills, with N of 8197: 8180 bytes for a request
  // (header 17) and 8186 for a response (header 11). Multi-frame payloads are added.
  std::size_t sizes[] = {0, 1, 8179, 8180, 8181, 8186, 8187, 8180 + 8192, 3 * 8192 + 7};
  for (std::size_t size : sizes) {
    for (bool request : {true, false}) {
      // Each packet gets a key from its index. Index 3 gives 0x01030301, bytes 01 03 03 01, the
      // same in either byte order, and indices stay small enough that the middle bytes never
      // carry.
      PE::InputPacketData p = request ? PE::InputPacketDataCreateForRequest(120, 70, 4000)
                                      : PE::InputPacketDataCreateForResponse(
                                            77, common::CommandResultSuccessWithInfo, 4000);
      // The key is written little-endian and read big-endian: use a
      // palindrome so that both agree (and positive, as a negative reads as 0).
      p.ArrayKey =
          static_cast<std::int32_t>(0x01000001u + (packets.size() << 8) + (packets.size() << 16));
      p.GetWriteStream().resize(size);
      for (std::size_t i = 0; i < size; ++i) {
        // Data bytes mix position and packet index, so packets of the same size still differ.
        p.GetWriteStream()[i] = static_cast<std::uint8_t>(i ^ packets.size());
      }
      packets.push_back(std::move(p));
    }
  }
  // Interleave: frame i of every packet, round robin.
  std::vector<std::vector<ByteBuffer>> frames;
  for (const auto& p : packets) {
    ByteBuffer all;
    p.GetPacketContents(all);
    std::vector<ByteBuffer> split;
    // Each packet is serialized whole, then cut into its wire frames.
    for (auto f : PE::SplitFrames(all)) split.emplace_back(f.begin(), f.end());
    frames.push_back(std::move(split));
  }
  ByteBuffer wire;
  // Frame 0 of every packet goes first, then frame 1 of those that have one, and so on until no
  // packet has frames left.
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (const auto& f : frames) {
      if (round < f.size()) {
        wire.insert(wire.end(), f[round].begin(), f[round].end());
        any = true;
      }
    }
    if (!any) break;
  }
  BytesSource source(wire);
  net::PacketReader reader(source);
  std::size_t seen = 0;
  for (;;) {
    auto r = NextPacket(reader);
    ASSERT_TRUE(r.ok()) << r.message();
    if (r->protocolPacket == nullptr) break;
    // Packets are matched by their distinct keys, because they finish in an order set by their
    // frame counts.
    auto it = std::find_if(packets.begin(), packets.end(), [&](const PE::InputPacketData& p) {
      return p.ArrayKey == r->protocolPacket->ArrayKey;
    });
    ASSERT_NE(it, packets.end());
    SCOPED_TRACE(it->GetData().size());
    EXPECT_EQ(r->protocolPacket->Type, it->Type);
    EXPECT_EQ(r->protocolPacket->RequestKey, it->RequestKey);
    // A response reads back with command key 0.
    EXPECT_EQ(r->protocolPacket->CmdKey, it->Type == PE::PacketType_Request ? it->CmdKey : 0);
    EXPECT_EQ(r->protocolPacket->CommandResult, it->CommandResult);
    EXPECT_EQ(r->protocolPacket->GetData(), it->GetData());
    ++seen;
  }
  EXPECT_EQ(seen, packets.size());
  EXPECT_EQ(reader.IncompleteCount(), 0u);
}

TEST(FrameReader, TooManyOpenPacketsFail) {
  ByteBuffer wire;
  ByteBuffer chunk = Filled(8186, 0);
  // One more open packet than the bound allows, each sent as a full first frame.
  for (std::uint32_t key = 1; key <= net::kMaxIncompletePackets + 1; ++key) {
    ByteBuffer f = ResponseFirst(key, key, chunk);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  BytesSource source(wire);
  net::PacketReader reader(source);
  for (std::size_t i = 0; i < net::kMaxIncompletePackets; ++i) {
    ASSERT_TRUE(net::ToObject(reader)->hasMorePacket) << i;
  }
  std::size_t before = source.Consumed();
  auto r = net::ToObject(reader);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.message().empty());
  // The refused frame's body was not read.
  EXPECT_EQ(source.Consumed() - before, 4u + 11u);
}

TEST(FrameReader, OpenPacketsHoldABoundedNumberOfBytes) {
  // A first frame that claims nearly 2 GiB is refused before its body is
  // read or allocated.
  ByteBuffer head = Head(0x7FFFFFFF, 9);
  // After the head come type 1, request key 1 and result 1: a whole response header with no body.
  head.push_back(1);
  ByteOrder::WriteUInt32(head, 1);
  head.push_back(1);
  BytesSource first(head);
  net::PacketReader reader(first);
  // The claim is refused from the header alone, and nothing of the body is allocated.
  EXPECT_FALSE(net::ToObject(reader).ok());

  // So is a continuation that would pass the bound.
  ByteBuffer wire = ResponseFirst(9, 1, Filled(8186, 0));
  // With 8186 bytes already open, a continuation claiming kMaxIncompleteBytes more would pass the
  // bound.
  ByteBuffer more = Head(static_cast<std::uint32_t>(5 + net::kMaxIncompleteBytes), 9);
  wire.insert(wire.end(), more.begin(), more.end());
  BytesSource second(wire);
  net::PacketReader reader2(second);
  EXPECT_TRUE(net::ToObject(reader2)->hasMorePacket);
  auto r = net::ToObject(reader2);
  EXPECT_FALSE(r.ok());
  // Only the continuation's head was taken, which is all the wire holds.
  EXPECT_EQ(second.Consumed(), wire.size());
}

TEST(FrameReader, AClaimedLengthBeyondTheStreamEndsIt) {
  // 60 MB claimed, a few bytes sent: the stream ends; only what arrived was
  // ever held.
  ByteBuffer wire = ResponseFirst(9, 1, {});
  // Rewrites N at offset 0 to 11 + 60,000,000, while only three body bytes follow.
  ByteOrder::PutUInt32(wire, 0, 11 + 60'000'000);
  wire.insert(wire.end(), {1, 2, 3});
  BytesSource source(wire);
  net::PacketReader reader(source);
  auto r = net::ToObject(reader);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->protocolPacket, nullptr);
  EXPECT_FALSE(r->hasMorePacket);
}

TEST(FrameReader, ReadHelpers) {
  // Traced: 7F FF is 32767, and 80 00 is a negative 16-bit value read as 0. FF FF FF FF is kept
  // unsigned, and 80 00 00 00 is a negative 32-bit value read as 0. AB is the last byte, after
  // which a byte read fails.
  BytesSource source(HexBytes("7F FF 80 00 FF FF FF FF 80 00 00 00 AB"));
  EXPECT_EQ(net::ReadInt16(source).value_or(-1), 32767);
  EXPECT_EQ(net::ReadInt16(source).value_or(-1), 0);
  EXPECT_EQ(net::ReadUInt32(source).value_or(0), 0xFFFFFFFFu);
  EXPECT_EQ(net::ReadInt32(source).value_or(-1), 0);
  EXPECT_EQ(net::ReadByte(source).value_or(0), 0xAB);
  EXPECT_FALSE(net::ReadByte(source).ok());
  ByteBuffer out = {1};
  BytesSource two(HexBytes("02 03"));
  EXPECT_FALSE(net::Read(two, 3, out).ok());
  EXPECT_EQ(ToHex(out), "01");  // nothing half-read is kept
  BytesSource three(HexBytes("02 03 04"));
  // Read appends, so the three bytes follow the 01 already in out.
  EXPECT_TRUE(net::Read(three, 3, out).ok());
  EXPECT_EQ(ToHex(out), "01 02 03 04");
}

}  // namespace
