#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/hex_bytes.h"

namespace common {
namespace {

std::string Bytes(const std::string& hex) {
  auto bytes = testutil::HexBytes(hex);
  return std::string(bytes.begin(), bytes.end());
}

std::string Repaired(std::string_view text) {
  std::string out = "<";
  AppendRepairedUtf8(out, text);
  return out;
}

const std::string kFffd(kUtf8Replacement);
constexpr std::size_t kValid = std::string::npos;

struct Case {
  const char* name;
  std::string hex;
  std::size_t first_invalid;  // offset of the first invalid byte, or kValid
  std::string repaired_hex;
};

// Every form a reader meets: the edges of each sequence length, and each way
// a sequence can be wrong. Repair gives one U+FFFD per byte that begins no
// valid sequence, and keeps every valid sequence that follows.
const Case kCases[] = {
    {"empty", "", kValid, ""},
    {"ascii", "61 00 7F", kValid, "61 00 7F"},
    {"two bytes, lowest", "C2 80", kValid, "C2 80"},
    {"two bytes, highest", "DF BF", kValid, "DF BF"},
    {"three bytes, lowest", "E0 A0 80", kValid, "E0 A0 80"},
    {"three bytes, below surrogates", "ED 9F BF", kValid, "ED 9F BF"},
    {"three bytes, above surrogates", "EE 80 80", kValid, "EE 80 80"},
    {"three bytes, highest", "EF BF BF", kValid, "EF BF BF"},
    {"four bytes, lowest", "F0 90 80 80", kValid, "F0 90 80 80"},
    {"four bytes, U+10FFFF", "F4 8F BF BF", kValid, "F4 8F BF BF"},
    {"overlong two bytes C0", "C0 AF", 0, "EF BF BD EF BF BD"},
    {"overlong two bytes C1", "C1 BF", 0, "EF BF BD EF BF BD"},
    {"overlong three bytes", "E0 9F BF", 0, "EF BF BD EF BF BD EF BF BD"},
    {"overlong four bytes", "F0 8F BF BF", 0, "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"surrogate low edge", "ED A0 80", 0, "EF BF BD EF BF BD EF BF BD"},
    {"surrogate high edge", "ED BF BF", 0, "EF BF BD EF BF BD EF BF BD"},
    {"above U+10FFFF", "F4 90 80 80", 0, "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"lead byte F5", "F5 80 80 80", 0, "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"byte FF", "61 FF 62", 1, "61 EF BF BD 62"},
    {"stray continuation", "61 80 62", 1, "61 EF BF BD 62"},
    {"two bytes cut short at the end", "61 C3", 1, "61 EF BF BD"},
    {"three bytes cut short at the end", "E2 82", 0, "EF BF BD EF BF BD"},
    {"four bytes cut short at the end", "F0 9F 98", 0, "EF BF BD EF BF BD EF BF BD"},
    {"cut short before ascii", "E2 82 41", 0, "EF BF BD EF BF BD 41"},
    {"cut short before a valid sequence", "C3 C3 A9", 0, "EF BF BD C3 A9"},
    {"valid then invalid", "C3 A9 E2 82 AC FF", 5, "C3 A9 E2 82 AC EF BF BD"},
    {"replacement character itself", "EF BF BD", kValid, "EF BF BD"},
};

TEST(Utf8, TableOfSequences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = Bytes(c.hex);
    const std::size_t want = c.first_invalid == kValid ? text.size() : c.first_invalid;
    EXPECT_EQ(FirstInvalidUtf8(text), want);
    EXPECT_EQ(IsValidUtf8(text), want == text.size());
    EXPECT_EQ(testutil::ToHex(Repaired(text)), testutil::ToHex("<" + Bytes(c.repaired_hex)));
    // Repair output is always valid, and repairing twice changes nothing.
    std::string once;
    AppendRepairedUtf8(once, text);
    EXPECT_TRUE(IsValidUtf8(once));
    std::string twice;
    AppendRepairedUtf8(twice, once);
    EXPECT_EQ(twice, once);
  }
}

TEST(Utf8, SequenceLengthNeverReadsPastAvail) {
  // A valid four-byte sequence offered with fewer bytes available is no
  // sequence; the bytes past `avail` must not be looked at (the sanitizer
  // sees a read past the copy).
  const std::string full = Bytes("F0 9F 98 80");
  for (std::size_t avail = 1; avail < full.size(); ++avail) {
    SCOPED_TRACE(avail);
    std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(avail));
    EXPECT_EQ(Utf8SequenceLength(cut.data(), avail), 0u);
  }
  EXPECT_EQ(Utf8SequenceLength(reinterpret_cast<const unsigned char*>(full.data()), 4), 4u);
}

// The scanner skips ASCII in 16- and 8-byte blocks. An invalid byte at every
// offset of a long ASCII run, and a valid multi-byte sequence straddling each
// block edge, must be found exactly where they are.
TEST(Utf8, BlockScanFindsAnInvalidByteAtEveryOffset) {
  for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << " at " << at);
      std::string text(length, 'a');
      text[at] = '\x80';
      ASSERT_EQ(FirstInvalidUtf8(text), at);
      std::string want = std::string(at, 'a') + kFffd + std::string(length - at - 1, 'a');
      ASSERT_EQ(Repaired(text), "<" + want);
    }
  }
}

TEST(Utf8, BlockScanAcceptsSequencesAcrossBlockEdges) {
  const std::string euro = Bytes("E2 82 AC");
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    std::string text = std::string(at, 'a') + euro + std::string(40, 'b');
    EXPECT_EQ(FirstInvalidUtf8(text), text.size());
    // Cut the sequence short just before the ASCII resumes.
    std::string cut = std::string(at, 'a') + euro.substr(0, 2) + std::string(40, 'b');
    EXPECT_EQ(FirstInvalidUtf8(cut), at);
    EXPECT_EQ(Repaired(cut), "<" + std::string(at, 'a') + kFffd + kFffd + std::string(40, 'b'));
  }
}

TEST(Utf8, RepairIntoWritesAtMostThreeBytesPerInputByte) {
  const std::string worst(50, '\xFF');
  std::vector<char> out(3 * worst.size());
  std::size_t n = RepairUtf8Into(out.data(), worst);
  EXPECT_EQ(n, out.size());
  std::string text(out.data(), n);
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_EQ(text.find(kFffd), 0u);
}

TEST(Utf8, ValidTextIsAppendedUnchanged) {
  const std::string text = "caf" + Bytes("C3 A9") + " " + std::string(100, 'x');
  std::string out = "keep:";
  AppendRepairedUtf8(out, text);
  EXPECT_EQ(out, "keep:" + text);
}

}  // namespace
}  // namespace common
