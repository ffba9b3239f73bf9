/*
 * Checks the handler's file helpers against planted links, FIFOs, directories and traversal names.
 * They cover name checks, log escaping, opening, removing and creating at a directory descriptor,
 * answering a file's tail or a byte range, walking a tree and listing a directory. SafeFilesTest
 * gives each test a temporary directory to serve and a second one beside it, whose files must
 * never be read, changed or removed. The served directory is opened once and its descriptor, not a
 * path, goes to every helper. WalkTest builds a small fixed tree with a link out and records each
 * visited entry as directory and name.
 */
#include "handler/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/enums.h"
#include "fakes/temp_dir.h"

namespace handler {
namespace {

namespace fs = std::filesystem;

// A clock whose monotonic time moves one second at every reading.
class SteppingClock final : public platform::Clock {
 public:
  // Wall time is fixed at the clock's epoch; only monotonic time matters to these tests.
  std::chrono::system_clock::time_point WallNow() const override { return {}; }
  // Each reading returns one second more than the last, starting at one second, so elapsed time
  // grows by exactly 1000 ms per reading however fast the walk really runs.
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++reads_));
  }

 private:
  // Mutable so the const reading can count; atomic so concurrent readings still each get a
  // distinct second.
  mutable std::atomic<int> reads_{0};
};

TEST(IsPlainFileName, RefusesEverythingButOneElement) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Dots are allowed anywhere except as the whole name; an empty name, any slash, and a NUL, LF or
  // CR byte are refused.
  const Case cases[] = {
      {"agent_20240101.log", true},
      {".hidden", true},
      {"...", true},
      {"a..b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"/etc/passwd", false},
      {"a/b", false},
      {"dir/", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "name " << c.name);
    EXPECT_EQ(IsPlainFileName(c.name), c.plain);
  }
}

TEST(ForLog, ControlBytesCannotStartALogLine) {
  // Every control byte, ESC and DEL included, becomes one question mark, so no newline or terminal
  // sequence survives; the printable rest of an escape sequence stays as text, and the bytes of a
  // UTF-8 character pass unchanged.
  EXPECT_EQ(ForLog("a\nb\r\x1b[0m\x7f"), "a?b??[0m?");
  EXPECT_EQ(ForLog("plain text é"), "plain text é");
}

class SafeFilesTest : public ::testing::Test {
 protected:
  // Opens the served directory on the first call and keeps the descriptor for the rest of the
  // test; if opening fails the test is marked failed and dirFd_ stays empty.
  int DirFd() {
    if (!dirFd_) {
      auto fd = OpenDirectory(dir_.path().string());
      EXPECT_TRUE(fd.ok()) << fd.message();
      if (fd.ok()) dirFd_ = std::move(*fd);
    }
    return dirFd_.get();
  }

  fakes::TempDir dir_;
  // A second directory whose files stand for everything outside the served one.
  fakes::TempDir outside_;
  platform::UniqueFd dirFd_;
};

// Only a regular file named plainly inside the directory opens; a link, a
// FIFO (without blocking), a directory or a traversal name does not.
TEST_F(SafeFilesTest, OpensOnlyRegularFilesInsideTheDirectory) {
  dir_.Write("plain.log", "abc");
  std::string secret = outside_.Write("secret", "outside");
  fs::create_symlink(secret, dir_.path() / "link.log");
  ASSERT_EQ(::mkfifo(dir_.File("fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "sub.log");

  struct Case {
    std::string name;
    bool opens;
  };
  const Case cases[] = {
      {"plain.log", true}, {"link.log", false},  {"fifo.log", false}, {"sub.log", false},
      {"missing", false},  {"../secret", false}, {secret, false},     {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenRegularFileAt(DirFd(), c.name).ok(), c.opens);
  }
}

TEST_F(SafeFilesTest, RemoveTakesTheLinkNotItsTarget) {
  std::string target = outside_.Write("target", "keep me");
  fs::create_symlink(target, dir_.path() / "module.py");
  dir_.Write("own.py", "mine");

  // Removing the link unlinks the link itself; a missing name counts as success, while a traversal
  // name fails.
  EXPECT_TRUE(RemoveOwnFileAt(DirFd(), "module.py").ok());
  EXPECT_TRUE(RemoveOwnFileAt(DirFd(), "own.py").ok());
  EXPECT_TRUE(RemoveOwnFileAt(DirFd(), "missing").ok());
  EXPECT_FALSE(RemoveOwnFileAt(DirFd(), "../target").ok());

  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "module.py")));
  EXPECT_FALSE(fs::exists(dir_.path() / "own.py"));
  EXPECT_EQ(fakes::TempDir::Read(target), "keep me");
}

// Only the master's own regular file or link goes: what another program (or
// user) keeps under the name stays, and the failure says why.
TEST_F(SafeFilesTest, RemoveLeavesWhatIsNotTheMastersOwn) {
  fs::create_directory(dir_.path() / "empty");
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string reason;
  };
  std::vector<Case> cases = {{"empty", "remove empty: not a regular file or a symbolic link"},
                             {"fifo", "remove fifo: not a regular file or a symbolic link"}};
  // Giving files to another uid needs root, so those two cases are only added when running as
  // root.
  if (::geteuid() == 0) {
    dir_.Write("theirs", "x");
    ASSERT_EQ(::chown(dir_.File("theirs").c_str(), 65534, 65534), 0);
    fs::create_symlink("/etc/hostname", dir_.path() / "their-link");
    ASSERT_EQ(::lchown(dir_.File("their-link").c_str(), 65534, 65534), 0);
    cases.push_back({"theirs", "remove theirs: owned by user 65534"});
    cases.push_back({"their-link", "remove their-link: owned by user 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Status removed = RemoveOwnFileAt(DirFd(), c.name);
    EXPECT_FALSE(removed.ok());
    EXPECT_EQ(removed.message(), c.reason);
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_.path() / c.name)));
  }
}

// A dangling link planted at the target makes creation fail instead of
// creating the file it points to.
TEST_F(SafeFilesTest, CreateNeverGoesThroughALink) {
  std::string target = outside_.File("created-through-link");
  fs::create_symlink(target, dir_.path() / "module.py");

  // Exclusive creation fails on the existing dangling link instead of creating the file it points
  // to.
  EXPECT_FALSE(CreateExclusiveAt(DirFd(), "module.py", 0644).ok());
  EXPECT_FALSE(fs::exists(target));

  auto fd = CreateExclusiveAt(DirFd(), "fresh.py", 0644);
  ASSERT_TRUE(fd.ok()) << fd.message();
  const std::uint8_t bytes[] = {'h', 'i'};
  EXPECT_TRUE(WriteAll(fd->get(), bytes).ok());
  EXPECT_EQ(fakes::TempDir::Read(dir_.File("fresh.py")), "hi");
}

TEST_F(SafeFilesTest, TailIsTheLastBytesOfALongFile) {
  // Sparse: 15 MiB with a marker where the last 10 MiB begin.
  const std::int64_t size = 15 * 1024 * 1024;
  // For the big file the tail starts at size minus kMaxFileAnswerBytes, so its payload must begin
  // with MARK; a file shorter than the bound is answered whole.
  const std::int64_t from = size - kMaxFileAnswerBytes;
  {
    platform::UniqueFd fd(::open(dir_.File("big.log").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    ASSERT_EQ(::pwrite(fd.get(), "MARK", 4, from), 4);
    ASSERT_EQ(::pwrite(fd.get(), "END", 3, size - 3), 3);
  }
  dir_.Write("small.log", "xyz");

  struct Case {
    std::string name;
    std::string head;  // the first bytes of the answer's payload
    std::int64_t length;
  };
  const Case cases[] = {{"big.log", "MARK", kMaxFileAnswerBytes}, {"small.log", "xyz", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = OpenRegularFileAt(DirFd(), c.name);
    ASSERT_TRUE(fd.ok());
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    common::ByteBuffer out;
    WriteFileTail(out, fd->get(), st);
    // The answer is a one-byte type, a four-byte big-endian length, then the payload:
    // kMaxFileAnswerBytes long for the big file, 3 for the small one.
    ASSERT_EQ(out.size(), 5 + static_cast<std::size_t>(c.length));
    EXPECT_EQ(out[0], common::DT_LONG_BYTES);
    EXPECT_EQ((out[1] << 24 | out[2] << 16 | out[3] << 8 | out[4]), c.length);
    EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 5 + c.head.size()), c.head);
  }
}

// A file that shrank after its status was read answers zeros for the part
// that is gone, with the length promised.
TEST_F(SafeFilesTest, BytesPastTheEndAreZeros) {
  dir_.Write("short", "ab");
  auto fd = OpenRegularFileAt(DirFd(), "short");
  ASSERT_TRUE(fd.ok());
  common::ByteBuffer out;
  WriteFileBytes(out, fd->get(), 0, 4);
  // Asked for 4 bytes from offset 0 of a 2-byte file, the answer still promises 4 and pads "ab"
  // with two zero bytes.
  EXPECT_EQ(out, (common::ByteBuffer{common::DT_LONG_BYTES, 0, 0, 0, 4, 'a', 'b', 0, 0}));
}

class WalkTest : public SafeFilesTest {
 protected:
  void SetUp() override {
    // The tree holds a.py, b/c.py, b/deep/d.py and z.txt, plus "link", a directory link to the
    // outside directory holding outside.py.
    fs::create_directories(dir_.path() / "b" / "deep");
    dir_.Write("a.py", "");
    dir_.Write("b/c.py", "");
    dir_.Write("b/deep/d.py", "");
    dir_.Write("z.txt", "");
    outside_.Write("outside.py", "");
    fs::create_directory_symlink(outside_.path(), dir_.path() / "link");
  }

  // "dir|name" per visited entry.
  std::vector<std::string> Walk(const WalkLimits& limits, WalkEnd expectedEnd, int stopAfter = -1) {
    std::vector<std::string> seen;
    // The callback returns false once stopAfter entries are seen, asking the walk to stop; a
    // negative stopAfter never stops it. Directories that are entered are not reported as entries
    // themselves, as the expected lists show.
    WalkEnd end = WalkTree(DirFd(), limits, [&](const WalkEntry& e) {
      seen.push_back(std::string(e.directory) + "|" + std::string(e.name));
      return stopAfter < 0 || static_cast<int>(seen.size()) < stopAfter;
    });
    EXPECT_EQ(end, expectedEnd);
    return seen;
  }
};

// Depth-first in name order; the link to a directory outside is an entry of
// its own and is not entered.
TEST_F(WalkTest, DepthFirstInNameOrderWithoutFollowingLinks) {
  // "link" appears between b's subtree and z.txt because it sorts there, but outside.py never
  // appears.
  EXPECT_EQ(Walk({}, WalkEnd::Done),
            (std::vector<std::string>{"|a.py", "b|c.py", "b/deep|d.py", "|link", "|z.txt"}));
  // Stopping from the callback ends the walk at once with Stopped, after exactly two entries.
  EXPECT_EQ(Walk({}, WalkEnd::Stopped, 2), (std::vector<std::string>{"|a.py", "b|c.py"}));
}

TEST_F(WalkTest, BoundedInEntriesDepthAndTime) {
  WalkLimits entries;
  entries.maxEntries = 5;  // the root's four, then "b"'s two are one too many
  // The root's four entries fit; reading b would bring the count to six, so the walk ends with
  // EntryLimit before any of b's entries is reported.
  EXPECT_EQ(Walk(entries, WalkEnd::EntryLimit), (std::vector<std::string>{"|a.py"}));

  WalkLimits depth;
  depth.maxDepth = 1;  // "b" is read, "b/deep" is not
  // Depth 1 lets b's entries through but not deep's, and the walk still ends Done rather than
  // reporting a limit.
  EXPECT_EQ(Walk(depth, WalkEnd::Done),
            (std::vector<std::string>{"|a.py", "b|c.py", "|link", "|z.txt"}));

  SteppingClock clock;
  WalkLimits time;
  time.clock = &clock;
  time.maxTime = std::chrono::milliseconds(2500);  // two readings after the start
  // With each reading adding 1000 ms, the 2500 ms bound is passed within a few readings, so only
  // a.py is visited and the end is TimeLimit.
  EXPECT_EQ(Walk(time, WalkEnd::TimeLimit), (std::vector<std::string>{"|a.py"}));
}

TEST_F(WalkTest, UnreadableDirectoryIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(dir_.path() / "b", fs::perms::none);
  auto seen = Walk({}, WalkEnd::Done);
  // Permissions are restored right after the walk so the temporary directory can still be removed
  // at the end.
  fs::permissions(dir_.path() / "b", fs::perms::owner_all);
  // The unreadable b is skipped without ending the walk: its siblings still appear and the result
  // is Done.
  EXPECT_EQ(seen, (std::vector<std::string>{"|a.py", "|link", "|z.txt"}));
}

TEST_F(SafeFilesTest, ListingIsSortedAndBounded) {
  for (const char* name : {"c", "a", "b"}) dir_.Write(name, "");
  auto names = ListDirectory(DirFd());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  // With a limit of two names, three entries make the listing fail instead of being cut short.
  EXPECT_FALSE(ListDirectory(DirFd(), 2).ok());
}

}  // namespace
}  // namespace handler
