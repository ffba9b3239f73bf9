/*
 * Checks how InputPacketData lays out request, response and keep-alive frames, how it cuts long
 * bodies into frames, and how it decodes its body into values. Request builds a request with fixed
 * keys and a filler body. FrameLengths splits the output of GetPacketContents into length-prefixed
 * frames and measures each one. The later tests check the packet factories, the two sequence
 * counters, and body decoding. They also check how values decoded from a shared body keep their
 * bytes after the packet is written, copied, moved, assigned over or destroyed, including from
 * another thread.
 */
#include "ProtocolExtension/input_packet_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolExtension/stream_builders.h"
#include "fakes/hex_bytes.h"

namespace {

using common::ByteBuffer;
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;
namespace PE = ProtocolExtension;

// CmdKey 722, SubKey 2 and a body of `body` bytes of 0x5A, so a frame's size depends only on
// `body` and the packet type.
PE::InputPacketData Request(std::int32_t arrayKey, std::uint32_t requestKey, std::size_t body) {
  PE::InputPacketData p = PE::MakeInputPacketData();
  p.Type = PE::PacketType_Request;
  p.ArrayKey = arrayKey;
  p.RequestKey = requestKey;
  p.CmdKey = 722;
  p.SubKey = 2;
  p.GetWriteStream().assign(body, 0x5A);
  return p;
}

// Returns each frame's size less its 4-byte length prefix, which is the value the prefix should
// hold.
std::vector<std::size_t> FrameLengths(const PE::InputPacketData& p) {
  ByteBuffer out;
  p.GetPacketContents(out);
  std::vector<std::size_t> lengths;
  std::size_t total = 0;
  for (auto frame : PE::SplitFrames(out)) {
    lengths.push_back(frame.size() - 4);
    total += frame.size();
  }
  // SplitFrames drops a frame that is cut short (see LockDataSizeAndSplitFrames), so this check
  // catches output whose prefixes do not match its bytes.
  EXPECT_EQ(total, out.size()) << "frames do not cover the output";
  return lengths;
}

TEST(InputPacketData, RequestFrameLayout) {
  ByteBuffer out;
  // Big-endian length 0x11 = 17, then flag 00, ArrayKey 1 little-endian as 01 00 00 00, type byte
  // 00, RequestKey 7 in four bytes, Timeout 4000 (0F A0) in four bytes, CmdKey 722 (02 D2) in two
  // bytes and SubKey in one: 1+4+1+4+4+2+1 = 17.
  Request(1, 7, 0).GetPacketContents(out);
  EXPECT_EQ(ToHex(out), Hex("00 00 00 11 00 01 00 00 00 00 00 00 00 07 00 00 0F A0 02 D2 02"));

  // Fields are written as raw two's complement cut to their width: ArrayKey -2 gives FE FF FF FF,
  // CmdKey -3 gives FF FD and SubKey 255 gives a single FF. The two 5A body bytes raise the length
  // to 0x13 = 19.
  PE::InputPacketData p = Request(-2, 0xFFFFFFFF, 2);
  p.Timeout = -1;
  p.CmdKey = -3;
  p.SubKey = 255;
  out.clear();
  p.GetPacketContents(out);
  EXPECT_EQ(ToHex(out),
            Hex("00 00 00 13 00 FE FF FF FF 00 FF FF FF FF FF FF FF FF FF FD FF 5A 5A"));
}

TEST(InputPacketData, ResponseToAnEmptyAnswer) {
  PE::InputPacketData request = Request(3, 5, 0);
  request.CmdKey = 170;
  request.SubKey = 22;
  PE::InputPacketData response = request.CreateResponse({});
  EXPECT_EQ(response.Type, PE::PacketType_Response);
  EXPECT_EQ(response.CommandResult, common::CommandResultSuccessWithNoInfo);
  EXPECT_EQ(response.RequestKey, 5u);
  EXPECT_EQ(response.CmdKey, 170);  // kept in the record, not sent
  EXPECT_EQ(response.SubKey, 22);
  EXPECT_EQ(response.Timeout, 4000);
  EXPECT_FALSE(response.HasData());
  // The response gets a fresh ArrayKey rather than the request's, so the expected bytes below take
  // it from the response.
  EXPECT_NE(response.ArrayKey, request.ArrayKey);

  // An 11-byte response header: flag, ArrayKey (little-endian, hence WriteInt32LT), type byte 01,
  // RequestKey 5 and result byte 02. No timeout, CmdKey or SubKey follow.
  ByteBuffer expected = HexBytes("00 00 00 0B 00");
  ByteOrder::WriteInt32LT(expected, response.ArrayKey);
  expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x00, 0x05, 0x02});
  ByteBuffer out;
  response.GetPacketContents(out);
  EXPECT_EQ(ToHex(out), ToHex(expected));
}

TEST(InputPacketData, ResponseCarriesTheAnswer) {
  PE::InputPacketData request = Request(3, 9, 0);
  PE::InputPacketData response = request.CreateResponse(HexBytes("01 01"));
  EXPECT_EQ(response.CommandResult, common::CommandResultSuccessWithInfo);
  EXPECT_EQ(ToHex(response.GetData()), "01 01");
  ByteBuffer out;
  response.GetPacketContents(out);
  // subspan(9) skips the prefix, flag and ArrayKey. What is left is type 01, RequestKey 9, result
  // byte 01 for success with info, and then the answer 01 01.
  EXPECT_EQ(ToHex(std::span(out).subspan(9)), "01 00 00 00 09 01 01 01");
}

TEST(InputPacketData, KeepAliveFrame) {
  PE::InputPacketData p = Request(8, 8, 100);
  // An Echo packet is a single one-byte frame: the 100-byte body and the keys are not written.
  p.Type = PE::PacketType_Echo;
  ByteBuffer out;
  p.GetPacketContents(out);
  EXPECT_EQ(ToHex(out), "00 00 00 01 01");
}

TEST(InputPacketData, BodiesAreCutIntoFrames) {
  struct Case {
    const char* name;
    PE::PacketType type;
    std::size_t body;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {"request empty", PE::PacketType_Request, 0, {17}},
      {"request 8179", PE::PacketType_Request, 8179, {8196}},
      {"request 8180 is full and closed", PE::PacketType_Request, 8180, {8197, 5}},
      {"request 8181", PE::PacketType_Request, 8181, {8197, 6}},
      {"request 8180+8192", PE::PacketType_Request, 8180 + 8192, {8197, 8197, 5}},
      {"request 8180+8192+1", PE::PacketType_Request, 8180 + 8192 + 1, {8197, 8197, 6}},
      {"response empty", PE::PacketType_Response, 0, {11}},
      {"response 8185", PE::PacketType_Response, 8185, {8196}},
      {"response 8186", PE::PacketType_Response, 8186, {8197, 5}},
      {"response 8186+8192", PE::PacketType_Response, 8186 + 8192, {8197, 8197, 5}},
      {"response 8187", PE::PacketType_Response, 8187, {8197, 6}},
  };
  // A request's first frame holds its 17-byte header and up to 8180 body bytes (8197). Each later
  // frame holds flag and ArrayKey (5) and up to 8192 more. A body that exactly fills its last
  // frame is followed by an empty 5-byte frame: 8180 gives {8197, 5} and 8181 gives {8197, 6}. A
  // response header is 11 bytes, so its first frame takes 8186.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PE::InputPacketData p = Request(1, 1, c.body);
    p.Type = c.type;
    EXPECT_EQ(FrameLengths(p), c.lengths);
  }
}

TEST(InputPacketData, FramesCarryTheKeyAndTheBodyInOrder) {
  // 24576 body bytes go out as 8180, 8192, 8192 and 12.
  PE::InputPacketData p = Request(0x01020304, 1, 3 * 8192);
  for (std::size_t i = 0; i < p.GetData().size(); ++i) {
    // Each position gets its own byte (i * 7 mod 256), so frames joined out of order or
    // overlapping would not rebuild the body.
    p.GetWriteStream()[i] = static_cast<std::uint8_t>(i * 7);
  }
  ByteBuffer out = {0xEE};  // frames are appended after what is there
  p.GetPacketContents(out);
  ASSERT_EQ(out[0], 0xEE);
  auto frames = PE::SplitFrames(std::span<const std::uint8_t>(out).subspan(1));
  ASSERT_EQ(frames.size(), 4u);  // 1 + ceil((24576 - 8180) / 8192)
  ByteBuffer body;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i][4], 0x00);  // flag
    // The ArrayKey 0x01020304 is repeated little-endian in every frame, not only in the first.
    EXPECT_EQ(ToHex(frames[i].subspan(5, 4)), "04 03 02 01");
    // The body starts after 4 + 17 = 21 bytes in the first frame and after 4 + 1 + 4 = 9 in the
    // others.
    std::size_t head = i == 0 ? 21 : 9;
    body.insert(body.end(), frames[i].begin() + static_cast<std::ptrdiff_t>(head), frames[i].end());
  }
  EXPECT_EQ(body, p.GetData());
  // Cutting does not consume the body.
  ByteBuffer again;
  p.GetPacketContents(again);
  EXPECT_EQ(ByteBuffer(out.begin() + 1, out.end()), again);
}

TEST(InputPacketData, Constructors) {
  PE::InputPacketData empty = PE::MakeInputPacketData();
  // A default packet has a 4000 timeout, zero keys, the request type, no trace log and no body.
  EXPECT_EQ(empty.Timeout, 4000);
  EXPECT_EQ(empty.ArrayKey, 0);
  EXPECT_EQ(empty.RequestKey, 0u);
  EXPECT_EQ(empty.Type, PE::PacketType_Request);
  EXPECT_FALSE(empty.NeedResponseCheck);
  EXPECT_FALSE(empty.contentLocked);
  EXPECT_FALSE(empty.GetTraceLog());
  EXPECT_FALSE(empty.HasData());

  PE::InputPacketData a = PE::InputPacketDataCreateForRequest(1, 1, 4000);
  PE::InputPacketData b = PE::InputPacketDataCreateForRequest(100, 60, 4000);
  EXPECT_EQ(a.Type, PE::PacketType_Request);
  // The session response check is true for CmdKey 1 with SubKey 1 and false for 100 with 60.
  EXPECT_TRUE(a.IsSessionResponse());
  EXPECT_FALSE(b.IsSessionResponse());
  EXPECT_EQ(b.CmdKey, 100);
  EXPECT_EQ(b.SubKey, 60);
  // The factory fills in positive ArrayKey and RequestKey values, and the two calls here get
  // different ones.
  EXPECT_GT(a.ArrayKey, 0);
  EXPECT_GT(a.RequestKey, 0u);
  EXPECT_NE(a.ArrayKey, b.ArrayKey);
  EXPECT_NE(a.RequestKey, b.RequestKey);

  // A response factory keeps the given RequestKey and result and leaves CmdKey and SubKey at 0.
  PE::InputPacketData r =
      PE::InputPacketDataCreateForResponse(42, common::CommandResultSuccessWithInfo, 4000);
  EXPECT_EQ(r.Type, PE::PacketType_Response);
  EXPECT_EQ(r.RequestKey, 42u);
  EXPECT_EQ(r.CommandResult, common::CommandResultSuccessWithInfo);
  EXPECT_EQ(r.CmdKey, 0);
  EXPECT_EQ(r.SubKey, 0);
}

// Gives fixed bytes so the packet body can be compared with them exactly.
class FixedRecord : public common::IRawRecord {
 public:
  common::ByteBuffer ToBytes() override { return {0x00, 0x00, 0x00, 0x07, 0xAB}; }
};

TEST(InputPacketData, FromRawRecord) {
  // A null record gives no packet at all rather than an empty one.
  EXPECT_FALSE(PE::InputPacketDataFromRawRecord(nullptr, 2).has_value());
  FixedRecord record;
  auto p = PE::InputPacketDataFromRawRecord(&record, 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Type, PE::PacketType_Request);
  EXPECT_EQ(p->CmdKey, 722);
  EXPECT_EQ(p->SubKey, 2);
  EXPECT_EQ(p->Timeout, 4000);
  EXPECT_FALSE(p->NeedResponseCheck);
  EXPECT_EQ(ToHex(p->GetData()), "00 00 00 07 AB");
}

TEST(InputPacketData, CountersHandOutDistinctValuesAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Each thread pushes only into its own vector, so the counters are the only state the threads
  // share.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i) {
        seen[t].push_back(PE::GetNewPacketArraySequence());
        seen[t].push_back(std::int64_t{1} << 40 | PE::GetNewPacketSequence());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 2 × 4 × 5000 = 40000 distinct values: no call across the threads got a value another call got
  // from the same counter.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kEach));
  // After the threads are done, two calls in a row still get consecutive values.
  std::int32_t next = PE::GetNewPacketArraySequence();
  EXPECT_EQ(PE::GetNewPacketArraySequence(), next + 1);
}

TEST(InputPacketData, BodyAsValues) {
  PE::InputPacketData p = PE::MakeInputPacketData();
  // An empty body decodes to a null value. That is accepted as a TYPE but not as a TMAP.
  ASSERT_TRUE(p.GetDataAsTYPE().ok());
  EXPECT_EQ(*p.GetDataAsTYPE(), nullptr);
  EXPECT_FALSE(p.GetDataAsTMAP().ok());

  auto map = PE::NewStreamTMAP();
  map.AppendString("k", "v");
  p.WriteType(map);
  // Map code 32, four-byte count 1, key as length 01 and 'k', then STRING code 12 with two-byte
  // length 00 01 and 'v'.
  EXPECT_EQ(ToHex(p.GetData()), Hex("32 00 00 00 01 01 6B 12 00 01 76"));
  auto tmap = p.GetDataAsTMAP();
  ASSERT_TRUE(tmap.ok()) << tmap.message();
  EXPECT_EQ(tmap.value()->GetString("k"), "v");
  // Decoding does not consume the body.
  EXPECT_NE(*p.GetDataAsTYPE(), nullptr);

  PE::InputPacketData list = PE::MakeInputPacketData();
  list.WriteType(PE::STRING("x"));
  EXPECT_EQ(ToHex(list.GetData()), "12 00 01 78");
  EXPECT_EQ((*list.GetDataAsTYPE())->ToString(), "x");
  // A body holding a single STRING decodes as a TYPE but is refused as a TMAP.
  EXPECT_FALSE(list.GetDataAsTMAP().ok());

  PE::InputPacketData bad = PE::MakeInputPacketData();
  bad.Write(HexBytes("05 00"));
  // Code 05 followed by only one byte fails, and both accessors report the same message naming the
  // code.
  EXPECT_EQ(bad.GetDataAsTYPE().message(), "error to decode ekvar protocol packet (type: 5, 0x5)");
  EXPECT_EQ(bad.GetDataAsTMAP().message(), "error to decode ekvar protocol packet (type: 5, 0x5)");

  PE::InputPacketData null_body = PE::MakeInputPacketData();
  // A lone 00 byte is the null value, the same result as an empty body.
  null_body.Write(HexBytes("00"));
  ASSERT_TRUE(null_body.GetDataAsTYPE().ok());
  EXPECT_EQ(*null_body.GetDataAsTYPE(), nullptr);
  EXPECT_FALSE(null_body.GetDataAsTMAP().ok());
}

// A received packet's body is shared with what is decoded from it, not
// copied; writing to the body afterwards leaves the decoded values as they
// were.
TEST(InputPacketData, DecodedValuesShareAReceivedBody) {
  PE::InputPacketData p = PE::MakeInputPacketData();
  p.ShareBody();
  p.Write(HexBytes("32 00 00 00 02 01 64 23 00 00 00 03 0A 0B 0C 01 6E 12 00 01 78"));
  const common::ByteBuffer& body = p.GetData();
  auto map = p.GetDataAsTMAP();
  ASSERT_TRUE(map.ok()) << map.message();
  auto data = (*map)->GetLongBytes("d");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(ToHex(*data), "0A 0B 0C");
  // The LONG_BYTES view lies inside the packet's own body buffer, which shows the bytes were not
  // copied.
  EXPECT_GE(data->data(), body.data());
  EXPECT_LE(data->data() + data->size(), body.data() + body.size());

  // Appending makes the body 21 + 1 = 22 bytes, yet the view taken before still reads 0A 0B 0C and
  // the string still reads "x".
  p.Write(HexBytes("FF"));
  EXPECT_EQ(p.GetData().size(), 22u);
  EXPECT_EQ(ToHex(*(*map)->GetLongBytes("d")), "0A 0B 0C");
  EXPECT_EQ((*map)->GetString("n"), "x");

  // A packet that does not share its body gives values with a copy.
  PE::InputPacketData own = PE::MakeInputPacketData();
  // A list of one BYTE 5.
  own.Write(HexBytes("31 00 00 00 01 01 05"));
  auto list = own.GetDataAsTYPE();
  ASSERT_TRUE(list.ok());
  // The body is overwritten with EE, but the list decoded before keeps its element because it
  // holds a copy.
  own.GetWriteStream().assign(7, 0xEE);
  EXPECT_EQ((*list)->ToString(), "(TLIST){5}");
}

// A map {d: LONG_BYTES 0A 0B 0C, n: "x"}.
constexpr const char* kMapBody = "32 00 00 00 02 01 64 23 00 00 00 03 0A 0B 0C 01 6E 12 00 01 78";

// GetData's reference is the packet's body for as long as the packet lives,
// whether or not decoded values shared the body when it was written to.
TEST(InputPacketData, TheBodyReferenceLivesThroughWrites) {
  // Runs once with a body owned by the packet alone and once with a shared body.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared body" : "own body");
    PE::InputPacketData p = PE::MakeInputPacketData();
    if (shared) p.ShareBody();
    p.Write(HexBytes(kMapBody));
    const ByteBuffer& body = p.GetData();
    {
      auto map = p.GetDataAsTMAP();
      ASSERT_TRUE(map.ok()) << map.message();
      // The write happens while a decoded map still holds the bytes.
      p.Write(HexBytes("FF"));
      EXPECT_EQ(ToHex(*(*map)->GetLongBytes("d")), "0A 0B 0C");
    }  // the last value decoded from the body goes
    EXPECT_EQ(&body, &p.GetData());
    EXPECT_EQ(ToHex(body), Hex(std::string(kMapBody) + " FF"));
    p.Write(HexBytes("EE"));
    // 21 map bytes, then FF, then EE: 23, seen through the reference taken at the start.
    EXPECT_EQ(body.size(), 23u);
  }
}

// Values decoded from a shared body keep its bytes whatever then happens to
// the packet, and the packet's body stays its own.
TEST(InputPacketData, DecodedValuesKeepTheirBytesWhateverBecomesOfThePacket) {
  using Packet = std::optional<PE::InputPacketData>;
  const std::string map_body = Hex(kMapBody);
  struct Case {
    const char* name;
    std::function<void(Packet&)> fate;
    // An empty string is the body left by a packet that was assigned over.
    std::optional<std::string> body;  // the packet's body after; none: gone or moved from
  } cases[] = {
      {"written", [](Packet& p) { p->Write(HexBytes("FF")); }, map_body + " FF"},
      {"written twice",
       [](Packet& p) {
         p->Write(HexBytes("FF"));
         p->Write(HexBytes("EE"));
       },
       map_body + " FF EE"},
      {"destroyed", [](Packet& p) { p.reset(); }, std::nullopt},
      {"assigned over", [](Packet& p) { *p = PE::InputPacketDataCreateForResponse(1, {}, 1); }, ""},
      {"moved into one that goes",
       [](Packet& p) {
         PE::InputPacketData moved = std::move(*p);
         (void)moved;
       },
       std::nullopt},
      {"copied, the copy written",
       [](Packet& p) {
         PE::InputPacketData copy = *p;
         copy.Write(HexBytes("EE"));
         EXPECT_EQ(ToHex(copy.GetData()), Hex(std::string(kMapBody) + " EE"));
       },
       map_body},
      {"copied, both written, the original first",
       [](Packet& p) {
         // The original is written first while the copy still exists, and each keeps only its own
         // byte.
         PE::InputPacketData copy = *p;
         p->Write(HexBytes("FF"));
         copy.Write(HexBytes("EE"));
       },
       map_body + " FF"},
      {"copied, the original destroyed, the copy written",
       [](Packet& p) {
         PE::InputPacketData copy = *p;
         p.reset();
         copy.Write(HexBytes("EE"));
       },
       std::nullopt},
      {"assigned a copy of itself",
       [](Packet& p) {
         // Self-assignment through a copy must leave the packet able to take a write.
         PE::InputPacketData copy = *p;
         *p = copy;
         p->Write(HexBytes("FF"));
       },
       map_body + " FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh packet with a shared body and a value decoded from it before
    // the case runs.
    Packet p(PE::MakeInputPacketData());
    p->ShareBody();
    p->Write(HexBytes(kMapBody));
    auto map = p->GetDataAsTMAP();
    ASSERT_TRUE(map.ok()) << map.message();
    auto data = (*map)->GetLongBytes("d");
    ASSERT_TRUE(data.has_value());

    c.fate(p);
    EXPECT_EQ(ToHex(*data), "0A 0B 0C");
    EXPECT_EQ((*map)->GetString("n"), "x");
    if (c.body) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(ToHex(p->GetData()), *c.body);
    }
  }
}

// A map {d: LONG_BYTES 0A 0B 0C, l: a list {1, "x"}, n: "x"}.
constexpr const char* kNestedBody =
    "32 00 00 00 03 01 64 23 00 00 00 03 0A 0B 0C 01 6C 31 00 00 00 02 01 01 12 00 01 78"
    " 01 6E 12 00 01 78";

// A value decoded from a received packet may be read and dropped on another
// thread while the packet's own thread goes on with the packet. Here that
// thread learns that the value is gone only from the count of the lease's
// holders, which orders nothing against the reader's reads: whatever it then
// does to the body must leave alone the bytes the reader read (under
// ThreadSanitizer a race is reported if it does not).
TEST(InputPacketData, AValueReadOnAnotherThreadIsNotRacedByThePacketsOwnThread) {
  using Packet = std::optional<PE::InputPacketData>;
  struct Case {
    const char* name;
    std::function<void(Packet&)> fate;
  } cases[] = {
      {"overwritten in place",
       [](Packet& p) {
         ByteBuffer& body = p->GetWriteStream();
         std::fill(body.begin(), body.end(), 0xEE);
       }},
      {"appended to", [](Packet& p) { p->Write(HexBytes("FF")); }},
      {"assigned over", [](Packet& p) { *p = PE::MakeInputPacketData(); }},
      {"destroyed", [](Packet& p) { p.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p(PE::MakeInputPacketData());
    p->ShareBody();
    p->Write(HexBytes(kNestedBody));
    auto map = p->GetDataAsTMAP();
    ASSERT_TRUE(map.ok()) << map.message();
    // Counts the holders of the lease without being one.
    std::weak_ptr<const void> lease = (*map)->Data.Encoded().owner;
    // Two holders: the packet, and the map decoded from it.
    ASSERT_EQ(lease.use_count(), 2);

    std::string seen;
    // The map is moved into the thread, so the reader holds the last reference to it and drops it
    // there.
    std::thread reader([value = std::move(*map), &seen]() mutable {
      seen = value->ToString();
      value.reset();
    });
    // Left to the packet alone: the reader has dropped its value.
    while (lease.use_count() > 1) std::this_thread::yield();
    c.fate(p);
    reader.join();
    // A LONG_BYTES prints as []byte without its contents, and the nested list prints inline.
    EXPECT_EQ(seen, "(TMAP){d=[]byte,l=(TLIST){1,x},n=x,}");
  }
}

TEST(InputPacketData, LockDataSizeAndSplitFrames) {
  ByteBuffer frame = HexBytes("FF FF FF FF 00 01 02");
  // The first four bytes become the big-endian length of the rest: 7 - 4 = 3.
  PE::LockDataSize(frame);
  EXPECT_EQ(ToHex(frame), "00 00 00 03 00 01 02");

  // Frames of length 1 and 2 are whole. The third declares 9 bytes but only CC follows, so it is
  // dropped.
  ByteBuffer frames = HexBytes("00 00 00 01 01 00 00 00 02 AA BB 00 00 00 09 CC");
  auto split = PE::SplitFrames(frames);
  ASSERT_EQ(split.size(), 2u);  // the last one is cut short
  EXPECT_EQ(ToHex(split[0]), "00 00 00 01 01");
  EXPECT_EQ(ToHex(split[1]), "00 00 00 02 AA BB");
}

}  // namespace
