/*
 * Tests ProtocolExtension's Decode of tagged values, its SkipValue walk, the WriteTagged encoder
 * and WriteFile, which frames a slice of a file as a LONG_BYTES value. A tagged value is a
 * one-byte type code followed by a big-endian body. Table cases feed hex through Decode and
 * compare the Type and ToString of the result, or the failure text. Round-trip cases build values,
 * write them, decode them and write again, comparing bytes except for maps, whose entry order is
 * undefined. Global operator new and delete are replaced so that one test can measure what a
 * decoded value holds on the heap.
 */
#include "ProtocolExtension/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "fakes/hex_bytes.h"

// The heap this test program holds, counted through operator new and
// delete: what a decoded value costs, without timing anything.
// Every allocation of every test in this program passes here, so the
// counters are relaxed: an ordered count would order any two threads that
// allocate, and ThreadSanitizer would miss the races of the tests that
// run threads. The test that reads them allocates on one thread only,
// for which relaxed counts are exact.
namespace heap_count {
// Bytes currently allocated through operator new, as malloc_usable_size reports them.
std::atomic<long long> live{0};
// The highest value live has reached since a HeapWatch last reset it.
std::atomic<long long> peak{0};
// Adds n (negative on free) to live, then raises peak to the new total. A failed compare-exchange
// reloads seen, and the loop stops once peak is at least the new total.
void Add(long long n) {
  long long now = live.fetch_add(n, std::memory_order_relaxed) + n;
  long long seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
}  // namespace heap_count

// malloc(0) may return null, so a size of 0 is raised to 1, keeping new's rule of a non-null
// result. The usable size is counted rather than n, so the matching delete subtracts exactly the
// same amount.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  heap_count::Add(static_cast<long long>(::malloc_usable_size(p)));
  return p;
}
// Subtracts the same usable size that new added, read before the block is freed.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_count::Add(-static_cast<long long>(::malloc_usable_size(p)));
  std::free(p);
}
// The sized form forwards to the unsized one, so both forms of delete keep the count.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using common::ByteBuffer;

// Heap held and the peak, counted from its creation.
class HeapWatch {
 public:
  // Resets peak to the current total, so Peak measures only growth after this point. Heap already
  // held, such as the input buffers, is left out of both measures.
  HeapWatch() : start_(heap_count::live.load(std::memory_order_relaxed)) {
    heap_count::peak.store(start_, std::memory_order_relaxed);
  }
  long long Held() const { return heap_count::live.load(std::memory_order_relaxed) - start_; }
  long long Peak() const { return heap_count::peak.load(std::memory_order_relaxed) - start_; }

 private:
  long long start_;
};
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;
namespace PE = ProtocolExtension;

std::string Letters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// The raw bytes of a text, with no length field.
ByteBuffer Bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// ok says whether both Decode and SkipValue must succeed. For a failure, an empty text accepts any
// non-empty message.
struct DecodeCase {
  const char* name;
  ByteBuffer input;
  bool ok;
  int type;          // -1 for no value
  std::string text;  // ToString of the value, or the failure's text when set
  std::size_t left;  // bytes left in the buffer after a successful decode
};

// A hex header followed by raw text, for bodies too long to write as hex.
ByteBuffer Cat(std::string_view hex, std::string_view text) {
  ByteBuffer out = HexBytes(hex);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(Decode, ReadsEachKind) {
  const std::string t130 = Letters(130);
  const std::string t300 = Letters(300);
  // Length fields are read unsigned: tiny 82 is 130 and string 01 2C is 300. A fixed-width number
  // cut short reads as 0, and so does an INTS element cut short. Empty input and a 00 code succeed
  // with no value and leave the rest unread. A map keeps the last value of a repeated key. Types
  // 05 and 34 are refused with their code in the message.
  const DecodeCase cases[] = {
      {"empty", {}, true, -1, "", 0},
      {"null byte", HexBytes("00"), true, -1, "", 0},
      {"null byte then more", HexBytes("00 01 02"), true, -1, "", 2},
      {"string abc", HexBytes("12 00 03 61 62 63"), true, 0x12, "abc", 0},
      {"tiny 130", Cat("11 82", t130), true, 0x11, t130, 0},
      {"string with 2-byte unsigned length", Cat("12 01 2C", t300), true, 0x12, t300, 0},
      {"long string", HexBytes("13 00 00 00 02 68 69 FF"), true, 0x13, "hi", 1},
      {"byte leaves the rest", HexBytes("01 05 FF"), true, 0x01, "5", 1},
      {"byte 255", HexBytes("01 FF"), true, 0x01, "255", 0},
      {"short", HexBytes("02 FF FE"), true, 0x02, "-2", 0},
      {"int", HexBytes("03 7F FF FF FF"), true, 0x03, "2147483647", 0},
      {"long", HexBytes("04 80 00 00 00 00 00 00 00"), true, 0x04, "-9223372036854775808", 0},
      {"int cut short", HexBytes("03 00 01"), true, 0x03, "0", 0},
      {"byte cut short", HexBytes("01"), true, 0x01, "0", 0},
      {"long cut short", HexBytes("04 01 02 03"), true, 0x04, "0", 0},
      {"long bytes", HexBytes("23 00 00 00 02 0A 0B"), true, 0x23, "[]byte", 0},
      {"long bytes empty", HexBytes("23 00 00 00 00"), true, 0x23, "[]byte", 0},
      {"ints", HexBytes("26 00 02 00 00 00 01 FF FF FF FE"), true, 0x26, "int[1,-2]", 0},
      {"ints last element cut short", HexBytes("26 00 02 00 00 00 01 FF"), true, 0x26, "int[1,0]",
       0},
      {"ints empty", HexBytes("26 00 00"), true, 0x26, "int[]", 0},
      {"strings", HexBytes("2C 00 02 00 01 61 00 02 62 63"), true, 0x2C, "a\nbc", 0},
      {"strings empty", HexBytes("2C 00 00"), true, 0x2C, "", 0},
      {"list", HexBytes("31 00 00 00 02 03 00 00 00 01 12 00 01 78"), true, 0x31, "(TLIST){1,x}",
       0},
      {"empty list", HexBytes("31 00 00 00 00 AA"), true, 0x31, "(TLIST){}", 1},
      {"last element cut short", HexBytes("31 00 00 00 02 01 07 03 00 01"), true, 0x31,
       "(TLIST){7,0}", 0},
      {"map", HexBytes("32 00 00 00 01 01 6B 12 00 01 78"), true, 0x32, "(TMAP){k=x,}", 0},
      {"map with empty key", HexBytes("32 00 00 00 01 00 01 01"), true, 0x32, "(TMAP){=1,}", 0},
      {"map with a key twice keeps the last", HexBytes("32 00 00 00 02 01 6B 01 01 01 6B 01 02"),
       true, 0x32, "(TMAP){k=2,}", 0},
      {"nested map", HexBytes("32 00 00 00 01 01 6D 31 00 00 00 01 32 00 00 00 00"), true, 0x32,
       "(TMAP){m=(TLIST){(TMAP){}},}", 0},
      // Failures.
      {"float", HexBytes("05 3F C0 00 00"), false, -1,
       "error to decode ekvar protocol packet (type: 5, 0x5)", 0},
      {"table", HexBytes("34 00 00 00 00"), false, -1,
       "error to decode ekvar protocol packet (type: 52, 0x34)", 0},
      {"null element", HexBytes("31 00 00 00 02 03 00 00 00 01 00"), false, -1, "", 0},
      {"data ends where an element belongs", HexBytes("31 00 00 00 02 01 05"), false, -1, "", 0},
      {"null map value", HexBytes("32 00 00 00 01 01 6B 00"), false, -1, "", 0},
      {"map value missing", HexBytes("32 00 00 00 02 01 6B 01 01"), false, -1, "", 0},
      {"negative ints count", HexBytes("26 FF FF"), false, -1, "", 0},
      {"ints count beyond data", HexBytes("26 00 05 00 00 00 01"), false, -1, "", 0},
      {"long string beyond data", HexBytes("13 FF FF FF FF 61"), false, -1, "", 0},
      {"tiny string beyond data", HexBytes("11 02 61"), false, -1, "", 0},
      {"string beyond data", HexBytes("12 00 02 61"), false, -1, "", 0},
      {"negative long bytes", HexBytes("23 FF FF FF FF"), false, -1, "", 0},
      {"long bytes beyond data", HexBytes("23 00 00 00 03 01 02"), false, -1, "", 0},
      {"strings count beyond data", HexBytes("2C 00 03 00 00"), false, -1, "", 0},
      {"strings text beyond data", HexBytes("2C 00 01 00 05 61"), false, -1, "", 0},
      {"list count beyond data", HexBytes("31 00 00 00 03 01 01"), false, -1, "", 0},
      {"huge list count", HexBytes("31 FF FF FF FF 01 01"), false, -1, "", 0},
      {"map count beyond data", HexBytes("32 7F FF FF FF 00"), false, -1, "", 0},
      {"map key beyond data", HexBytes("32 00 00 00 01 05 6B 01 01"), false, -1, "", 0},
      {"bad code inside a map", HexBytes("32 00 00 00 01 01 6B 34"), false, -1,
       "error to decode ekvar protocol packet (type: 52, 0x34)", 0},
      {"length field cut short", HexBytes("12 00"), false, -1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteOrder::Reader reader(c.input);
    auto result = PE::Decode(reader);
    // Stepping over the value checks it alike and takes the same bytes.
    ByteOrder::Reader skipper(c.input);
    common::Status skipped = PE::SkipValue(skipper);
    EXPECT_EQ(skipped.ok(), c.ok);
    // A successful skip has an empty message, and a failing one must carry exactly the text Decode
    // gave.
    EXPECT_EQ(skipped.message(), result.ok() ? "" : result.message());
    if (c.ok) EXPECT_EQ(skipper.Position(), reader.Position());
    ASSERT_EQ(result.ok(), c.ok) << result.message();
    if (!c.ok) {
      EXPECT_FALSE(result.message().empty());
      if (!c.text.empty()) {
        EXPECT_EQ(result.message(), c.text);
      }
      continue;
    }
    EXPECT_EQ(reader.Remaining(), c.left);
    // A type of -1 marks the no-value cases, where Decode succeeds with a null pointer.
    if (c.type < 0) {
      EXPECT_EQ(result.value(), nullptr);
      continue;
    }
    ASSERT_NE(result.value(), nullptr);
    EXPECT_EQ(result.value()->Type(), c.type);
    EXPECT_EQ(result.value()->ToString(), c.text);
  }
}

TEST(Decode, RefusesEveryCodeOutsideTheReadableSet) {
  // These are the 13 codes Decode accepts. Every other byte value, followed by four zero bytes,
  // must fail with the code printed in decimal and in unpadded lowercase hex; for example, 52
  // gives "type: 52, 0x34".
  const std::vector<int> readable = {0x00, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12,
                                     0x13, 0x23, 0x26, 0x2C, 0x31, 0x32};
  for (int code = 0; code < 256; ++code) {
    if (std::find(readable.begin(), readable.end(), code) != readable.end()) continue;
    SCOPED_TRACE(code);
    ByteBuffer input = {static_cast<std::uint8_t>(code), 0, 0, 0, 0};
    auto result = PE::Decode(input);
    EXPECT_EQ(result.message(),
              "error to decode ekvar protocol packet (type: " + std::to_string(code) + ", 0x" +
                  fmt::format("{:x}", code) + ")");
  }
}

TEST(Decode, DecodedValuesHoldTheirBytes) {
  // The three bytes, including 00 and FF, are kept as given in the optional Data.
  auto bytes = PE::Decode(HexBytes("23 00 00 00 03 00 FF 10"));
  auto* lb = dynamic_cast<PE::LONG_BYTES*>(bytes.value().get());
  ASSERT_NE(lb, nullptr);
  ASSERT_TRUE(lb->Data.has_value());
  EXPECT_EQ(ToHex(*lb->Data), "00 FF 10");

  // Texts are bytes: a zero byte and invalid UTF-8 pass through unchanged.
  auto text = PE::Decode(HexBytes("12 00 03 00 FF 61"));
  auto* s = dynamic_cast<PE::STRING*>(text.value().get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Data, std::string("\0\xFF"
                                 "a",
                                 3));
}

// A decoded list or map keeps its own copy of the bytes it came from.
TEST(Decode, DecodedValuesOutliveTheirInput) {
  // Declared outside the block so that it outlives input.
  std::unique_ptr<common::TYPE> value;
  {
    // A two-entry map, with l holding a one-element list of "x" and k holding the byte 1, followed
    // by a stray FF that must stay unread.
    ByteBuffer input = HexBytes("32 00 00 00 02 01 6C 31 00 00 00 01 12 00 01 78 01 6B 01 01 FF");
    ByteOrder::Reader reader(input);
    auto decoded = PE::Decode(reader);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(reader.Remaining(), 1u);
    value = std::move(*decoded);
    // Overwrites the source before it is freed, so a value still reading from it would show EE
    // bytes.
    std::fill(input.begin(), input.end(), 0xEE);
  }
  ASSERT_NE(value, nullptr);
  // Only the sizes are compared, because the entry order in ToString is not fixed.
  EXPECT_EQ(value->ToString().size(), std::string("(TMAP){l=(TLIST){x},k=1,}").size());
  const auto* map = dynamic_cast<const PE::TMAP*>(value.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Find("l")->ToString(), "(TLIST){x}");
  EXPECT_EQ(map->Find("k")->ToString(), "1");
}

// Wraps a BYTE of 5 in depth single-element lists. Depth 0 is the bare byte, so depth d has d
// container levels.
std::unique_ptr<common::TYPE> Nested(int depth) {
  if (depth == 0) return std::make_unique<PE::BYTE>(5);
  auto list = std::make_unique<PE::TLIST>();
  list->Add(Nested(depth - 1));
  return list;
}

TEST(Decode, NestingIsBounded) {
  // At depth 1 and at the bound itself, decoding succeeds and rewriting gives the same bytes.
  for (int depth : {1, PE::kMaxDecodeDepth}) {
    SCOPED_TRACE(depth);
    ByteBuffer out;
    PE::WriteTagged(out, Nested(depth).get());
    auto result = PE::Decode(out);
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_NE(result.value(), nullptr);
    ByteBuffer again;
    PE::WriteTagged(again, result.value().get());
    EXPECT_EQ(again, out);
  }
  ByteBuffer too_deep;
  // One level past the bound must fail.
  PE::WriteTagged(too_deep, Nested(PE::kMaxDecodeDepth + 1).get());
  EXPECT_FALSE(PE::Decode(too_deep).ok());

  // Far past the bound: a body of nested list and map heads only. The decoder
  // must stop at the bound, not run out of stack.
  ByteBuffer hostile;
  // Alternates a one-element list head (31 and a count of 1) with a one-entry map head (32, a
  // count of 1 and the key "k" as 01 6B), over 200000 levels with no leaf at the end.
  for (int i = 0; i < 200000; ++i) {
    if (i % 2 == 0) {
      hostile.insert(hostile.end(), {0x31, 0x00, 0x00, 0x00, 0x01});
    } else {
      hostile.insert(hostile.end(), {0x32, 0x00, 0x00, 0x00, 0x01, 0x01, 0x6B});
    }
  }
  auto result = PE::Decode(hostile);
  EXPECT_FALSE(result.ok());
  // The message must name nesting, which shows that the depth bound, not the missing leaf at the
  // end, stopped the decode.
  EXPECT_NE(result.message().find("nested"), std::string::npos) << result.message();
}

// Each kind written and read back at zero, the limits and one past them
// (where the writer cuts to the limit).
TEST(Decode, RoundTripsAtZeroTheLimitsAndOnePast) {
  // expected is null when the value should read back unchanged.
  struct Case {
    std::string name;
    std::unique_ptr<common::TYPE> value;
    std::unique_ptr<common::TYPE> expected;  // what is read back
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::unique_ptr<common::TYPE> value,
                 std::unique_ptr<common::TYPE> expected = nullptr) {
    cases.push_back({std::move(name), std::move(value), std::move(expected)});
  };
  for (int v : {0, 1, 254, 255}) add("byte " + std::to_string(v), std::make_unique<PE::BYTE>(v));
  for (int v : {0, -1, 32767, -32768}) {
    add("short " + std::to_string(v), std::make_unique<PE::SHORT>(v));
  }
  for (std::int32_t v : {0, -1, 2147483647, -2147483647 - 1}) {
    add("int " + std::to_string(v), std::make_unique<PE::INT>(v));
  }
  for (std::int64_t v : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    add("long " + std::to_string(v), std::make_unique<PE::LONG>(v));
  }
  for (std::size_t n : {0u, 127u}) {
    add("tiny " + std::to_string(n), std::make_unique<PE::TINY_STRING>(Letters(n)));
  }
  // Tiny texts and INTS keep at most 127 and 32767 items, and plain texts keep 32767, matching the
  // signed caps. STRINGS counts reach 65535, so that count is carried unsigned, while each text
  // inside is cut at 32767. Each one-past case expects the cut value.
  add("tiny 128", std::make_unique<PE::TINY_STRING>(Letters(128)),
      std::make_unique<PE::TINY_STRING>(Letters(127)));
  for (std::size_t n : {0u, 32767u}) {
    add("string " + std::to_string(n), std::make_unique<PE::STRING>(Letters(n)));
  }
  add("string 32768", std::make_unique<PE::STRING>(Letters(32768)),
      std::make_unique<PE::STRING>(Letters(32767)));
  for (std::size_t n : {0u, 70000u}) {
    add("long string " + std::to_string(n), std::make_unique<PE::LONG_STRING>(Letters(n)));
  }
  add("long bytes empty", std::make_unique<PE::LONG_BYTES>(ByteBuffer{}));
  // A LONG_BYTES with no data reads back with empty data rather than absent data.
  add("long bytes none", std::make_unique<PE::LONG_BYTES>(),
      std::make_unique<PE::LONG_BYTES>(ByteBuffer{}));
  add("long bytes", std::make_unique<PE::LONG_BYTES>(Bytes(Letters(1000))));
  add("ints empty", std::make_unique<PE::INTS>());
  add("ints 32767", std::make_unique<PE::INTS>(std::vector<std::int32_t>(32767, -7)));
  add("ints 32768", std::make_unique<PE::INTS>(std::vector<std::int32_t>(32768, -7)),
      std::make_unique<PE::INTS>(std::vector<std::int32_t>(32767, -7)));
  add("strings empty", std::make_unique<PE::STRINGS>());
  add("strings 65535", std::make_unique<PE::STRINGS>(std::vector<std::string>(65535, "s")));
  add("strings 65536", std::make_unique<PE::STRINGS>(std::vector<std::string>(65536, "s")),
      std::make_unique<PE::STRINGS>(std::vector<std::string>(65535, "s")));
  add("strings long text", PE::NewSTRINGS(Letters(32768), false),
      PE::NewSTRINGS(Letters(32767), false));
  add("empty list", std::make_unique<PE::TLIST>());
  // A list holding an INT and an empty map, so that a map is nested inside a list.
  auto list = std::make_unique<PE::TLIST>();
  list->Add(std::make_unique<PE::INT>(0));
  list->Add(PE::NewTMAP());
  add("list", std::move(list));
  add("empty map", PE::NewTMAP());
  auto map = PE::NewTMAP();
  map->AppendString("s", "");
  map->AppendLong("l", 0);
  map->AppendBool("b", false);
  // A 127-letter key is the longest that a one-byte-length key can keep.
  map->Set(Letters(127), std::make_unique<PE::TLIST>());
  add("map", std::move(map));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    PE::WriteTagged(out, c.value.get());
    out.push_back(0xEE);  // a following byte stays unread
    ByteOrder::Reader reader(out);
    auto result = PE::Decode(reader);
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_NE(result.value(), nullptr);
    // Exactly the marker byte is left, so Decode took the whole encoding and nothing more.
    EXPECT_EQ(reader.Remaining(), 1u);
    const common::TYPE& expected = c.expected ? *c.expected : *c.value;
    EXPECT_EQ(result.value()->Type(), expected.Type());
    ByteBuffer want;
    ByteBuffer got;
    PE::WriteTagged(want, &expected);
    PE::WriteTagged(got, result.value().get());
    if (expected.Type() == common::DT_TMAP) {
      // Maps are written in no defined order; compare their entries.
      EXPECT_EQ(result.value()->ToString().size(), expected.ToString().size());
      auto* m = dynamic_cast<const PE::TMAP*>(result.value().get());
      auto* e = dynamic_cast<const PE::TMAP*>(&expected);
      ASSERT_EQ(m->Data.size(), e->Data.size());
      for (const auto& [key, value] : e->Data) {
        ASSERT_NE(m->Find(key), nullptr) << key;
        EXPECT_EQ(m->Find(key)->ToString(), value->ToString());
        EXPECT_EQ(m->Find(key)->Type(), value->Type());
      }
    } else {
      // Every kind other than a map must re-encode byte for byte.
      EXPECT_EQ(got, want);
    }
  }
}

// Every prefix of an encoded value is refused, or read as the format says: a
// fixed-width number cut short reads as 0, and INTS elements likewise when
// the count still fits. (Containers here end with a text, so that no prefix
// cuts a number that ends the data.)
TEST(Decode, EveryTruncatedPrefixIsRefusedOrReadAsZero) {
  struct Case {
    const char* name;
    std::string hex;
    bool fixed;  // a fixed-width number: prefixes read as 0
  } cases[] = {
      {"byte", "01 05", true},
      {"short", "02 01 02", true},
      {"int", "03 01 02 03 04", true},
      {"long", "04 01 02 03 04 05 06 07 08", true},
      {"tiny", "11 03 61 62 63", false},
      {"string", "12 00 03 61 62 63", false},
      {"long string", "13 00 00 00 03 61 62 63", false},
      {"long bytes", "23 00 00 00 02 01 02", false},
      {"strings", "2C 00 02 00 01 61 00 02 62 63", false},
      {"list", "31 00 00 00 02 03 00 00 00 01 12 00 01 78", false},
      {"map", "32 00 00 00 02 01 6C 01 01 01 6B 12 00 01 78", false},
      {"nested", "32 00 00 00 01 01 6D 31 00 00 00 01 2C 00 01 00 01 7A", false},
  };
  for (const auto& c : cases) {
    ByteBuffer full = HexBytes(c.hex);
    auto whole = PE::Decode(full);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.message();
    // n starts at 1, because an empty input is a valid decode with no value.
    for (std::size_t n = 1; n < full.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " prefix " + std::to_string(n));
      // A copy of exactly n bytes, so that the sanitizer sees any read past it.
      ByteBuffer prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ByteOrder::Reader reader(prefix);
      auto result = PE::Decode(reader);
      // The type byte plus part of the body reads as 0, with every byte consumed.
      if (c.fixed) {
        ASSERT_TRUE(result.ok()) << result.message();
        EXPECT_EQ(result.value()->ToString(), "0");
        EXPECT_TRUE(reader.Empty());
      } else {
        EXPECT_FALSE(result.ok());
      }
    }
  }
  // INTS: the count is checked against the bytes left, elements read as 0.
  ByteBuffer ints = HexBytes("26 00 02 00 00 00 01 00 00 00 02");
  for (std::size_t n = 1; n < ints.size(); ++n) {
    SCOPED_TRACE("ints prefix " + std::to_string(n));
    ByteBuffer prefix(ints.begin(), ints.begin() + static_cast<std::ptrdiff_t>(n));
    auto result = PE::Decode(prefix);
    if (n < 5) {
      EXPECT_FALSE(result.ok());
    } else {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(result.value()->ToString(), n < 7 ? "int[0,0]" : "int[1,0]");
    }
  }
}

// A decoded request costs about its own bytes, whatever its number of
// elements, and gives everything back when it is dropped. (An object per
// element cost about twenty times the bytes received.)
TEST(Decode, CostsItsOwnBytesNotAnObjectPerElement) {
  constexpr std::uint32_t kElements = 100000;
  // The list is type 31, a four-byte count and 100000 two-byte BYTE elements, 200005 bytes in all.
  // The map below has 20000 entries, each an 8-byte key (a tiny length plus "k" and six digits)
  // and a two-byte BYTE value, also 200005 bytes.
  ByteBuffer bytes_list = {0x31};
  ByteOrder::WriteInt32(bytes_list, static_cast<std::int32_t>(kElements));
  for (std::uint32_t i = 0; i < kElements; ++i) bytes_list.insert(bytes_list.end(), {0x01, 7});

  ByteBuffer key_map = {0x32};
  ByteOrder::WriteInt32(key_map, static_cast<std::int32_t>(kElements / 5));
  for (std::uint32_t i = 0; i < kElements / 5; ++i) {
    std::string key = fmt::format("k{:06}", i);
    ByteOrder::WriteTinyString(key_map, key);
    // The value byte is i cut to 8 bits, so entries past 255 wrap.
    key_map.insert(key_map.end(), {0x01, static_cast<std::uint8_t>(i)});
  }

  struct Case {
    const char* name;
    const ByteBuffer& bytes;
    std::size_t elements;
  } cases[] = {{"list of bytes", bytes_list, kElements}, {"map", key_map, kElements / 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<long long>(c.bytes.size());
    // Started after the inputs are built, so the bound is on what decoding adds. The value must
    // hold at most its size plus 4096 and peak at three times its size.
    HeapWatch watch;
    {
      auto decoded = PE::Decode(c.bytes);
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      EXPECT_LE(watch.Held(), size + 4096)
          << "held per element: " << watch.Held() / static_cast<long long>(c.elements);
      // Every element read once: one at a time.
      std::size_t seen = 0;
      long long sum = 0;
      if (auto* list = dynamic_cast<const PE::TLIST*>(decoded->get())) {
        for (const auto& element : list->Data) {
          sum += static_cast<long long>(element->NumberValue());
          ++seen;
        }
        EXPECT_EQ(sum, 7 * static_cast<long long>(kElements));
      } else if (auto* map = dynamic_cast<const PE::TMAP*>(decoded->get())) {
        for (const auto& [key, value] : map->Data) {
          sum += static_cast<long long>(value->NumberValue());
          ++seen;
        }
        EXPECT_EQ(map->Find("k000300")->ToString(), "44");  // 300 % 256
      }
      EXPECT_EQ(seen, c.elements);
      EXPECT_LE(watch.Peak(), 3 * size)
          << "peak per element: " << watch.Peak() / static_cast<long long>(c.elements);
    }
    // After the decoded value goes out of scope, every byte it took must be back.
    EXPECT_EQ(watch.Held(), 0);
  }
}

class WriteFileTest : public ::testing::Test {
 protected:
  // A directory named by process id and test name, removed in TearDown, holding a file "ten" with
  // the ten digits 0 to 9.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("write_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ten").string();
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(WriteFileTest, SlicesOfAFile) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t size;
    ByteBuffer expected;
  } cases[] = {
      {"middle to end", 4, 6, Cat("23 00 00 00 06", "456789")},
      {"nothing", 4, 0, HexBytes("23 00 00 00 00")},
      {"whole", 0, 10, Cat("23 00 00 00 0A", "0123456789")},
      {"past the end is zeros", 8, 6, Cat("23 00 00 00 06", "89" + std::string(4, '\0'))},
      {"start beyond the file", 20, 2, HexBytes("23 00 00 00 02 00 00")},
      {"negative start", -1, 2, HexBytes("23 00 00 00 02 00 00")},
      {"negative size", 0, -5, HexBytes("23 00 00 00 00")},
  };
  // WriteFile appends type 23, a four-byte length equal to size (0 when size is negative), then
  // that many bytes from start. Bytes past the end of the file, or at a negative start, are zeros.
  // The leading AA shows that it appends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out = {0xAA};
    PE::WriteFile(out, path_, c.start, c.size);
    ByteBuffer expected = {0xAA};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ToHex(out), ToHex(expected));
  }
}

TEST_F(WriteFileTest, AFileThatCannotBeOpenedCarriesTheErrorText) {
  ByteBuffer out;
  PE::WriteFile(out, (dir_ / "missing").string(), 0, 10);
  // 1C is 28, the length of the error text, which is written as the body in place of file bytes.
  EXPECT_EQ(out, Cat("23 00 00 00 1C", "Error occurred while reading"));
  // What is written decodes as one LONG_BYTES value.
  auto decoded = PE::Decode(out);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value()->Type(), common::DT_LONG_BYTES);
}

TEST_F(WriteFileTest, ADirectoryGivesZeros) {
  ByteBuffer out;
  // A directory path gives three zero bytes as the body, not the error text.
  PE::WriteFile(out, dir_.string(), 0, 3);
  EXPECT_EQ(ToHex(out), "23 00 00 00 03 00 00 00");
}

}  // namespace
