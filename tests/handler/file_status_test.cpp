/*
 * Checks WriteFileStatus and AgentNowStatFiles, which walk an application directory and answer a
 * table of key, time, name, mode, size and clazz columns, starting at a requested row. The fixture
 * builds five files whose mtimes are one second apart. List sends a start INT in a request map and
 * parses the answer with ReadTable. FileKey and Fnv1a32 are checked directly, followed by the
 * rows, their cells, bounds on the walk and refused requests.
 */
#include "handler/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppConfig/app_config.h"
#include "fakes/temp_dir.h"
#include "handler/info_test_support.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using infotest::MapOf;
using infotest::ReadTable;
using infotest::RecordingMaster;
using infotest::Request;
using infotest::Table;
using ProtocolExtension::INT;
using ProtocolExtension::LONG;
using ProtocolExtension::TMAP;

// Sets both access and modification time. AT_SYMLINK_NOFOLLOW changes a link itself, not its
// target. A failing ASSERT in a void helper only returns from the helper.
void SetMtime(const std::string& path, time_t seconds, long nanos = 0) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Fnv1a32, KnownValues) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

// The time's low 32 bits go above the hash; its upper bits fall off and bit
// 63 may make the key negative.
TEST(FileKey, TimeAboveHash) {
  struct Case {
    std::int64_t millis;
    std::uint64_t key;
  };
  // Take 1700000000123: its low 32 bits are 0xCFE5687B, which sit above the hash of "a", and the
  // higher bits are dropped. The value 0x80000000 sets bit 63, so the signed key is negative, as
  // the last check shows.
  const Case cases[] = {
      {0, 0xe40c292cu},
      {1, 0x00000001e40c292cu},
      {(std::int64_t{1} << 32) + 5, 0x00000005e40c292cu},
      {0x80000000, 0x80000000e40c292cu},
      {1700000000123, 0xCFE5687BE40C292Cu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(static_cast<std::uint64_t>(FileKey("a", c.millis)), c.key);
  }
  EXPECT_LT(FileKey("a", 0x80000000), 0);
}

class FileStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = (root_.path() / "app").string();
    fs::create_directories(fs::path(app_) / "b" / "d");
    const std::pair<const char*, const char*> files[] = {
        {"a.txt", "abc"}, {"b/c.txt", "cc"}, {"b/d/e.txt", "e"}, {"f.txt", ""}, {"g.txt", "g"}};
    // Each file gets the next whole second plus 123 ms. So e.txt, the third file, has
    // 1700000002123 ms.
    time_t t = 1700000000;
    for (const auto& [name, bytes] : files) {
      root_.Write(std::string("app/") + name, bytes);
      SetMtime(app_ + "/" + name, t++, 123000000);
    }
  }

  // Gives an empty optional when the answer cannot be read as a table.
  std::optional<Table> List(std::int32_t start, const WalkLimits& limits = {}) {
    TMAP body = MapOf("start", std::make_unique<INT>(start));
    auto request = Request(&body);
    common::ByteBuffer result;
    WriteFileStatus(result, request, app_, limits);
    return ReadTable(result);
  }
  static std::vector<std::string> Names(const Table& table) {
    std::vector<std::string> names;
    // Column 2 holds the path relative to the application directory.
    for (std::size_t r = 0; r < table.rows.size(); ++r) names.push_back(table.TextAt(r, 2));
    return names;
  }

  fakes::TempDir root_;
  std::string app_;
};

TEST_F(FileStatusTest, RowsFromTheStartOffsetInWalkOrder) {
  struct Case {
    std::int32_t start;
    std::vector<std::string> names;
    std::int32_t startProperty;
  };
  // Walk order puts b's contents after a.txt and before f.txt. A start at or past the five rows
  // gives no rows. The expected start property is 0 for in-range starts and for 5, 2 for 7, and -1
  // for -1, which lists every row.
  const Case cases[] = {
      {0, {"a.txt", "b/c.txt", "b/d/e.txt", "f.txt", "g.txt"}, 0},
      {2, {"b/d/e.txt", "f.txt", "g.txt"}, 0},
      {5, {}, 0},
      {7, {}, 2},
      {-1, {"a.txt", "b/c.txt", "b/d/e.txt", "f.txt", "g.txt"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto table = List(c.start);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->head,
              (std::vector<std::string>{"key", "time", "name", "mode", "size", "clazz"}));
    EXPECT_EQ(Names(*table), c.names);
    EXPECT_EQ(table->Property("total"), static_cast<std::int32_t>(c.names.size()));
    EXPECT_EQ(table->Property("start"), c.startProperty);
  }
}

TEST_F(FileStatusTest, RowCells) {
  // Start 1 skips a.txt, so row 1 is b/d/e.txt and row 2 is f.txt.
  auto table = List(1);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows.size(), 4u);
  // b/d/e.txt: the key hashes the base name only.
  const std::int64_t time = 1700000002123;
  EXPECT_EQ(table->LongAt(1, 0), FileKey("e.txt", time));
  EXPECT_EQ(table->LongAt(1, 1), time);
  EXPECT_EQ(table->TextAt(1, 2), "b/d/e.txt");
  EXPECT_EQ(table->TextAt(1, 3), "WR");
  EXPECT_EQ(table->IntAt(1, 4), 1);
  EXPECT_EQ(table->TextAt(1, 5), "Native");
  EXPECT_NE(infotest::As<ProtocolExtension::TINY_STRING>(table->rows[1][3].get()), nullptr);
  EXPECT_NE(infotest::As<ProtocolExtension::STRING>(table->rows[1][5].get()), nullptr);
  // f.txt is empty: its size cell is the null byte.
  EXPECT_EQ(table->TextAt(2, 2), "f.txt");
  EXPECT_EQ(table->rows[2][4], nullptr);
}

TEST_F(FileStatusTest, SameBaseNameAndTimeGiveTheSameKey) {
  // b/a.txt gets a.txt's exact mtime, so only the directory differs. It sorts ahead of b/c.txt and
  // lands in row 1.
  root_.Write("app/b/a.txt", "other");
  SetMtime(app_ + "/b/a.txt", 1700000000, 123000000);
  auto table = List(0);
  ASSERT_TRUE(table);
  ASSERT_EQ(Names(*table)[1], "b/a.txt");
  EXPECT_EQ(table->LongAt(0, 0), table->LongAt(1, 0));
}

TEST_F(FileStatusTest, SizeIsNarrowedToItsLow32Bits) {
  {
    platform::UniqueFd fd(::open((app_ + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    // 5 << 30 is 5368709120 bytes, and its low 32 bits are 1 << 30, or 1073741824, the expected
    // size. The fd closes when the block ends, before listing.
    if (::ftruncate(fd.get(), std::int64_t{5} << 30) != 0) GTEST_SKIP() << "no sparse files here";
  }
  auto table = List(0);
  ASSERT_TRUE(table);
  // huge.bin sorts after g.txt, so it is row 5.
  ASSERT_EQ(Names(*table)[5], "huge.bin");
  EXPECT_EQ(table->IntAt(5, 4), 1073741824);
}

// Links and FIFOs are entries of their own; a link to a directory outside is
// not entered.
TEST_F(FileStatusTest, LinksAreListedNotFollowed) {
  fakes::TempDir outside;
  outside.Write("secret.txt", "s");
  // The link lies inside app but points outside, so secret.txt must not show up.
  fs::create_directory_symlink(outside.path(), fs::path(app_) / "link");
  ASSERT_EQ(::mkfifo((app_ + "/pipe").c_str(), 0600), 0);
  auto table = List(0);
  ASSERT_TRUE(table);
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"a.txt", "b/c.txt", "b/d/e.txt", "f.txt",
                                                     "g.txt", "link", "pipe"}));
}

TEST_F(FileStatusTest, WalkIsBounded) {
  WalkLimits limits;
  limits.maxEntries = 4;  // the root's four entries; "b" holds one too many
  auto table = List(0, limits);
  ASSERT_TRUE(table);
  // The walk stops once counting b's entries passes four, so only a.txt, found before that point,
  // is kept.
  EXPECT_EQ(Names(*table), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(table->Property("total"), 1);
}

TEST_F(FileStatusTest, MissingDirectoryGivesNoRowsAndTheRequestedStart) {
  app_ = root_.File("missing");
  auto table = List(4);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->rows.empty());
  EXPECT_EQ(table->Property("total"), 0);
  EXPECT_EQ(table->Property("start"), 4);
}

TEST_F(FileStatusTest, NoApplicationDirectoryOrMalformedRequestAnswersEmpty) {
  TMAP asLong = MapOf("start", std::make_unique<LONG>(1));
  TMAP good = MapOf("start", std::make_unique<INT>(1));
  struct Case {
    const char* label;
    const TMAP* body;
    std::string appDir;
  };
  // In each case WriteFileStatus writes nothing at all, not even an empty table.
  const Case cases[] = {
      {"start as LONG", &asLong, app_},
      {"no body", nullptr, app_},
      {"no application directory", &good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = Request(c.body);
    common::ByteBuffer result;
    WriteFileStatus(result, request, c.appDir);
    EXPECT_TRUE(result.empty());
  }
}

TEST_F(FileStatusTest, HandlerListsTheApplicationDirectory) {
  // AgentNowStatFiles reads the directory from AppConfig. It is cleared right after the call,
  // which EXPECT never skips, so later tests see no directory. Start 3 skips the first three rows.
  AppConfig::SetCurrentDirectory(app_);
  TMAP body = MapOf("start", std::make_unique<INT>(3));
  auto request = Request(&body);
  RecordingMaster master;
  common::ByteBuffer result;
  EXPECT_EQ(AgentNowStatFiles(result, request, master), Answer::Reply);
  AppConfig::SetCurrentDirectory("");
  auto table = ReadTable(result);
  ASSERT_TRUE(table);
  EXPECT_EQ(Names(*table), (std::vector<std::string>{"f.txt", "g.txt"}));
}

}  // namespace
}  // namespace handler
