/*
 * Tests the INI file loader, the typed mapping of a section onto a struct, lookups, edits, saving
 * and concurrent use. Loading splits raw bytes into lines on CR, LF or a mixed pair, trims spaces,
 * turns bad UTF-8 into U+FFFD, and adds a SERVER section when no bare header line exists. Edits
 * change only the lines they touch, so Save writes everything else back byte for byte. Failures
 * come back as results that carry a message instead of as exceptions. WithServer builds expected
 * line lists and LoadBytes loads bytes through a temp file.
 */
#include "common/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "fakes/temp_dir.h"

namespace common {
namespace {

using Lines = std::vector<std::string>;

// Adds the blank line, header and blank line that loading appends when the bytes hold no exact
// "[SERVER]" line.
Lines WithServer(Lines lines) {
  lines.insert(lines.end(), {"", "[SERVER]", ""});
  return lines;
}

// Every call writes the same test.ini, so each case overwrites the last; a failed load records a
// test failure and returns null, which is why callers assert on the pointer first.
std::shared_ptr<IniFile> LoadBytes(const fakes::TempDir& dir, std::string_view bytes) {
  auto r = LoadINIFile(dir.Write("test.ini", bytes));
  EXPECT_TRUE(r.ok()) << r.message();
  return r.value_or(nullptr);
}

TEST(IniFileLoad, LineEndsBlanksAndBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  // A single CR or LF, or CR and LF in either order, ends one line, while a repeated CR or
  // repeated LF ends two; ended lines lose spaces on both sides, an unended last line keeps its
  // leading spaces, and tabs are never trimmed.
  const Case cases[] = {
      {"lf", "a\nb\n", WithServer({"a", "b"})},
      {"cr only", "a\rb\r", WithServer({"a", "b"})},
      {"cr lf", "a\r\nb\r\n", WithServer({"a", "b"})},
      {"lf cr", "a\n\rb\n\r", WithServer({"a", "b"})},
      {"cr cr is two ends", "a\r\rb", WithServer({"a", "", "b"})},
      {"lf lf is two ends", "a\n\nb", WithServer({"a", "", "b"})},
      {"cr lf cr lf", "a\r\n\r\nb", WithServer({"a", "", "b"})},
      {"last line without end keeps leading blanks", "x\n  last  ", WithServer({"x", "  last"})},
      {"ended lines are trimmed", "  x = 1  \n", WithServer({"x = 1"})},
      {"tab is not a blank", "\tkey\t\n", WithServer({"\tkey\t"})},
      {"empty file", "", WithServer({})},
      {"server header present", "[SERVER]\n", {"[SERVER]"}},
      {"server header with comment does not count", "[SERVER] # c\n", WithServer({"[SERVER] # c"})},
      {"byte-order mark stays in the first line", "\xEF\xBB\xBF[SERVER]\n",
       WithServer({"\xEF\xBB\xBF[SERVER]"})},
      {"invalid byte becomes U+FFFD",
       "a\xFF"
       "b\n",
       WithServer({"a\xEF\xBF\xBD"
                   "b"})},
      {"truncated sequence at end", "a\xE2\x82", WithServer({"a\xEF\xBF\xBD\xEF\xBF\xBD"})},
      {"surrogate is invalid", "\xED\xA0\x80",
       WithServer({"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"})},
      {"overlong is invalid", "\xC0\xAF", WithServer({"\xEF\xBF\xBD\xEF\xBF\xBD"})},
      {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       WithServer({"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"})},
      {"nul bytes kept", std::string("a\0b\n", 4), WithServer({std::string("a\0b", 3)})},
  };
  // Each byte that cannot start or continue a valid sequence becomes one U+FFFD, so the three-byte
  // surrogate yields three replacements and the overlong pair yields two.
  fakes::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = LoadBytes(dir, c.bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Lines(), c.lines);
  }
}

// Opening a fifo that has no writer would block, so that case checks that the load reports failure
// instead of waiting.
TEST(IniFileLoad, FailuresAreReturnedNotThrown) {
  fakes::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
  };
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir.Write("big.ini", "");
  // Extending the empty file to one byte past kMaxIniFileBytes trips the size limit without the
  // test writing that much data.
  std::filesystem::resize_file(big, kMaxIniFileBytes + 1);
  const Case cases[] = {
      {"missing", dir.File("missing.ini")},
      {"directory", dir.path().string()},
      {"fifo without writer", fifo},
      {"device", "/dev/zero"},
      {"too large", big},
      {"empty path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadINIFile(c.path);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.message().empty());
  }
}

// 4 << 20 makes a value of 4 MiB; loading and then saving must give back the identical bytes.
TEST(IniFileLoad, HugeLineLoadsAndSavesBack) {
  fakes::TempDir dir;
  std::string line = "k = " + std::string(4 << 20, 'v');
  std::string bytes = "[SERVER]\n" + line + "\n";
  auto file = LoadBytes(dir, bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetValue("SERVER", "k")->size(), std::size_t{4 << 20});
  file->Save();
  EXPECT_EQ(fakes::TempDir::Read(file->filePath()), bytes);
}

// Every number defaults to 7 and the text and list have known defaults, so a rejected value shows
// up as the unchanged default.
struct Record {
  bool flag = true;
  std::int16_t i16 = 7;
  std::int32_t i32 = 7;
  std::int64_t i64 = 7;
  std::uint16_t u16 = 7;
  std::uint32_t u32 = 7;
  std::uint64_t u64 = 7;
  std::string text = "default";
  std::vector<std::string> list = {"d1", "d2"};
};

// Pairs each key name with a member pointer; MapTo picks the conversion from the member's type.
constexpr IniField<Record> kRecordFields[] = {
    {"flag", &Record::flag}, {"i16", &Record::i16},   {"i32", &Record::i32},
    {"i64", &Record::i64},   {"u16", &Record::u16},   {"u32", &Record::u32},
    {"u64", &Record::u64},   {"text", &Record::text}, {"list", &Record::list},
};

// Maps only section T; if loading fails the record keeps every default.
Record MapSection(const fakes::TempDir& dir, const std::string& body) {
  Record r;
  auto file = LoadBytes(dir, body);
  if (file) file->MapTo<Record>("T", r, kRecordFields);
  return r;
}

TEST(IniFileMapTo, ConvertsByFieldTypeAndKeepsDefaultOnBadValue) {
  struct Case {
    std::string line;
    std::string field;   // which member the expectation is about
    std::string expect;  // the member's value in text form after mapping
  };
  // Signed types take an optional leading plus, unsigned types reject any sign, and hex,
  // exponents, trailing tabs and out-of-range values leave the default; false comes only from f,
  // 0, FALSE and False, while other words keep true; text stops at # or ;, a second = rejects the
  // line, and keys match only in exact case with a blank before the =.
  const Case cases[] = {
      {"u16 = 65535", "u16", "65535"},
      {"u16 = 65536", "u16", "7"},
      {"u16 = -1", "u16", "7"},
      {"u16 = +1", "u16", "7"},
      {"u16 = ", "u16", "7"},
      {"u16 = 0x10", "u16", "7"},
      {"i16 = -32768", "i16", "-32768"},
      {"i16 = 32767", "i16", "32767"},
      {"i16 = 32768", "i16", "7"},
      {"i16 = +5", "i16", "5"},
      {"i16 = +-5", "i16", "7"},
      {"i16 = 5\t", "i16", "7"},
      {"i16 = 1e3", "i16", "7"},
      {"i16 = abc", "i16", "7"},
      {"i32 = -2147483648", "i32", "-2147483648"},
      {"i32 = 2147483648", "i32", "7"},
      {"i64 = 9223372036854775807", "i64", "9223372036854775807"},
      {"i64 = 9223372036854775808", "i64", "7"},
      {"u32 = 4294967295", "u32", "4294967295"},
      {"u32 = 4294967296", "u32", "7"},
      {"u64 = 18446744073709551615", "u64", "18446744073709551615"},
      {"u64 = 18446744073709551616", "u64", "7"},
      {"flag = f", "flag", "0"},
      {"flag = FALSE", "flag", "0"},
      {"flag = False", "flag", "0"},
      {"flag = 0", "flag", "0"},
      {"flag = no", "flag", "1"},
      {"flag = fAlSe", "flag", "1"},
      {"text = a # c", "text", "a"},
      {"text = a ; c", "text", "a"},
      {"text = a = b", "text", "default"},
      {"text =", "text", ""},
      {"text = two  words ", "text", "two  words"},
      {"text\t= v", "text", "default"},
      {"TEXT = v", "text", "default"},
      {"= v", "text", "default"},
  };
  fakes::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Record r = MapSection(dir, "[T]\n" + c.line + "\n");
    std::string got;
    // Only the member named by the case is read; to_string prints the int16 fields as numbers.
    if (c.field == "u16") got = std::to_string(r.u16);
    if (c.field == "i16") got = std::to_string(r.i16);
    if (c.field == "i32") got = std::to_string(r.i32);
    if (c.field == "i64") got = std::to_string(r.i64);
    if (c.field == "u32") got = std::to_string(r.u32);
    if (c.field == "u64") got = std::to_string(r.u64);
    if (c.field == "flag") got = r.flag ? "1" : "0";
    if (c.field == "text") got = r.text;
    EXPECT_EQ(got, c.expect);
  }
}

// Each message quotes the rejected text and names which check failed: sign, digits, range or truth
// word.
TEST(IniFileParse, FailuresSayWhy) {
  EXPECT_EQ(ParseIniInt<std::int16_t>("32768").message(), "'32768' is not in range");
  EXPECT_EQ(ParseIniInt<std::int16_t>("+-5").message(), "'+-5' is not an integer");
  EXPECT_EQ(ParseIniInt<std::uint16_t>("-1").message(), "'-1' is not an unsigned integer");
  EXPECT_EQ(ParseIniInt<std::uint64_t>("18446744073709551616").message(),
            "'18446744073709551616' is not in range");
  EXPECT_EQ(ParseIniBool("no").message(), "'no' is not a truth word");
  EXPECT_EQ(ParseIniInt<std::int32_t>("+12").value_or(0), 12);
  EXPECT_FALSE(ParseIniBool("False").value_or(true));
}

// Keys above the first header belong to no section, "[ T ]" and "[t]" are different sections, yet
// a T header followed by a comment still counts; each list line appends to the defaults, giving
// d1, d2, a, a, and a repeated scalar takes its last value, 2.
TEST(IniFileMapTo, SectionsListsAndRepeats) {
  fakes::TempDir dir;
  Record r = MapSection(dir,
                        "text = above the first header\n"
                        "[T]\n"
                        "list = a\n"
                        "i32 = 1\n"
                        "[OTHER]\n"
                        "list = other\n"
                        "text = other\n"
                        "[ T ]\n"
                        "text = blanks in header\n"
                        "[t]\n"
                        "text = lower case header\n"
                        "[T] ; the same section again\n"
                        "list = a\n"
                        "i32 = 2\n");
  EXPECT_EQ(r.list, (Lines{"d1", "d2", "a", "a"}));
  EXPECT_EQ(r.i32, 2);
  EXPECT_EQ(r.text, "default");
}

// Values from every [T] block are gathered, sorted byte-wise so "B" comes before "a", and joined
// with newlines; a missing key or section yields "not found" with the key's name.
TEST(IniFileGetValue, SortsAndJoinsEveryValue) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[T]\nk = b\nk = a\nempty =\n[U]\nk = c\n[T]\nk = B\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetValue("T", "k").value_or("?"), "B\na\nb");
  EXPECT_EQ(file->GetValue("T", "empty").value_or("?"), "");
  EXPECT_EQ(file->GetValue("T", "missing").message(), "not found 'missing'");
  EXPECT_EQ(file->GetValue("NONE", "k").message(), "not found 'k'");
}

// Every line keyed k in T goes, with or without blanks around = and with a trailing comment, but
// the commented-out line and the k under SERVER stay; absent keys or sections change nothing.
TEST(IniFileEdit, DeleteKeyTouchesOnlyThatSection) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[T]\n# k = comment\nk = 1\nother = 2\nk=3 ; c\n[SERVER]\nk = 4\n");
  ASSERT_TRUE(file);
  file->DeleteKey("T", "k");
  EXPECT_EQ(file->Lines(), (Lines{"[T]", "# k = comment", "other = 2", "[SERVER]", "k = 4"}));
  file->DeleteKey("T", "absent");
  file->DeleteKey("ABSENT", "k");
  EXPECT_EQ(file->Lines(), (Lines{"[T]", "# k = comment", "other = 2", "[SERVER]", "k = 4"}));
}

// The position is where the section's last block ends: the next header or the end of the list, so
// [TALVOREN] gives 3, the index of [SERVER], and [SERVER] gives 4, the line count.
TEST(IniFileEdit, InsertPositionIsAfterLastOccurrence) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[TALVOREN]\na = 1\n\n[SERVER]\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->findInsertablePositionInSection("TALVOREN"), 3);
  EXPECT_EQ(file->findInsertablePositionInSection("SERVER"), 4);
  EXPECT_EQ(file->findInsertablePositionInSection("NONE"), -1);

  auto twice = LoadBytes(dir, "[A]\nx = 1\n[SERVER]\ns = 1\n[A]\ny = 2\n# tail\n[B]\n");
  ASSERT_TRUE(twice);
  // The key and value are trimmed and the new line goes after "# tail" in the second [A] block; a
  // section that does not exist gets no line.
  twice->SetValue("A", " k ", " v ");
  twice->SetValue("NONE", "k", "v");
  EXPECT_EQ(twice->Lines(),
            (Lines{"[A]", "x = 1", "[SERVER]", "s = 1", "[A]", "y = 2", "# tail", "k = v", "[B]"}));
}

// Booleans are written as true or false, integers in decimal, and a list as one line per item; an
// empty list adds no line, so its lookup fails.
TEST(IniFileEdit, NewKeyWritesTypedValues) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[SERVER]\n");
  ASSERT_TRUE(file);
  file->NewKey("SERVER", "b", true);
  file->NewKey("SERVER", "c", false);
  file->NewKey("SERVER", "s", std::int16_t{-32768});
  file->NewKey("SERVER", "i", std::int32_t{2147483647});
  file->NewKey("SERVER", "l", std::int64_t{-9});
  file->NewKey("SERVER", "t", "text");
  file->NewKey("SERVER", "list", Lines{"x", "y"});
  file->NewKey("SERVER", "none", Lines{});
  EXPECT_EQ(file->Lines(), (Lines{"[SERVER]", "b = true", "c = false", "s = -32768",
                                  "i = 2147483647", "l = -9", "t = text", "list = x", "list = y"}));
  EXPECT_FALSE(file->GetValue("SERVER", "none").ok());
}

// An unchanged save reproduces comments, spacing and blank lines exactly; 21 is the length of
// "auto_assigned_id = 7\n", and the re-added key lands after the trailing blank line because the
// SERVER block runs to the end.
TEST(IniFileSave, EditingOneKeyRewritesOnlyItsLines) {
  const std::string original =
      "# operator's notes; keep them\n"
      "[TALVOREN]\n"
      "server_address = 127.0.0.1\n"
      "\n"
      "; a comment line\n"
      "server_port=5000   # odd spacing stays\n"
      "[SERVER]\n"
      "auto_assigned_id = 7\n"
      "ignore_url = /b\n"
      "\n";
  fakes::TempDir dir;
  auto file = LoadBytes(dir, original);
  ASSERT_TRUE(file);
  file->Save();
  EXPECT_EQ(fakes::TempDir::Read(file->filePath()), original);

  file->DeleteKey("SERVER", "auto_assigned_id");
  file->NewKey("SERVER", "auto_assigned_id", std::int16_t{12});
  file->Save();
  std::string expected = original;
  expected.replace(expected.find("auto_assigned_id = 7\n"), 21, "");
  expected += "auto_assigned_id = 12\n";
  EXPECT_EQ(fakes::TempDir::Read(file->filePath()), expected);
}

// The unended last line gains its line break, and the appended SERVER lines are each written with
// one.
TEST(IniFileSave, FileWithoutServerSectionGainsIt) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[TALVOREN]\na = 1");
  ASSERT_TRUE(file);
  file->Save();
  EXPECT_EQ(fakes::TempDir::Read(file->filePath()), "[TALVOREN]\na = 1\n\n[SERVER]\n\n");
}

// Writing into a directory that does not exist is reported in the process log with the path, and
// the lines held in memory are left as they were.
TEST(IniFileSave, OpenFailureIsLoggedAndLinesStay) {
  fakes::TempDir dir;
  std::string log_path = dir.File("process.log");
  ASSERT_TRUE(OpenProcessLogFile(log_path).ok());
  IniFile file(dir.File("no/such/dir/x.ini"), {"[SERVER]", "k = v"});
  file.Save();
  CloseProcessLogFile();
  std::string log = fakes::TempDir::Read(log_path);
  EXPECT_NE(log.find("[Diag] failed to write ini file: "), std::string::npos) << log;
  EXPECT_NE(log.find("no/such/dir/x.ini"), std::string::npos) << log;
  EXPECT_EQ(file.Lines(), (Lines{"[SERVER]", "k = v"}));
}

// Four threads each add 200 values under their own key while saving every 50 and reading; each key
// must end with 200 values, which is 199 newlines, and the file with two headers plus 800 lines.
TEST(IniFileConcurrency, ParallelEditsLoseNothing) {
  fakes::TempDir dir;
  auto file = LoadBytes(dir, "[A]\n[SERVER]\n");
  ASSERT_TRUE(file);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        file->NewKey("A", "k" + std::to_string(t), std::int32_t{i});
        if (i % 50 == 0) file->Save();
        (void)file->GetValue("A", "k0");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    auto v = file->GetValue("A", "k" + std::to_string(t));
    ASSERT_TRUE(v.ok()) << v.message();
    EXPECT_EQ(std::count(v->begin(), v->end(), '\n'), kPerThread - 1);
  }
  EXPECT_EQ(file->Lines().size(), std::size_t{2 + kThreads * kPerThread});
}

}  // namespace
}  // namespace common
