/*
 * Tests the /proc readers. ParseMeminfo and ParseProcStat turn file text into figures or an error
 * message. ReadBoundedFile reads a file up to a size limit. ProcUsageReader joins these over a
 * /proc tree to report host memory and per-process CPU and resident memory. The fixture builds
 * that tree in a temporary directory and drives the reader with a fake clock. CPU percentages come
 * from comparing each reading of a pid with the one the reader remembered, so the order of
 * WriteStat, clock_.Advance and reads in each test decides every expected figure.
 */
#include "platform/proc_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The sample files live in the source tree, so the tests can read them from any build directory.
const std::string kData = std::string(TALVOREN_SOURCE_DIR) + "/tests/platform/data/";

// A sample that cannot be read is recorded as a test failure and read as empty text, so the loop
// that uses it goes on to the next case.
std::string Sample(const std::string& name) {
  auto text = ReadBoundedFile(kData + name);
  if (!text.ok()) ADD_FAILURE() << text.message();
  return text.value_or("");
}

TEST(ParseMeminfoTest, Samples) {
  constexpr std::uint64_t kKiB = 1024;
  struct Case {
    const char* file;
    bool ok;
    std::uint64_t total_kib = 0;
    std::uint64_t available_kib = 0;
    double percent = 0;
  };
  // Successful rows give figures in KiB. The percentage is used over total: (16384000 - 4096000) /
  // 16384000 = 75%. In the largest sample nothing is available, so it is 100%.
  const Case cases[] = {
      {"meminfo/full", true, 16384000, 4096000, 75.0},
      {"meminfo/reordered", true, 16384000, 4096000, 75.0},
      {"meminfo/repeated_key", true, 16384000, 4096000, 75.0},
      {"meminfo/largest", true, 18014398509481983, 0, 100.0},
      {"meminfo/empty", false},
      {"meminfo/truncated", false},
      {"meminfo/no_available", false},
      {"meminfo/no_total", false},
      {"meminfo/huge_number", false},
      {"meminfo/bytes_overflow", false},
      {"meminfo/negative", false},
      {"meminfo/no_unit", false},
      {"meminfo/other_unit", false},
      {"meminfo/available_exceeds_total", false},
      {"meminfo/zero_total", false},
      {"meminfo/garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto m = ParseMeminfo(Sample(c.file));
    ASSERT_EQ(m.ok(), c.ok) << m.message();
    if (!c.ok) {
      EXPECT_FALSE(m.message().empty());
      continue;
    }
    // The parser reports bytes, so each kB figure from the file is multiplied by 1024. The
    // "largest" row sits just below where that product would pass 64 bits, and bytes_overflow is
    // refused for passing it.
    EXPECT_EQ(m->Total, c.total_kib * kKiB);
    EXPECT_EQ(m->Available, c.available_kib * kKiB);
    EXPECT_EQ(m->Used, (c.total_kib - c.available_kib) * kKiB);
    EXPECT_DOUBLE_EQ(m->UsedPercent, c.percent);
  }
}

// Messages name the key that failed and the way it failed, so a maintainer can tell a missing key
// from a bad number.
TEST(ParseMeminfoTest, FailureNamesTheKey) {
  EXPECT_EQ(ParseMeminfo(Sample("meminfo/truncated")).message(),
            "meminfo: MemAvailable is not a number of kB");
  EXPECT_EQ(ParseMeminfo(Sample("meminfo/bytes_overflow")).message(),
            "meminfo: MemTotal is out of range");
  EXPECT_EQ(ParseMeminfo(Sample("meminfo/no_available")).message(), "meminfo: no MemAvailable");
}

TEST(ParseProcStatTest, Samples) {
  struct Case {
    const char* file;
    bool ok;
    const char* comm = "";
  };
  // A name holding parentheses, spaces and what look like fields must come back whole, so the
  // parser cannot end the name at its first ')'. A newline inside the name and an empty name are
  // also accepted.
  const Case cases[] = {
      {"stat/python", true, "python3"},
      {"stat/name_with_paren", true, "x) 7 7 (y) S 1"},
      {"stat/name_with_newline", true, "a\nb"},
      {"stat/empty_name", true, ""},
      {"stat/empty", false},
      {"stat/truncated_name", false},
      {"stat/truncated_in_rss", false},
      {"stat/ends_after_rss", false},
      {"stat/missing_fields", false},
      {"stat/no_parens", false},
      {"stat/huge_utime", false},
      {"stat/negative_rss", false},
      {"stat/letters_in_stime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = ParseProcStat(Sample(c.file));
    ASSERT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) continue;
    EXPECT_EQ(s->Comm, c.comm);
    // Every readable sample carries the same utime, stime, start time and RSS, so one set of
    // figures checks them all.
    EXPECT_EQ(s->Utime, 250u);
    EXPECT_EQ(s->Stime, 50u);
    EXPECT_EQ(s->StartTime, 123456u);
    EXPECT_EQ(s->RssPages, 2560u);
  }
}

// A file cut anywhere either fails or gives the figures of the whole file:
// never a figure read from a cut number.
TEST(ParseProcFilesTest, EveryCutFailsOrReadsWhole) {
  std::string meminfo = Sample("meminfo/full");
  // Cuts run from zero bytes up to the full length, inclusive. Any prefix that parses must give
  // the full file's figures; a number cut short must never be taken as complete.
  for (std::size_t n = 0; n <= meminfo.size(); ++n) {
    auto m = ParseMeminfo(std::string_view(meminfo).substr(0, n));
    if (!m.ok()) continue;
    SCOPED_TRACE(n);
    EXPECT_EQ(m->Total, 16384000ull * 1024);
    EXPECT_EQ(m->Available, 4096000ull * 1024);
  }
  for (const char* file : {"stat/python", "stat/name_with_paren"}) {
    std::string stat = Sample(file);
    for (std::size_t n = 0; n <= stat.size(); ++n) {
      auto s = ParseProcStat(std::string_view(stat).substr(0, n));
      if (!s.ok()) continue;
      SCOPED_TRACE(std::string(file) + " cut at " + std::to_string(n));
      EXPECT_EQ(s->Utime, 250u);
      EXPECT_EQ(s->Stime, 50u);
      EXPECT_EQ(s->StartTime, 123456u);
      EXPECT_EQ(s->RssPages, 2560u);
    }
  }
}

// The running test process's own stat file must parse, and a live process always has resident
// pages.
TEST(ParseProcStatTest, TheRealFileOfThisProcess) {
  auto text = ReadBoundedFile("/proc/self/stat");
  ASSERT_TRUE(text.ok()) << text.message();
  auto s = ParseProcStat(*text);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_GT(s->RssPages, 0u);
}

// Checks the limit at its edge: a file of exactly kMaxProcFileBytes reads, and one byte more fails
// unless the caller passes a larger limit. An empty file reads as empty text.
TEST(ReadBoundedFileTest, Limits) {
  fakes::TempDir dir;
  auto exact = dir.Write("exact", std::string(kMaxProcFileBytes, 'a'));
  auto over = dir.Write("over", std::string(kMaxProcFileBytes + 1, 'a'));
  auto empty = dir.Write("empty", "");

  auto r = ReadBoundedFile(exact);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->size(), kMaxProcFileBytes);
  // The message spells out the limit as 65536 bytes, so this line also pins kMaxProcFileBytes to
  // that value.
  EXPECT_EQ(ReadBoundedFile(over).message(), "read " + over + ": longer than 65536 bytes");
  EXPECT_EQ(ReadBoundedFile(over, kMaxProcFileBytes + 1).value_or("").size(),
            kMaxProcFileBytes + 1);
  r = ReadBoundedFile(empty);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->empty());
}

TEST(ReadBoundedFileTest, WhatIsNotARegularFileFails) {
  fakes::TempDir dir;
  auto fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer: a blocking open would never return.
  EXPECT_EQ(ReadBoundedFile(fifo).message(), "read " + fifo + ": not a regular file");
  EXPECT_EQ(ReadBoundedFile(dir.path().string()).message(),
            "read " + dir.path().string() + ": not a regular file");
  EXPECT_EQ(ReadBoundedFile(dir.File("missing")).message(),
            "open " + dir.File("missing") + ": No such file or directory");
}

// A /proc tree in a temp directory, with a clock the test moves.
class ProcUsageReaderTest : public ::testing::Test {
 protected:
  // Clock ticks per second and page size passed to the reader: 100 ticks are one second of CPU,
  // and each RSS page is 4096 bytes.
  static constexpr std::int64_t kTicks = 100;
  static constexpr std::int64_t kPage = 4096;

  ProcUsageReaderTest() : reader_({dir_.path().string(), &clock_, kTicks, kPage}) {}

  // The line follows the /proc/<pid>/stat layout: utime and stime are fields 14 and 15, the start
  // time is field 22 and RSS is field 24. Only these fields and the name vary here.
  void WriteStat(std::int32_t pid, std::uint64_t utime, std::uint64_t stime,
                 std::uint64_t start = 123456, std::uint64_t rss = 2560) {
    std::filesystem::create_directories(dir_.path() / std::to_string(pid));
    dir_.Write(std::to_string(pid) + "/stat",
               fmt::format("{} (python3) S 1 1 1 0 -1 4194560 12000 0 3 0 {} {} 0 0 20 0 4 0 "
                           "{} 1234567890 {} 18446744073709551615 0 0\n",
                           pid, utime, stime, start, rss));
  }
  void CopySample(const std::string& sample, const std::string& to) {
    std::filesystem::create_directories((dir_.path() / to).parent_path());
    dir_.Write(to, Sample(sample));
  }
  // Returns -1 on failure, so a failed read can never pass for the 0% a reading without a base
  // gives.
  double Cpu(std::int32_t pid) {
    auto u = reader_.ReadProcessUsage(pid);
    EXPECT_TRUE(u.ok()) << u.message();
    return u.ok() ? u->CpuPercent : -1;
  }

  fakes::TempDir dir_;
  fakes::FakeClock clock_;
  ProcUsageReader reader_;
};

TEST_F(ProcUsageReaderTest, HostMemoryFromMeminfo) {
  // Nothing is cached: each call reads the meminfo file again. A missing file, a cut file and one
  // past the size limit all fail.
  EXPECT_FALSE(reader_.ReadHostMemory().ok());  // no file yet
  CopySample("meminfo/full", "meminfo");
  auto m = reader_.ReadHostMemory();
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->Total, 16384000ull * 1024);
  EXPECT_EQ(m->Used, 12288000ull * 1024);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 75.0);
  CopySample("meminfo/truncated", "meminfo");
  EXPECT_FALSE(reader_.ReadHostMemory().ok());
  dir_.Write("meminfo", std::string(kMaxProcFileBytes + 1, ' '));
  EXPECT_FALSE(reader_.ReadHostMemory().ok());
}

TEST_F(ProcUsageReaderTest, CpuBetweenTwoReadings) {
  WriteStat(42, 250, 50);
  auto first = reader_.ReadProcessUsage(42);
  ASSERT_TRUE(first.ok()) << first.message();
  // A first reading of a pid has no earlier one to compare with, so its CPU figure is 0 and it
  // becomes the base.
  EXPECT_EQ(first->CpuPercent, 0.0);  // nothing to measure from yet
  EXPECT_EQ(first->ResidentBytes, 2560u * 4096);

  // 150 ticks (1.5 s of CPU) in 2 s.
  WriteStat(42, 350, 100);
  clock_.Advance(2s);
  // (350 - 250) + (100 - 50) = 150 ticks = 1.5 s of CPU over 2 s = 75%.
  EXPECT_DOUBLE_EQ(Cpu(42), 75.0);
  // Several threads busy: more than one processor's worth.
  WriteStat(42, 550, 200);
  clock_.Advance(1s);
  // (550 - 350) + (200 - 100) = 300 ticks = 3 s of CPU in 1 s = 300%, so the figure is not capped
  // at one processor.
  EXPECT_DOUBLE_EQ(Cpu(42), 300.0);
  // Idle.
  clock_.Advance(1s);
  // The stat file is unchanged, so no ticks pass in the second that elapsed.
  EXPECT_DOUBLE_EQ(Cpu(42), 0.0);
}

TEST_F(ProcUsageReaderTest, NoCpuFigureWhenTheReadingCannotBeCompared) {
  WriteStat(42, 1000, 0);
  EXPECT_EQ(Cpu(42), 0.0);

  // The pid now belongs to a process started later.
  WriteStat(42, 10, 0, /*start=*/999999);
  clock_.Advance(1s);
  // A different start time means a different process, so the reading is not compared with the old
  // one and becomes the new base.
  EXPECT_EQ(Cpu(42), 0.0);
  // That reading is the new base.
  WriteStat(42, 60, 0, 999999);
  clock_.Advance(1s);
  // (60 - 10) = 50 ticks = 0.5 s over 1 s = 50%.
  EXPECT_DOUBLE_EQ(Cpu(42), 50.0);

  // CPU time going backwards for the same start time.
  WriteStat(42, 20, 0, 999999);
  clock_.Advance(1s);
  EXPECT_EQ(Cpu(42), 0.0);

  // No time passed: no figure, and the older reading stays the base.
  WriteStat(42, 70, 0, 999999);
  EXPECT_EQ(Cpu(42), 0.0);
  clock_.Advance(1s);
  // (70 - 20) = 50 ticks over 1 s = 50%. So the backwards reading of 20 replaced the base, while
  // the reading taken with no time passed did not.
  EXPECT_DOUBLE_EQ(Cpu(42), 50.0);
}

TEST_F(ProcUsageReaderTest, FailedReadings) {
  struct Case {
    const char* what;
    std::int32_t pid;
    const char* sample;  // copied to <pid>/stat; null: no file
  };
  const Case cases[] = {
      {"no such process", 7, nullptr},
      {"pid 0", 0, nullptr},
      {"negative pid", -5, nullptr},
      {"empty file", 8, "stat/empty"},
      {"cut file", 9, "stat/truncated_in_rss"},
      {"rss times the page size past 64 bits", 10, "stat/largest_rss"},
      {"utime + stime past 64 bits", 11, "stat/cpu_sum_overflow"},
      {"number past 64 bits", 12, "stat/huge_utime"},
  };
  // Each failure must carry a message. The pids 0 and -5 have no file, so they fail like a missing
  // process.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.sample != nullptr) CopySample(c.sample, std::to_string(c.pid) + "/stat");
    auto u = reader_.ReadProcessUsage(c.pid);
    EXPECT_FALSE(u.ok());
    EXPECT_FALSE(u.message().empty());
  }
  // A failed reading leaves nothing to remember.
  EXPECT_EQ(reader_.RememberedCount(), 0u);
}

TEST_F(ProcUsageReaderTest, HostileNameStillReads) {
  CopySample("stat/name_with_paren", "4242/stat");
  auto u = reader_.ReadProcessUsage(4242);
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(u->ResidentBytes, 2560u * 4096);
}

// ForgetUnread drops every pid not read since the previous ForgetUnread call. Here both pids are
// kept at first, then only pid 1, which was read again, is kept.
TEST_F(ProcUsageReaderTest, ForgetsPidsNotReadSinceTheLastCall) {
  WriteStat(1, 0, 0);
  WriteStat(2, 0, 0);
  Cpu(1);
  Cpu(2);
  reader_.ForgetUnread();
  EXPECT_EQ(reader_.RememberedCount(), 2u);

  WriteStat(1, 100, 0);
  WriteStat(2, 100, 0);
  clock_.Advance(1s);
  // 100 ticks in 1 s = 100%, measured against the base kept across the first ForgetUnread.
  EXPECT_DOUBLE_EQ(Cpu(1), 100.0);
  reader_.ForgetUnread();
  EXPECT_EQ(reader_.RememberedCount(), 1u);

  // Pid 2 starts over: its reading after the gap has no base.
  clock_.Advance(1s);
  EXPECT_EQ(Cpu(2), 0.0);
  reader_.ForgetUnread();
  reader_.ForgetUnread();
  // The first call keeps pid 2, just read, and drops pid 1. The second drops pid 2, since nothing
  // was read in between.
  EXPECT_EQ(reader_.RememberedCount(), 0u);
}

// Reads the live host through the default reader, so it only checks figures that hold on any
// machine.
TEST(SystemUsageReaderTest, ReadsThisHost) {
  auto m = SystemUsageReader().ReadHostMemory();
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_GT(m->Total, 0u);
  EXPECT_LE(m->Used, m->Total);
  auto u = SystemUsageReader().ReadProcessUsage(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_GT(u->ResidentBytes, 0u);
}

}  // namespace
}  // namespace platform
