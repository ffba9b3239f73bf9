/*
 * Exercises recorder::Process, which runs one collection pass over a link: it reads host memory
 * and each slave's process usage, sums the slaves' GC figures and gathers the master's active
 * services, then sends one realtime record of keyed entries plus several raw records. FakeMaster
 * supplies the slaves and services, FakeUsage supplies the memory and per-pid usage, and the link
 * keeps everything sent; Entries decodes the realtime record back into key/value pairs. Every
 * fixture test starts from SetUp, which opens the process log, sets instance 5, initializes the
 * module and runs one empty pass so the uncollectable baseline is 0. The guard tests check that a
 * collector that throws loses only its own entries and raw records and writes a recover line to
 * the log.
 */
#include "recorder/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppConfig/app_config.h"
#include "common/log.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_link.h"
#include "fakes/hex_bytes.h"
#include "fakes/null_master.h"
#include "fakes/temp_dir.h"
#include "recorder/realtime_record.h"

namespace recorder {
namespace {

using testutil::Hex;
using testutil::ToHex;

// Mirrors, in order, the arguments EnumSlaveInfo hands to the callback for one slave.
struct FakeSlave {
  std::int32_t pid = 0;
  std::int64_t gcTime = 0;
  std::int64_t gcCount = 0;
  std::int32_t uncollectable = 0;
  common::DBConnection db{0, 0};
};

// The master's slave list and active services, as the process asks for them.
class FakeMaster : public fakes::NullMaster {
 public:
  // Throws before any callback when enumThrows is set; otherwise walks the slaves in order and
  // stops early once the callback returns false.
  void EnumSlaveInfo(const common::SlaveInfoCallback& callback) override {
    if (enumThrows) throw std::runtime_error("slave walk broke");
    for (const auto& s : slaves) {
      if (!callback(s.pid, s.gcTime, s.gcCount, s.uncollectable, s.db)) break;
    }
  }
  // Appends every configured service to the caller's list and returns rate, which comes back as
  // entry 601; with activeThrows set nothing is appended.
  float ProcessActiveService(common::ActiveServices& serviceList) override {
    if (activeThrows) throw std::runtime_error("active list broke");
    for (const auto& s : services) serviceList.Append(s);
    return rate;
  }

  std::vector<FakeSlave> slaves;
  std::vector<common::ActiveService> services;
  float rate = 0;
  bool enumThrows = false;
  bool activeThrows = false;
};

// The raw records the link was given, as hex, in the order sent.
std::vector<std::string> RawHex(const fakes::FakeLink& link) {
  std::vector<std::string> hex;
  for (const common::ByteBuffer& bytes : link.RawRecords()) hex.push_back(ToHex(bytes));
  return hex;
}

// Host memory and per-process usage as the test sets them; no entry (or no
// host figures) reads as a failure.
class FakeUsage : public platform::UsageReader {
 public:
  common::StatusOr<platform::HostMemory> ReadHostMemory() override {
    if (!host) return common::Status::Error("no meminfo");
    return *host;
  }
  // Counts every call, even ones that throw or fail, so a test can check that usage is read afresh
  // on each pass; the throw check comes before the lookup, so throwOnPid wins over any entry for
  // that pid.
  common::StatusOr<platform::ProcessUsage> ReadProcessUsage(std::int32_t pid) override {
    ++reads;
    if (throwOnPid == pid) throw std::runtime_error("usage reader broke");
    auto it = processes.find(pid);
    if (it == processes.end()) return common::Status::Errorf("no process {}", pid);
    return it->second;
  }
  // Counted so a test can check the process calls it once per pass.
  void ForgetUnread() override { ++forgets; }

  std::optional<platform::HostMemory> host;
  std::map<std::int32_t, platform::ProcessUsage> processes;
  std::int32_t throwOnPid = 0;
  int reads = 0;
  int forgets = 0;
};

// Derives Available and UsedPercent from the two sizes, so total must be non-zero. Example:
// SetUp's 8 GiB total with 2 GiB used gives 6 GiB available and 25 percent.
platform::HostMemory Host(std::uint64_t total, std::uint64_t used) {
  platform::HostMemory m;
  m.Total = total;
  m.Used = used;
  m.Available = total - used;
  m.UsedPercent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return m;
}

// One entry of a realtime record: its key and value as written.
struct Entry {
  std::int16_t key = 0;
  std::uint8_t type = 0;  // 3 INT, 4 LONG, 5 FLOAT
  std::int64_t integer = 0;
  float real = 0;
};

// Reads a realtime record after its fixed 17-byte head: each entry is a big-endian 2-byte key, a
// 1-byte type code, then a 4- or 8-byte value. The big-endian 16-bit field at offset 15 is the
// entry count and is checked against how many entries were read; bytes.at throws on a truncated
// record instead of reading past its end.
std::vector<Entry> Entries(const common::ByteBuffer& bytes) {
  std::vector<Entry> out;
  // Reads n bytes from at as one big-endian unsigned number, e.g. bytes 00 05 give 5.
  auto be = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | bytes.at(at + i);
    return v;
  };
  std::size_t count = be(15, 2);
  std::size_t at = 17;
  while (at < bytes.size()) {
    Entry e;
    e.key = static_cast<std::int16_t>(be(at, 2));
    e.type = bytes.at(at + 2);
    at += 3;
    switch (e.type) {
      case 3:
        // Narrowing through int32 sign-extends a 4-byte INT, so a value with the top bit set reads
        // back negative, which the wrap-around test relies on.
        e.integer = static_cast<std::int32_t>(be(at, 4));
        at += 4;
        break;
      case 4:
        e.integer = static_cast<std::int64_t>(be(at, 8));
        at += 8;
        break;
      case 5:
        // The float's bits travel big-endian and are reinterpreted unchanged, so tests can compare
        // floats exactly.
        e.real = std::bit_cast<float>(static_cast<std::uint32_t>(be(at, 4)));
        at += 4;
        break;
      default:
        // An unknown code leaves the value's length unknown, so parsing cannot go on.
        ADD_FAILURE() << "unexpected type code " << int(e.type);
        return out;
    }
    out.push_back(e);
  }
  EXPECT_EQ(count, out.size());
  return out;
}

std::vector<std::int16_t> Keys(const std::vector<Entry>& entries) {
  std::vector<std::int16_t> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  return keys;
}

// Returns the first entry with the key; a missing key records a failure and returns a zero entry
// with static storage, so the reference stays valid and later checks fail on its value.
const Entry& Find(const std::vector<Entry>& entries, std::int16_t key) {
  for (const auto& e : entries) {
    if (e.key == key) return e;
  }
  static const Entry kNone;
  ADD_FAILURE() << "no entry " << key;
  return kNone;
}

// Key order when every collector succeeds: 422 and 423 from host memory, 401, 424, 406 and 426
// from slave process usage, 601 from active services, 408 from GC heap figures; the guard tests
// drop each group when its collector fails.
const std::vector<std::int16_t> kFullPass = {422, 423, 401, 424, 406, 426, 601, 408};
// Raw records a pass sends with no readable slaves and no services, in the order NoSlaveConnected
// sees them sent.
const std::string kNoConnections = Hex("00 00 00 0D 01 0B 03 07 64 65 66 61 75 6C 74 00 00");
const std::string kNoServices = Hex("00 00 00 05 00");
const std::string kNoGcCount = Hex("00 00 00 12 00");
const std::string kNoGcTime = Hex("00 00 00 11 00");

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened first so lines written by Initialize and every pass land in the file Log reads.
    ASSERT_TRUE(common::OpenProcessLogFile(logPath_).ok());
    // The id HeaderCarriesTheAgentId expects in the record head.
    AppConfig::SetInstanceId(5);
    Initialize();
    // 8 GiB total with 2 GiB used: 422 reads 2048 used MiB and 423 reads 25 percent, as
    // NoSlaveConnected checks.
    usage_.host = Host(std::uint64_t{8} << 30, std::uint64_t{2} << 30);
    // The previous uncollectable total lives as long as the process: a pass
    // without slaves brings it back to 0 whatever earlier tests left.
    Pass();
    // Drops the set-up pass's records so each test sees only its own.
    link_.Clear();
  }
  void TearDown() override {
    AppConfig::ResetForTesting();
    common::CloseProcessLogFile();
  }

  // Runs one pass; the entries of the realtime record it sent.
  std::vector<Entry> Pass() {
    // Counting from the current size lets a test call Pass repeatedly without clearing the link.
    std::size_t before = link_.RealtimeRecords().size();
    Process(link_, usage_);
    EXPECT_EQ(link_.RealtimeRecords().size(), before + 1)
        << "the realtime record is sent on every pass";
    // Returns no entries rather than decoding an earlier pass's record.
    if (link_.RealtimeRecords().size() != before + 1) return {};
    return Entries(link_.RealtimeRecords().back());
  }
  std::string Log() const { return fakes::TempDir::Read(logPath_); }

  // Declaration order matters: master_ is built before link_, which takes its address, and dir_
  // before logPath_, which names a file inside it.
  FakeMaster master_;
  fakes::FakeLink link_{&master_};
  FakeUsage usage_;
  fakes::TempDir dir_;
  std::string logPath_ = dir_.File("process.log");
};

TEST_F(ProcessTest, NoSlaveConnected) {
  // 5/3 has no exact float form, so the equality on 601 checks that the rate comes through
  // unchanged.
  master_.rate = 5.0f / 3.0f;
  // Leave an uncollectable total behind, then let its slave go.
  master_.slaves = {{.pid = 10, .uncollectable = 9}};
  // The slave leaves the uncollectable total at 9; once it is gone the next pass reports 0 - 9 =
  // -9 for 408.
  Pass();
  master_.slaves.clear();
  link_.Clear();

  // With no slaves every usage sum is 0, yet all keys are still sent.
  auto entries = Pass();
  EXPECT_EQ(Keys(entries), kFullPass);
  EXPECT_EQ(Find(entries, 401).real, 0.0f);
  EXPECT_EQ(Find(entries, 424).integer, 0);
  EXPECT_EQ(Find(entries, 406).integer, 0);
  EXPECT_EQ(Find(entries, 426).integer, 0);
  EXPECT_EQ(Find(entries, 601).real, 5.0f / 3.0f);
  EXPECT_EQ(Find(entries, 408).integer, -9);
  EXPECT_EQ(Find(entries, 422).real, 2048.0f);
  EXPECT_EQ(Find(entries, 423).real, 25.0f);
  EXPECT_EQ(RawHex(link_),
            (std::vector<std::string>{kNoConnections, kNoServices, kNoGcCount, kNoGcTime}));
}

TEST_F(ProcessTest, HeaderCarriesTheAgentId) {
  Pass();
  const common::ByteBuffer bytes = link_.RealtimeRecords().back();
  // Compares two slices of the record head: bytes 0-1 and bytes 10-14, the latter just before the
  // entry count at offset 15.
  EXPECT_EQ(ToHex(common::ByteBuffer(bytes.begin(), bytes.begin() + 2)), Hex("00 67"));
  // Instance 5 is agent 65541.
  EXPECT_EQ(ToHex(common::ByteBuffer(bytes.begin() + 10, bytes.begin() + 15)),
            Hex("01 00 01 00 05"));
}

TEST_F(ProcessTest, SlaveFiguresAreSummed) {
  constexpr std::uint64_t kMiB = 1 << 20;
  master_.slaves = {
      {.pid = 11, .gcTime = 100, .gcCount = 5, .uncollectable = 1, .db = {3, 1}},
      {.pid = 12, .gcTime = 200, .gcCount = 7, .uncollectable = 2, .db = {4, 2}},
  };
  // Each pair is CPU percent then resident bytes; 12.5 + 30.25 makes 401 = 42.75.
  usage_.processes = {{11, {12.5, kMiB + kMiB / 2}}, {12, {30.25, 2 * kMiB + kMiB / 2}}};

  auto entries = Pass();
  EXPECT_EQ(Keys(entries), kFullPass);
  EXPECT_EQ(Find(entries, 401).real, 42.75f);
  // Whole MiB per process: 1 + 2, not 4.
  EXPECT_EQ(Find(entries, 406).integer, 3);
  EXPECT_EQ(Find(entries, 426).integer, 3);
  EXPECT_EQ(Find(entries, 424).integer, 3);
  // Against SetUp's baseline of 0, the first total 1 + 2 = 3 is reported whole.
  EXPECT_EQ(Find(entries, 408).integer, 3);
  EXPECT_EQ(RawHex(link_),
            (std::vector<std::string>{
                Hex("00 00 00 0D 01 0D 03 07 64 65 66 61 75 6C 74 01 07 01 03"), kNoServices,
                Hex("00 00 00 12 01 0C"), Hex("00 00 00 11 02 01 2C")}));

  // The next pass reports the change of uncollectable objects only.
  master_.slaves[1].uncollectable = 7;
  // The total becomes 1 + 7 = 8, a change of 5 from 3; dropping the second slave then gives 1 - 8
  // = -7.
  EXPECT_EQ(Find(Pass(), 408).integer, 5);
  master_.slaves.pop_back();
  EXPECT_EQ(Find(Pass(), 408).integer, -7);
}

TEST_F(ProcessTest, UnreadableSlaveKeepsOnlyItsGcFigures) {
  master_.slaves = {
      {.pid = 11, .gcTime = 100, .gcCount = 5, .uncollectable = 1, .db = {2, 1}},
      {.pid = 99, .gcTime = 200, .gcCount = 7, .uncollectable = 2, .db = {50, 50}},
  };
  // Only pid 11 has usage; pid 99's read fails, so its CPU, memory and connection figures drop out
  // while its GC figures still count: 408 = 1 + 2 = 3.
  usage_.processes = {{11, {10, 1 << 20}}};

  auto entries = Pass();
  EXPECT_EQ(Find(entries, 401).real, 10.0f);
  EXPECT_EQ(Find(entries, 406).integer, 1);
  EXPECT_EQ(Find(entries, 408).integer, 3);
  EXPECT_EQ(RawHex(link_),
            (std::vector<std::string>{
                Hex("00 00 00 0D 01 0D 03 07 64 65 66 61 75 6C 74 01 02 01 01"), kNoServices,
                Hex("00 00 00 12 01 0C"), Hex("00 00 00 11 02 01 2C")}));
  EXPECT_EQ(Log().find("no process"), std::string::npos) << "an unreadable slave is not logged";
}

TEST_F(ProcessTest, ProcessUsageIsReadOnEveryPass) {
  master_.slaves = {{.pid = 11}, {.pid = 12}};
  for (int pass = 1; pass <= 3; ++pass) {
    Pass();
    // Two slaves make two reads per pass, with nothing cached between passes.
    EXPECT_EQ(usage_.reads, 2 * pass);
    // The reader may drop what it keeps for processes gone since.
    EXPECT_EQ(usage_.forgets, pass + 1);  // the set-up's pass included
  }
  Initialize();
  Pass();
  // Reads continue after Initialize: 6 from the loop plus 2.
  EXPECT_EQ(usage_.reads, 8);
}

TEST_F(ProcessTest, HostMemory) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // 3 GiB plus one byte truncates to 3072 whole MiB for 422.
  usage_.host = Host(4 * kGiB, 3 * kGiB + 1);
  auto entries = Pass();
  ASSERT_EQ(Keys(entries), kFullPass);
  EXPECT_EQ(entries[0].real, 3072.0f);
  // 423 is the double percent narrowed to float.
  EXPECT_EQ(entries[1].real, static_cast<float>(usage_.host->UsedPercent));
  {
    // The pass stores the host figures in the master's info, read here under its lock.
    std::scoped_lock lock(master_.info.InfoLock);
    ASSERT_TRUE(master_.info.MemoryInfo.has_value());
    EXPECT_EQ(master_.info.MemoryInfo->Total, 4 * kGiB);
    EXPECT_EQ(master_.info.MemoryInfo->Used, 3 * kGiB + 1);
  }

  // Statistics that cannot be read: no entries, the last ones stay shown.
  usage_.host.reset();
  // With host memory unreadable, 422 and 423 are gone and the record starts at 401.
  entries = Pass();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].key, 401);
  EXPECT_EQ(Keys(entries), (std::vector<std::int16_t>{401, 424, 406, 426, 601, 408}));
  std::scoped_lock lock(master_.info.InfoLock);
  ASSERT_TRUE(master_.info.MemoryInfo.has_value());
  EXPECT_EQ(master_.info.MemoryInfo->Used, 3 * kGiB + 1);
}

TEST_F(ProcessTest, RunningTransactions) {
  common::ActiveService o;
  o.ServiceHash = 2;
  o.ElapsedTime = 1500;
  o.Id = 1;
  o.ClientAddress = {0, 0, 0, 0};
  // Two copies of one service, so the services record carries its encoding twice after the record
  // head.
  master_.services = {o, o};
  master_.rate = 2;
  auto entries = Pass();
  EXPECT_EQ(Find(entries, 601).real, 2.0f);
  // The expected encoding of a single service, compared as given rather than built from the fields
  // above.
  const std::string one =
      "2F 19 04 00 00 00 02 02 05 DC 08 00 00 00 00 00 00 00 01 00 00 05 "
      "01 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 01 FF 00";
  ASSERT_EQ(RawHex(link_).size(), 4u);
  EXPECT_EQ(RawHex(link_)[1], Hex("00 00 00 05 02 " + one + " " + one));
}

TEST_F(ProcessTest, FailedActiveServiceListLeavesOnlyItsOwnPartOut) {
  // Only the active-service collector throws: 601 and its raw record drop out, while the slave
  // still gives 408 = 4 and a GC count record.
  master_.activeThrows = true;
  master_.slaves = {{.pid = 11, .gcCount = 1, .uncollectable = 4}};
  auto entries = Pass();
  EXPECT_EQ(Keys(entries), (std::vector<std::int16_t>{422, 423, 401, 424, 406, 426, 408}));
  EXPECT_EQ(Find(entries, 408).integer, 4);
  EXPECT_EQ(RawHex(link_),
            (std::vector<std::string>{kNoConnections, Hex("00 00 00 12 01 01"), kNoGcTime}));
  EXPECT_NE(Log().find("[Diag] (recover) activeServiceSummaryProcess Failed: active list broke\n"),
            std::string::npos)
      << Log();
}

TEST_F(ProcessTest, EachCollectorHasItsOwnGuard) {
  struct Case {
    const char* what;
    bool enumThrows;
    std::int32_t usageThrowsOn;
    bool noMaster;
    std::vector<std::int16_t> keys;
    std::vector<std::string> raw;
    std::vector<std::string> logged;
  };
  // Cases share master_ and the log, so each sets both fault switches anew; a fresh link per case
  // keeps records apart, and a null master makes all four listed collectors fail while an empty
  // realtime record is still sent.
  const Case cases[] = {
      {"slave walk fails",
       true,
       0,
       false,
       {422, 423, 601},
       {kNoServices},
       {"(recover) pythonProcessInfo Failed: slave walk broke",
        "(recover) pythonGcHeapInfo Failed: slave walk broke"}},
      {"usage reader fails",
       false,
       11,
       false,
       {422, 423, 601, 408},
       {kNoServices, kNoGcCount, kNoGcTime},
       {"(recover) pythonProcessInfo Failed: usage reader broke"}},
      {"no master",
       false,
       0,
       true,
       {},
       {},
       {"(recover) systemMemoryProcess Failed: the link has no master",
        "(recover) pythonProcessInfo Failed: the link has no master",
        "(recover) activeServiceSummaryProcess Failed: the link has no master",
        "(recover) pythonGcHeapInfo Failed: the link has no master"}},
  };
  // One slave, so the slave walk asks the usage reader for pid 11, which the second case makes
  // throw.
  master_.slaves = {{.pid = 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    master_.enumThrows = c.enumThrows;
    usage_.throwOnPid = c.usageThrowsOn;
    fakes::FakeLink link(c.noMaster ? nullptr : &master_);
    Process(link, usage_);
    ASSERT_EQ(link.RealtimeRecords().size(), 1u);
    EXPECT_EQ(Keys(Entries(link.RealtimeRecords()[0])), c.keys);
    EXPECT_EQ(RawHex(link), c.raw);
    std::string log = Log();
    // The log is shared by all cases, so a line is only looked for anywhere in it, not checked to
    // be new.
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ProcessTest, CpuCollectorOnlyLogs) {
  Pass();
  Pass();
  std::string log = Log();
  // Matched with its newline so a longer line cannot count as a hit.
  const std::string message = "failed to read cpu times (not supported platform: arm64)\n";
  auto first = log.find(message);
  ASSERT_NE(first, std::string::npos) << log;
  // Repetitions within a few seconds are held back by the log.
  EXPECT_EQ(log.find(message, first + 1), std::string::npos) << log;
}

TEST_F(ProcessTest, SumsWrapAroundInsteadOfOverflowing) {
  constexpr auto kMax32 = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  // Slave 11 holds the type maxima, so adding slave 12's values wraps each sum: kMax32 + 1 becomes
  // INT32_MIN for 408, and the 64-bit GC count and time sums wrap the same way.
  master_.slaves = {
      {.pid = 11, .gcTime = kMax64, .gcCount = kMax64, .uncollectable = kMax32, .db = {kMax32, 1}},
      {.pid = 12, .gcTime = 1, .gcCount = 1, .uncollectable = 1, .db = {1, 1}},
  };
  usage_.processes = {{11, {1e30, std::numeric_limits<std::uint64_t>::max()}}, {12, {0, 0}}};
  auto entries = Pass();
  EXPECT_EQ(Find(entries, 408).integer, std::numeric_limits<std::int32_t>::min());
  // 2^64 bytes are 2^44 MiB: 424 keeps the low 32 bits.
  EXPECT_EQ(Find(entries, 406).integer, std::int64_t{1} << 44);
  EXPECT_EQ(Find(entries, 424).integer, 0);
  ASSERT_EQ(RawHex(link_).size(), 4u);
  EXPECT_EQ(RawHex(link_)[0],
            Hex("00 00 00 0D 01 10 03 07 64 65 66 61 75 6C 74 04 80 00 00 00 01 02"));
  EXPECT_EQ(RawHex(link_)[2], Hex("00 00 00 12 08 80 00 00 00 00 00 00 00"));
  EXPECT_EQ(RawHex(link_)[3], Hex("00 00 00 11 08 80 00 00 00 00 00 00 00"));

  // The change from there wraps too.
  master_.slaves = {{.pid = 11, .uncollectable = 1}};
  // The baseline is now INT32_MIN and the total 1, so 1 - INT32_MIN = 2^31 + 1 wraps to INT32_MIN
  // + 1.
  EXPECT_EQ(Find(Pass(), 408).integer, std::numeric_limits<std::int32_t>::min() + 1);
}

TEST_F(ProcessTest, ReadsThisHostByDefault) {
  // Without a reader argument Process reads this machine, so the slave is this test process and
  // its resident memory makes 406 positive.
  master_.slaves = {{.pid = static_cast<std::int32_t>(::getpid()), .db = {1, 0}}};
  Process(link_);
  ASSERT_EQ(link_.RealtimeRecords().size(), 1u);
  auto entries = Entries(link_.RealtimeRecords()[0]);
  EXPECT_EQ(Keys(entries), kFullPass);
  EXPECT_GT(Find(entries, 406).integer, 0);
  ASSERT_EQ(RawHex(link_).size(), 4u);
  EXPECT_EQ(RawHex(link_)[0], Hex("00 00 00 0D 01 0C 03 07 64 65 66 61 75 6C 74 01 01 00"));
}

TEST(GetProcessUsedMemoryTest, OwnResidentMemoryInKiB) {
  FakeUsage usage;
  // With no entry for this pid the read fails and the result is 0.
  EXPECT_EQ(GetProcessUsedMemory(usage), 0u);
  // 10 MiB + 1023 bytes is 10486783 bytes; dividing by 1024 and truncating gives 10240 KiB.
  usage.processes[static_cast<std::int32_t>(::getpid())] = {50, 10 * 1024 * 1024 + 1023};
  EXPECT_EQ(GetProcessUsedMemory(usage), 10240u);
  // The overload without a reader reads this process itself.
  EXPECT_GT(GetProcessUsedMemory(), 0u);
}

}  // namespace
}  // namespace recorder
