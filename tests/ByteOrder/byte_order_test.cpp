/*
 * Checks the ByteOrder writers and readers byte for byte against hex text from the test helpers.
 * Writer cases append to a buffer that already holds a marker byte and then compare the whole
 * buffer, so a writer that changed earlier bytes fails too. Reader cases run a ByteOrder::Reader
 * over decoded hex and check both the value and how many bytes stay unread. A short read gives 0
 * or an empty text and consumes whatever was left. The ReadInt32 cases also capture the process
 * log through LogCapture and count the diagnostic lines the reader writes.
 */
#include "ByteOrder/byte_order.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "common/log.h"
#include "fakes/hex_bytes.h"

namespace {

using common::ByteBuffer;
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;

// Builds n letters cycling a to z, so a text of any length has known content; Text(28) is the
// whole alphabet followed by "ab".
std::string Text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// One writer case: expected is the hex the write must append after the marker byte.
struct WriterCase {
  const char* name;
  std::function<void(ByteBuffer&)> write;
  std::string expected;
};

TEST(ByteOrderWriters, AppendTheWireBytes) {
  // Worked values: 258 is 0x0102, so WriteInt16 gives 01 02. In two's complement, -2 is FF FF FF
  // FE big-endian and FE FF FF FF through the LT writer. 1.5f has the IEEE 754 bit pattern
  // 0x3FC00000, and -0.0f sets only the sign bit.
  const WriterCase cases[] = {
      {"tiny empty", [](ByteBuffer& b) { ByteOrder::WriteTinyString(b, ""); }, "00"},
      {"tiny abc", [](ByteBuffer& b) { ByteOrder::WriteTinyString(b, "abc"); }, "03 61 62 63"},
      {"string empty", [](ByteBuffer& b) { ByteOrder::WriteString(b, ""); }, "00 00"},
      {"string abc", [](ByteBuffer& b) { ByteOrder::WriteString(b, "abc"); }, "00 03 61 62 63"},
      {"long abc", [](ByteBuffer& b) { ByteOrder::WriteLongString(b, "abc"); },
       "00 00 00 03 61 62 63"},
      {"long empty", [](ByteBuffer& b) { ByteOrder::WriteLongString(b, ""); }, "00 00 00 00"},
      {"int32 1", [](ByteBuffer& b) { ByteOrder::WriteInt32(b, 1); }, "00 00 00 01"},
      {"int32 LT 1", [](ByteBuffer& b) { ByteOrder::WriteInt32LT(b, 1); }, "01 00 00 00"},
      {"int32 LT -2", [](ByteBuffer& b) { ByteOrder::WriteInt32LT(b, -2); }, "FE FF FF FF"},
      {"int32 -2", [](ByteBuffer& b) { ByteOrder::WriteInt32(b, -2); }, "FF FF FF FE"},
      {"int16 -1", [](ByteBuffer& b) { ByteOrder::WriteInt16(b, -1); }, "FF FF"},
      {"int16 258", [](ByteBuffer& b) { ByteOrder::WriteInt16(b, 258); }, "01 02"},
      {"uint32 max", [](ByteBuffer& b) { ByteOrder::WriteUInt32(b, 0xFFFFFFFEu); }, "FF FF FF FE"},
      {"int64", [](ByteBuffer& b) { ByteOrder::WriteInt64(b, 0x0102030405060708LL); },
       "01 02 03 04 05 06 07 08"},
      {"int64 min",
       [](ByteBuffer& b) { ByteOrder::WriteInt64(b, std::numeric_limits<std::int64_t>::min()); },
       "80 00 00 00 00 00 00 00"},
      {"float 1.5", [](ByteBuffer& b) { ByteOrder::WriteFloat(b, 1.5f); }, "3F C0 00 00"},
      {"float -0", [](ByteBuffer& b) { ByteOrder::WriteFloat(b, -0.0f); }, "80 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out = {0xEE};  // writers append; they never touch what is there
    c.write(out);
    EXPECT_EQ(ToHex(out), Hex("EE " + c.expected));
  }
}

// A cap case: the writer is given length letters and must emit prefix as its length field,
// followed by only the first kept letters.
struct CapCase {
  const char* name;
  void (*write)(ByteBuffer&, std::string_view);
  std::size_t length;
  std::string prefix;  // the length field
  std::size_t kept;
};

TEST(ByteOrderWriters, CutTextsToTheSignedLengthCaps) {
  // The tiny and plain texts are cut at the largest signed 8- and 16-bit values, 127 (7F) and
  // 32767 (7F FF), even where the length would fit the field unsigned (200, 255, 40000). The long
  // text of 40000 letters is kept whole, with length 0x9C40.
  const CapCase cases[] = {
      {"tiny at cap", ByteOrder::WriteTinyString, 127, "7F", 127},
      {"tiny one past", ByteOrder::WriteTinyString, 128, "7F", 127},
      {"tiny 200", ByteOrder::WriteTinyString, 200, "7F", 127},
      {"tiny 255", ByteOrder::WriteTinyString, 255, "7F", 127},
      {"string at cap", ByteOrder::WriteString, 32767, "7F FF", 32767},
      {"string one past", ByteOrder::WriteString, 32768, "7F FF", 32767},
      {"string 40000", ByteOrder::WriteString, 40000, "7F FF", 32767},
      {"string 65536", ByteOrder::WriteString, 65536, "7F FF", 32767},
      {"long 40000", ByteOrder::WriteLongString, 40000, "00 00 9C 40", 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Text(c.length);
    ByteBuffer out;
    c.write(out, text);
    ByteBuffer prefix = HexBytes(c.prefix);
    // The size is asserted first, so std::equal and the substring below never read past the end of
    // out.
    ASSERT_EQ(out.size(), prefix.size() + c.kept);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
    EXPECT_EQ(std::string(out.begin() + prefix.size(), out.end()), text.substr(0, c.kept));
  }
}

// PutUInt32 writes at offset 1 over the four zero bytes; the size stays six and AA and BB keep
// their places.
TEST(ByteOrderWriters, PutUInt32OverwritesInPlace) {
  ByteBuffer out = HexBytes("AA 00 00 00 00 BB");
  ByteOrder::PutUInt32(out, 1, 0x01020304u);
  EXPECT_EQ(ToHex(out), Hex("AA 01 02 03 04 BB"));
}

// Captures the process log in a temporary file.
class LogCapture {
 public:
  // The file name carries the process id, so separate test processes do not share a log. A file
  // left at that path is removed before the process log is opened onto it.
  LogCapture()
      : path_(std::filesystem::temp_directory_path() /
              ("byte_order_log_" + std::to_string(::getpid()) + ".log")) {
    std::filesystem::remove(path_);
    EXPECT_TRUE(common::OpenProcessLogFile(path_.string()).ok());
  }
  // Closes the process log, then deletes its file, so each capture starts and ends with no file at
  // the path.
  ~LogCapture() {
    common::CloseProcessLogFile();
    std::filesystem::remove(path_);
  }
  // Reads the whole file back; call it after the code under test has written its lines.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

// Counts the occurrences of what in text. The search resumes one past each hit, so overlapping
// matches count too: "aaa" holds "aa" twice.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(ByteOrderReaders, ReadInt32) {
  // A three-byte input gives 0, consumes all three bytes and logs "unexpected EOF". An empty input
  // gives 0 and logs "EOF". Bytes past the fourth stay unread.
  struct Case {
    std::string input;
    std::int32_t expected;
    std::size_t left;
    const char* error;  // the read error logged, or null
  } cases[] = {
      {"FF FF FF FE", -2, 0, nullptr},         {"00 00 00 01 AB", 1, 1, nullptr},
      {"7F FF FF FF", 2147483647, 0, nullptr}, {"80 00 00 00", -2147483647 - 1, 0, nullptr},
      {"00 00 01", 0, 0, "unexpected EOF"},    {"", 0, 0, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh capture per case, so each count sees only that case's lines.
    LogCapture log;
    auto bytes = HexBytes(c.input);
    ByteOrder::Reader reader(bytes);
    EXPECT_EQ(ByteOrder::ReadInt32(reader), c.expected);
    EXPECT_EQ(reader.Remaining(), c.left);
    std::string text = log.Text();
    if (c.error == nullptr) {
      // A clean read must log no ReadInt32 error at all.
      EXPECT_EQ(Count(text, "ReadInt32 error"), 0u) << text;
    } else {
      // Messages differ from the previous written one, so none is suppressed.
      EXPECT_EQ(Count(text, std::string("[Diag] ReadInt32 error - ") + c.error + "\n"), 1u) << text;
    }
  }
}

TEST(ByteOrderReaders, ReadInt64) {
  // The same short-read rule at eight bytes: seven bytes read as 0 and are all consumed, while a
  // ninth byte after a full value stays unread.
  struct Case {
    std::string input;
    std::int64_t expected;
    std::size_t left;
  } cases[] = {
      {"01 02 03 04 05 06 07 08", 0x0102030405060708LL, 0},
      {"FF FF FF FF FF FF FF FF 00", -1, 1},
      {"01 02 03 04 05 06 07", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto bytes = HexBytes(c.input);
    ByteOrder::Reader reader(bytes);
    EXPECT_EQ(ByteOrder::ReadInt64(reader), c.expected);
    EXPECT_EQ(reader.Remaining(), c.left);
  }
}

TEST(ByteOrderReaders, ReadTinyString) {
  // The length byte counts the bytes that follow. If fewer follow, the result is empty and
  // everything is consumed, so "01" alone also reads as empty.
  struct Case {
    std::string input;
    std::string expected;
    std::size_t left;
  } cases[] = {
      {"", "", 0},         {"00", "", 0}, {"03 61 62 63", "abc", 0}, {"03 61 62 63 64", "abc", 1},
      {"03 61 62", "", 0},  // cut short: the length byte and the rest are consumed
      {"01", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto bytes = HexBytes(c.input);
    ByteOrder::Reader reader(bytes);
    EXPECT_EQ(ByteOrder::ReadTinyString(reader), c.expected);
    EXPECT_EQ(reader.Remaining(), c.left);
  }
}

// The reader takes the length byte as unsigned, so lengths from 128 to 255 are read whole,
// although the writer caps what it emits at 127.
TEST(ByteOrderReaders, ReadTinyStringTakesLengthsAbove127) {
  for (std::size_t n : {128u, 130u, 255u}) {
    SCOPED_TRACE(n);
    std::string text = Text(n);
    ByteBuffer bytes = {static_cast<std::uint8_t>(n)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    ByteOrder::Reader reader(bytes);
    EXPECT_EQ(ByteOrder::ReadTinyString(reader), text);
    EXPECT_TRUE(reader.Empty());
  }
}

TEST(ByteOrderRoundTrip, IntegersAtZeroAndTheLimits) {
  for (std::int32_t v : {0, 1, -1, 2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(v);
    ByteBuffer out;
    ByteOrder::WriteInt32(out, v);
    ByteOrder::Reader reader(out);
    EXPECT_EQ(ByteOrder::ReadInt32(reader), v);
  }
  for (std::int64_t v : {std::int64_t{0}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(v);
    ByteBuffer out;
    ByteOrder::WriteInt64(out, v);
    ByteOrder::Reader reader(out);
    EXPECT_EQ(ByteOrder::ReadInt64(reader), v);
  }
  // A text of 128 letters comes back as its first 127, the writer's cap, and the reader ends empty
  // in every case.
  for (std::size_t n : {0u, 1u, 127u, 128u}) {
    SCOPED_TRACE(n);
    std::string text = Text(n);
    ByteBuffer out;
    ByteOrder::WriteTinyString(out, text);
    ByteOrder::Reader reader(out);
    EXPECT_EQ(ByteOrder::ReadTinyString(reader), text.substr(0, 127));
    EXPECT_TRUE(reader.Empty());
  }
}

// Each proper prefix of an encoded value, from 0 bytes to one short of the full size, must read as
// 0 or an empty text and consume the whole prefix.
TEST(ByteOrderReaders, EveryTruncatedPrefixGivesZeroOrEmpty) {
  ByteBuffer full;
  ByteOrder::WriteInt64(full, -5);
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    // first(n) views only the first n bytes of full, so the reader cannot see the rest.
    ByteOrder::Reader reader(std::span<const std::uint8_t>(full).first(n));
    EXPECT_EQ(ByteOrder::ReadInt64(reader), 0);
    EXPECT_TRUE(reader.Empty());
  }
  full.clear();
  ByteOrder::WriteTinyString(full, "hello");
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    ByteOrder::Reader reader(std::span<const std::uint8_t>(full).first(n));
    EXPECT_EQ(ByteOrder::ReadTinyString(reader), "");
    EXPECT_TRUE(reader.Empty());
  }
}

}  // namespace
