/*
 * Tests the service dump handlers against a fake master, fixed host facts and a fixed clock. They
 * cover dump file names and figures, the header written before the slaves' blocks, the request
 * asking every slave to append to the dump, the list, fetch and delete requests over the dump
 * directory, and the GC and text reset acknowledgements. Each test loads a configuration whose
 * dump directory lies in a temporary directory and sets instance id 7. FakeMaster plays the
 * slaves, appending their blocks from threads of their own through AppendServiceDumpLines, so the
 * dump lock orders header and blocks.
 */
#include "handler/service_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "fakes/fake_clock.h"
#include "fakes/hex_bytes.h"
#include "fakes/listening_socket.h"
#include "fakes/table_cells.h"
#include "fakes/temp_dir.h"

namespace handler {
namespace {

using ProtocolExtension::LONG_BYTES;
using ProtocolExtension::STRING;
using ProtocolExtension::TMAP;
using testutil::ToHex;
namespace fs = std::filesystem;

// What one SendCommandToSlave call carried; mustResponse records only whether a response packet
// was given.
struct SentCommand {
  bool onlyFirst = false;
  std::string name;
  std::string param;
  bool mustResponse = false;
};

// A master whose slaves append their blocks to a dump the way the slave side
// does: each on a thread of its own, through the dump lock. Every fan-out is
// recorded, with whether the dump lock was held while it ran.
class FakeMaster : public common::IMasterAgent {
 public:
  // Joins the slave threads before the fields they write are destroyed.
  ~FakeMaster() override { JoinSlaves(); }

  void EnumSlaveInfo(const common::SlaveInfoCallback&) override {}
  common::AgentInfo& GetAgentInfo() override { return info; }
  bool GetPreventCallstack() override { return preventCallstack; }
  std::int64_t GetSlaveListVersion() override { return 0; }
  float ProcessActiveService(common::ActiveServices&) override { return 0; }
  void ResetText() override { ++resets; }
  // Records each call, and whether ServiceDumpLock was already held, by probing it with try_lock
  // and releasing it again when the probe took it. For a service dump command it starts one thread
  // per entry of slaveBlocks, each appending its block to the path named in the JSON parameter and
  // storing its status under statusLock_. The threads hold a reference to their block, so
  // slaveBlocks must not change until JoinSlaves. Always returns false.
  bool SendCommandToSlave(bool onlyFirst, std::string_view commandName, std::string_view paramJson,
                          const std::optional<common::RequestInfo>& mustResponsePacket) override {
    sent.push_back({onlyFirst, std::string(commandName), std::string(paramJson),
                    mustResponsePacket.has_value()});
    dumpLockHeld.push_back(!info.ServiceDumpLock.try_lock());
    if (!dumpLockHeld.back()) info.ServiceDumpLock.unlock();
    if (commandName == "agent_control_service_dump") {
      const std::string path = nlohmann::json::parse(paramJson).at("dump_file_path");
      for (const std::vector<std::string>& block : slaveBlocks) {
        slaves_.emplace_back([this, path, &block] {
          common::Status s = AppendServiceDumpLines(info, path, block);
          std::scoped_lock lock(statusLock_);
          slaveStatus.push_back(s);
        });
      }
    }
    return false;
  }
  void SetPreventCallstack(bool) override {}
  void SetProxy(std::shared_ptr<common::IEkvarCommunicator>) override {}

  // Destroying each jthread joins it, so this waits for every slave thread started so far.
  void JoinSlaves() { slaves_.clear(); }

  common::AgentInfo info;
  bool preventCallstack = false;
  int resets = 0;
  // One list of lines per simulated slave; each list is appended as a block by its own thread.
  std::vector<std::vector<std::string>> slaveBlocks;
  std::vector<SentCommand> sent;
  std::vector<bool> dumpLockHeld;
  // One status per finished slave append, in the order the appends finished.
  std::vector<common::Status> slaveStatus;

 private:
  std::mutex statusLock_;
  std::vector<std::jthread> slaves_;
};

class FakeFacts : public HostFacts {
 public:
  std::string HostName() override { return hostName; }
  std::int64_t BootTime() override { return bootTime; }
  std::string Machine() override { return machine; }
  std::string Release() override { return release; }
  std::vector<std::string> Addresses() override { return addresses; }

  // Defaults used by the header tests; a test may blank them to see the fallbacks.
  std::string hostName = "web-1";
  std::int64_t bootTime = 1700000000;
  std::string machine = "x86_64";
  std::string release = "6.1.0";
  std::vector<std::string> addresses = {"127.0.0.1", "192.168.1.5"};
};

// Local broken-down time of a wall clock point, used to build expected dump times and file names
// in the test's own time zone.
std::tm Local(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::string Format(const std::tm& local, const char* format) {
  char text[64];
  // Returns only what strftime wrote; a text that would not fit in 64 bytes gives an empty string.
  return std::string(text, std::strftime(text, sizeof(text), format, &local));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // Splits on newlines; the final newline adds no empty element, while blank lines inside stay as
  // empty strings.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> SlaveBlock(int pid) {
  return {fmt::format("[Python Process - pid({}), ppid(1)]\n", pid),
          "[Current Active List: 1 count(s)]\n",
          fmt::format("D:10.0.0.{}:2024-03-05/08:09:10:12\n", pid % 256), "\n", "\n"};
}

// Every request carries RequestKey 913, which the dump command passes on as request_id; a body is
// written only when one is given.
ProtocolExtension::InputPacketData Request(common::SubCommandKey sub, const common::TYPE* body) {
  ProtocolExtension::InputPacketData p;
  p.RequestKey = 913;
  p.CmdKey = AppConfig::CommandAgentControl;
  p.SubKey = sub;
  if (body != nullptr) p.WriteType(*body);
  return p;
}

// A map body with the name under fileName, the form the get and delete handlers read.
ProtocolExtension::InputPacketData NameRequest(common::SubCommandKey sub, std::string name) {
  TMAP body;
  body.Set("fileName", std::make_unique<STRING>(std::move(name)));
  return Request(sub, &body);
}

// Uses lstat, so a dangling link or a FIFO counts as existing and no link is followed.
bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class ServiceDumpTest : public testing::Test {
 protected:
  // Configuration is reset first so no earlier test leaves any behind; instance id 7 appears in
  // every dump name below.
  void SetUp() override {
    AppConfig::ResetForTesting();
    fs::create_directories(dumpDir());
    Load(dumpDir().string());
    AppConfig::SetInstanceId(7);
  }
  void TearDown() override {
    // Slave threads are joined before the log stream closes and the configuration is reset, since
    // they may still be appending.
    master_.JoinSlaves();
    AppConfig::CloseLogStream();
    AppConfig::ResetForTesting();
  }

  // Writes an ini naming the log directory and the given dump directory, then refreshes the
  // configuration from it.
  void Load(const std::string& serviceDumpDir) {
    std::string path =
        dir_.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir_.File("logs") +
                                       "\nservice_dump_dir = " + serviceDumpDir + "\n");
    // Each load sets the file's times one second past the previous load, so two loads within the
    // same wall second still differ in modification time.
    ++mtime_;
    struct timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto r = AppConfig::RefreshConfiguration(path);
    ASSERT_TRUE(r.ok()) << r.message();
  }

  fs::path dumpDir() const { return dir_.path() / "dumps"; }
  std::string WriteDump(const std::string& name, std::string_view content) const {
    return dir_.Write(("dumps/" + name), content);
  }
  // The text of every log file joined, for finding the Diag lines the handlers write.
  std::string AgentLogText() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir_.File("logs"))) {
      text += fakes::TempDir::Read(e.path().string());
    }
    return text;
  }

  // Runs a handler against the fake master, checks which kind of answer it reports, and returns
  // the bytes it wrote.
  common::ByteBuffer Run(CommandHandler handler, const ProtocolExtension::InputPacketData& request,
                         Answer expected = Answer::Reply) {
    common::ByteBuffer result;
    EXPECT_EQ(handler(result, request, master_), expected);
    return result;
  }

  FakeMaster master_;
  FakeFacts facts_;
  // A fixed wall time, so the expected dump time and file names never depend on when the test
  // runs.
  fakes::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1709626150))};
  fakes::TempDir dir_;
  time_t mtime_ = 1700000000;
};

TEST(ServiceDumpFileName, InstanceTimeAndCounter) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 8;
  t.tm_min = 9;
  t.tm_sec = 10;
  // tm_mon counts from zero, so 2 prints as 03; the counter prints as unsigned up to 4294967295,
  // and a negative instance keeps its minus sign.
  EXPECT_EQ(ServiceDumpFileName(7, t, 1), "service_dump_7_20240305_080910_1.txt");
  EXPECT_EQ(ServiceDumpFileName(7, t, 2), "service_dump_7_20240305_080910_2.txt");
  EXPECT_EQ(ServiceDumpFileName(-1, t, 4294967295u),
            "service_dump_-1_20240305_080910_4294967295.txt");
}

TEST(GetServiceDumpFigures, CpuAndMemory) {
  struct Case {
    const char* name;
    std::vector<float> cpu;
    std::optional<common::MemoryStat> memory;
    ServiceDumpFigures want;
  } cases[] = {
      {"nothing held", {}, std::nullopt, {}},
      {"three entries only", {10, 5, 20}, std::nullopt, {}},
      {"four entries", {10, 5, 20, 5}, std::nullopt, {20, 20, 60, 0, 0}},
      {"idle raised to 0", {50, 30, 20, 10}, std::nullopt, {20, 90, 0, 0, 0}},
      {"memory", {}, common::MemoryStat{17179869184, 8589934592, 50}, {0, 0, 0, 16384, 8192}},
      {"memory truncated", {}, common::MemoryStat{1048575, 2097151, 0}, {0, 0, 0, 0, 1}},
  };
  // With four entries, user is the third, system the sum of the first, second and fourth, and idle
  // is 100 minus both: {10,5,20,5} gives 20, 20 and 60, while {50,30,20,10} gives system 90 and an
  // idle of -10 raised to 0. Three or no entries give all zeros. Memory bytes are divided by
  // 1048576 and truncated, so 1048575 gives 0 and 2097151 gives 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceDumpFigures f = GetServiceDumpFigures(c.cpu, c.memory);
    EXPECT_FLOAT_EQ(f.User, c.want.User);
    EXPECT_FLOAT_EQ(f.System, c.want.System);
    EXPECT_FLOAT_EQ(f.Idle, c.want.Idle);
    EXPECT_EQ(f.TotalMB, c.want.TotalMB);
    EXPECT_EQ(f.UsedMB, c.want.UsedMB);
  }
}

TEST(IsPlainServiceDumpName, Table) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"service_dump_7_20240305_080910_1.txt", true},
      {"a", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc/hosts", false},
      {"/etc/hosts", false},
      {"a/b", false},
      {"a..b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
  };
  // Unlike IsPlainFileName, a name containing ".." anywhere is refused here, not only "." and ".."
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.name));
    EXPECT_EQ(IsPlainServiceDumpName(c.name), c.plain);
  }
}

// The fourteen header lines in order, ending with a blank line after the memory line; index 7 is
// the platform line, expected as amd64 only on x86_64.
std::vector<std::string> ExpectedHeader(const fakes::FakeClock& clock, const std::string& host,
                                        const std::string& boot, const std::string& os,
                                        const std::string& ips, const std::string& cpu,
                                        const std::string& memory) {
  return {"Dump Time: " + Format(Local(clock.WallNow()), "%Y-%m-%d %H:%M:%S"),
          "Host Name: " + host,
          fmt::format("User Id: {}", ::getuid()),
          fmt::format("Group Id: {}", ::getgid()),
          fmt::format("Process ID: {}", ::getpid()),
          "Boot time: " + boot,
          "OS Version: " + os,
          "Process Platform: amd64",
          "64bit Process: true",
          "IP Address: " + ips,
          "",
          cpu,
          memory,
          ""};
}

TEST_F(ServiceDumpTest, HeaderLinesInOrder) {
  const std::string path = (dumpDir() / "h.txt").string();
  ASSERT_TRUE(writeBasicInfo(path,
                             GetServiceDumpFigures(std::vector<float>{10, 5, 20, 5},
                                                   common::MemoryStat{17179869184, 8589934592, 50}),
                             facts_, clock_)
                  .ok());
  std::vector<std::string> want =
      ExpectedHeader(clock_, "web-1", "1700000000", "x86_64 6.1.0", "127.0.0.1, 192.168.1.5, ",
                     "System CPU(%): 40.00% (user: 20.00%, system: 20.00%, idle: 60.00%)",
                     "System Memory (MB) total: 16384, used: 8192, free: 8192");
#if !defined(__x86_64__)
  // On other targets the platform line is taken from the file itself, as its text depends on the
  // build target.
  want[7] = Lines(fakes::TempDir::Read(path))[7];
#endif
  EXPECT_EQ(Lines(fakes::TempDir::Read(path)), want);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The header file gets mode 0666 less the process umask; the lambda reads the umask by setting
  // it to 0 and restoring it at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(ServiceDumpTest, HeaderFallbacksWhenFactsCannotBeRead) {
  facts_.hostName = "";
  facts_.bootTime = 0;
  facts_.machine = "";
  facts_.release = "";
  facts_.addresses = {};
  const std::string path = (dumpDir() / "h.txt").string();
  ASSERT_TRUE(writeBasicInfo(path, GetServiceDumpFigures({}, std::nullopt), facts_, clock_).ok());
  // An empty machine and release still leave their joining space, an unknown boot time prints 0,
  // and with no figures every percentage and size is zero.
  std::vector<std::string> want = ExpectedHeader(
      clock_, "", "0", " ", "", "System CPU(%): 0.00% (user: 0.00%, system: 0.00%, idle: 0.00%)",
      "System Memory (MB) total: 0, used: 0, free: 0");
#if !defined(__x86_64__)
  want[7] = Lines(fakes::TempDir::Read(path))[7];
#endif
  EXPECT_EQ(Lines(fakes::TempDir::Read(path)), want);
}

// A link or a FIFO planted where the header goes is neither followed nor
// waited on.
TEST_F(ServiceDumpTest, HeaderIsNotWrittenThroughALinkOrIntoAFifo) {
  const std::string sibling = dir_.Write("sibling.txt", "outside");
  ASSERT_EQ(::symlink(sibling.c_str(), (dumpDir() / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dumpDir() / "fifo.txt").c_str(), 0666), 0);
  // Writing must fail on both, without following the link or blocking on the FIFO, which has no
  // reader.
  for (const char* name : {"link.txt", "fifo.txt"}) {
    SCOPED_TRACE(name);
    common::Status s =
        writeBasicInfo((dumpDir() / name).string(), ServiceDumpFigures{}, facts_, clock_);
    EXPECT_FALSE(s.ok());
  }
  EXPECT_EQ(fakes::TempDir::Read(sibling), "outside");
}

TEST_F(ServiceDumpTest, DumpWithThreeSlaves) {
  master_.preventCallstack = true;
  master_.slaveBlocks = {SlaveBlock(4242), SlaveBlock(4243), SlaveBlock(4244)};
  {
    std::scoped_lock lock(master_.info.InfoLock);
    master_.info.CpuInfo = {10, 5, 20, 5};
    master_.info.MemoryInfo = common::MemoryStat{17179869184, 8589934592, 50};
  }
  common::ByteBuffer result;
  // The command answers later, so nothing is written to the result now.
  EXPECT_EQ(AgentControlServiceDump(result, Request(60, nullptr), master_, clock_, facts_),
            Answer::Later);
  EXPECT_TRUE(result.empty());
  // Waits for every slave thread, so the file and the statuses are complete before they are
  // checked.
  master_.JoinSlaves();

  const std::string name =
      ServiceDumpFileName(7, Local(clock_.WallNow()), 1);  // the first dump of the process
  const std::string path = (dumpDir() / name).string();
  ASSERT_EQ(master_.sent.size(), 1u);
  EXPECT_FALSE(master_.sent[0].onlyFirst);
  EXPECT_EQ(master_.sent[0].name, "agent_control_service_dump");
  // The parameter is serialised in this key order: request_id from the request, the full dump
  // path, and prevent_call_stack from the master.
  EXPECT_EQ(master_.sent[0].param,
            nlohmann::ordered_json(
                {{"request_id", 913}, {"dump_file_path", path}, {"prevent_call_stack", true}})
                .dump());
  EXPECT_FALSE(master_.sent[0].mustResponse);
  // The handler holds the dump lock while it asks the slaves, so their appends, which take the
  // same lock, wait until it lets go.
  EXPECT_TRUE(master_.dumpLockHeld[0]);
  ASSERT_EQ(master_.slaveStatus.size(), 3u);
  for (const common::Status& s : master_.slaveStatus) EXPECT_TRUE(s.ok()) << s.message();

  const std::string text = fakes::TempDir::Read(path);
  std::vector<std::string> lines = Lines(text);
  // Fourteen header lines and five lines from each of the three slaves.
  ASSERT_EQ(lines.size(), 14u + 3 * 5) << text;
  std::vector<std::string> header(lines.begin(), lines.begin() + 14);
  std::vector<std::string> want =
      ExpectedHeader(clock_, "web-1", "1700000000", "x86_64 6.1.0", "127.0.0.1, 192.168.1.5, ",
                     "System CPU(%): 40.00% (user: 20.00%, system: 20.00%, idle: 60.00%)",
                     "System Memory (MB) total: 16384, used: 8192, free: 8192");
#if !defined(__x86_64__)
  want[7] = header[7];
#endif
  EXPECT_EQ(header, want);

  // Each slave's block whole, in whatever order the slaves got the lock.
  std::string rest(
      text.begin() + static_cast<std::ptrdiff_t>(text.find("\n\n", text.find("System Memory")) + 2),
      text.end());
  // Every order of the three whole blocks is tried; lines from two slaves interleaved would match
  // none of them.
  std::vector<std::string> blocks;
  for (const auto& b : master_.slaveBlocks) {
    blocks.push_back(std::accumulate(b.begin(), b.end(), std::string()));
  }
  std::sort(blocks.begin(), blocks.end());
  bool matched = false;
  do {
    matched = matched || rest == blocks[0] + blocks[1] + blocks[2];
  } while (std::next_permutation(blocks.begin(), blocks.end()));
  EXPECT_TRUE(matched) << rest;

  // The next dump in the same second gets the next counter.
  EXPECT_EQ(AgentControlServiceDump(result, Request(60, nullptr), master_, clock_, facts_),
            Answer::Later);
  // The clock has not moved, so only the counter tells the second file name from the first.
  master_.JoinSlaves();
  EXPECT_TRUE(Exists(dumpDir() / ServiceDumpFileName(7, Local(clock_.WallNow()), 2)));
}

TEST_F(ServiceDumpTest, DumpCreatesAMissingDirectory) {
  // A dump directory three levels below an existing one, none of them created yet.
  const fs::path nested = dir_.path() / "a" / "b" / "dumps";
  Load(nested.string());
  common::ByteBuffer result;
  AgentControlServiceDump(result, Request(60, nullptr), master_, clock_, facts_);
  EXPECT_TRUE(Exists(nested / ServiceDumpFileName(7, Local(clock_.WallNow()), 1)));
}

// The slaves are asked even when the header cannot be written; they refuse
// the file on their side.
TEST_F(ServiceDumpTest, DumpThatCannotBeWrittenStillReachesTheSlaves) {
  // A regular file stands where the dump directory should be, so neither the header nor the
  // slaves' lines can be written.
  const std::string blocker = dir_.Write("not-a-dir", "x");
  Load(blocker);
  master_.slaveBlocks = {SlaveBlock(1)};
  common::ByteBuffer result;
  EXPECT_EQ(AgentControlServiceDump(result, Request(60, nullptr), master_, clock_, facts_),
            Answer::Later);
  master_.JoinSlaves();
  EXPECT_TRUE(result.empty());
  ASSERT_EQ(master_.sent.size(), 1u);
  ASSERT_EQ(master_.slaveStatus.size(), 1u);
  EXPECT_FALSE(master_.slaveStatus[0].ok());
  // The file in the way keeps its content.
  EXPECT_EQ(fakes::TempDir::Read(blocker), "x");
}

TEST_F(ServiceDumpTest, SlaveLinesOnlyIntoAFileOfTheDumpDirectory) {
  const std::string sibling = dir_.Write("sibling.txt", "outside");
  ASSERT_EQ(::symlink(sibling.c_str(), (dumpDir() / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dumpDir() / "fifo.txt").c_str(), 0666), 0);
  const std::string dir = dumpDir().string();
  const std::vector<std::string> lines = {"line\n"};
  // Refused: a file beside the directory, a traversal back to it, a link and a FIFO inside, the
  // directory itself, a relative name, a doubled slash, and a new file in the parent directory.
  for (const std::string& path :
       {sibling, dir + "/../sibling.txt", dir + "/link.txt", dir + "/fifo.txt", dir + "/",
        std::string("sibling.txt"), dir + "//x.txt", (dir_.path() / "x.txt").string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(AppendServiceDumpLines(master_.info, path, lines).ok());
  }
  EXPECT_EQ(fakes::TempDir::Read(sibling), "outside");
  EXPECT_FALSE(Exists(dir_.path() / "x.txt"));

  // A plain new name inside the directory is created by the first append and appended to by the
  // second.
  ASSERT_TRUE(AppendServiceDumpLines(master_.info, dir + "/ok.txt", lines).ok());
  ASSERT_TRUE(AppendServiceDumpLines(master_.info, dir + "/ok.txt", lines).ok());
  EXPECT_EQ(fakes::TempDir::Read(dir + "/ok.txt"), "line\nline\n");
}

struct TableRow {
  std::string fileName;
  std::string size;
  std::string lastModified;
  bool operator==(const TableRow&) const = default;
};
// Lets gtest print rows in failure messages.
std::ostream& operator<<(std::ostream& os, const TableRow& r) {
  return os << "{" << r.fileName << ", " << r.size << ", " << r.lastModified << "}";
}

struct DumpList {
  std::vector<TableRow> rows;
  std::unique_ptr<common::TYPE> properties;
};

// Reads a table head with the three expected column names, then up to its row count of three-cell
// rows, stopping early if the bytes run out, then one encoded properties value; every byte must be
// used.
DumpList ReadDumpList(std::span<const std::uint8_t> bytes) {
  DumpList out;
  ByteOrder::Reader reader(bytes);
  const std::int32_t rows = fakes::ReadTableHead(reader, {"fileName", "size", "lastModified"});
  for (std::int32_t i = 0; i < rows && !reader.Empty(); ++i) {
    TableRow row;
    row.fileName = fakes::CellText(reader, common::DT_STRING);
    row.size = fakes::CellText(reader, common::DT_LONG);
    row.lastModified = fakes::CellText(reader, common::DT_LONG);
    out.rows.push_back(row);
  }
  auto props = ProtocolExtension::Decode(reader);
  EXPECT_TRUE(props.ok()) << props.message();
  EXPECT_TRUE(reader.Empty());
  out.properties = std::move(*props);
  return out;
}

// Splits milliseconds into seconds and nanoseconds, e.g. 1709626150123 gives 1709626150 s and
// 123000000 ns, and sets access and modification times alike.
void SetModified(const fs::path& p, std::int64_t ms) {
  struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                              {ms / 1000, (ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(ServiceDumpTest, ListShowsThisInstancesDumpsInNameOrder) {
  WriteDump("service_dump_7_20240305_080910_2.txt", "");
  WriteDump("service_dump_7_20240305_080910_1.txt", "abc");
  // Names of another instance, another extension, a longer instance id beginning with 7, and a
  // name not shaped like a dump must all be left out.
  for (const char* other : {"service_dump_8_20240305_080910_1.txt", "service_dump_7_x.log",
                            "service_dump_70_20240305_080910_1.txt", "other.txt"}) {
    WriteDump(other, "zz");
  }
  SetModified(dumpDir() / "service_dump_7_20240305_080910_1.txt", 1709626150123);
  SetModified(dumpDir() / "service_dump_7_20240305_080910_2.txt", 1709626151000);

  DumpList list = ReadDumpList(Run(AgentControlServiceDumpList, Request(61, nullptr)));
  // Rows come in name order, not time order; the empty file's size reads as <null>, and
  // modification times are in milliseconds.
  std::vector<TableRow> want = {
      {"service_dump_7_20240305_080910_1.txt", "3", "1709626150123"},
      {"service_dump_7_20240305_080910_2.txt", "<null>", "1709626151000"},
  };
  EXPECT_EQ(list.rows, want);
  const auto* props = dynamic_cast<const TMAP*>(list.properties.get());
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->GetString("dir"), dumpDir().string());
  const auto* agent = dynamic_cast<const ProtocolExtension::INT*>(props->Find("agent_id"));
  ASSERT_NE(agent, nullptr);
  // The agent id expected here is 65536 plus the instance id 7.
  EXPECT_EQ(agent->Data, 65536 + 7);
}

TEST_F(ServiceDumpTest, ListOfAMissingDirectoryHasNoRows) {
  Load((dir_.path() / "missing").string());
  DumpList list = ReadDumpList(Run(AgentControlServiceDumpList, Request(61, nullptr)));
  // A missing directory gives an empty table, not an error, and the configured path is still
  // reported.
  EXPECT_TRUE(list.rows.empty());
  const auto* props = dynamic_cast<const TMAP*>(list.properties.get());
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->GetString("dir"), (dir_.path() / "missing").string());
}

// Decodes one value; anything other than LONG_BYTES gives nullopt, and LONG_BYTES without data
// gives an empty buffer.
std::optional<common::ByteBuffer> FetchedBytes(std::span<const std::uint8_t> answer) {
  auto decoded = ProtocolExtension::Decode(answer);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  const auto* bytes = dynamic_cast<const LONG_BYTES*>(decoded->get());
  if (bytes == nullptr) return std::nullopt;
  return bytes->Data.value_or(common::ByteBuffer{});
}

TEST_F(ServiceDumpTest, GetAnswersTheFileAsLongBytes) {
  WriteDump("service_dump_7_a.txt", "Dump Time: x\nline\n");
  auto got = FetchedBytes(Run(AgentControlServiceDumpGet, NameRequest(62, "service_dump_7_a.txt")));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "Dump Time: x\nline\n");

  WriteDump("service_dump_7_empty.txt", "");
  // An empty dump is still answered, with five bytes and no payload, rather than with nothing.
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpGet, NameRequest(62, "service_dump_7_empty.txt"))),
            "23 00 00 00 00");
}

TEST_F(ServiceDumpTest, GetAnswersAtMostTheFirstFourMebibytes) {
  std::string big(static_cast<std::size_t>(kMaxServiceDumpFetchBytes) + 100, 'a');
  // A digit every 4096 bytes makes any window other than the file's start fail the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i % 10);
  WriteDump("service_dump_7_big.txt", big);
  auto got =
      FetchedBytes(Run(AgentControlServiceDumpGet, NameRequest(62, "service_dump_7_big.txt")));
  ASSERT_TRUE(got);
  // The answer stops at kMaxServiceDumpFetchBytes even though the file is 100 bytes longer.
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kMaxServiceDumpFetchBytes));
  EXPECT_TRUE(std::equal(got->begin(), got->end(), big.begin()));
}

TEST_F(ServiceDumpTest, DeleteRemovesAPlainName) {
  const std::string file = WriteDump("service_dump_7_a.txt", "x");
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, "service_dump_7_a.txt"))),
            "01 01");
  EXPECT_FALSE(Exists(file));
  // Gone already: still BYTE 1, with the failure logged.
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, "service_dump_7_a.txt"))),
            "01 01");
  // The failed second removal is logged with the full path.
  EXPECT_NE(AgentLogText().find("[Diag] AgentControlServiceDumpDelete - remove failed: " +
                                dumpDir().string() + "/service_dump_7_a.txt"),
            std::string::npos);
}

// Names from the data server never reach outside the dump directory: a file
// beside it and the target of a link inside it survive every request, a
// FIFO is not waited on, and nothing is answered for a fetch.
TEST_F(ServiceDumpTest, HostileNamesTouchNothingOutsideTheDirectory) {
  const std::string sibling = dir_.Write("sibling.txt", "outside");
  const std::string kept = WriteDump("kept.txt", "inside");
  ASSERT_EQ(::symlink(sibling.c_str(), (dumpDir() / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("../sibling.txt", (dumpDir() / "rel-link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dumpDir() / "fifo.txt").c_str(), 0666), 0);
  fs::create_directory(dumpDir() / "sub");

  // Traversal, absolute and empty names, directory names, a real file's name followed by a NUL, LF
  // or CR, and the links and the FIFO inside the directory.
  const std::vector<std::string> names = {
      "../sibling.txt",
      sibling,
      "sub/../../sibling.txt",
      "",
      ".",
      "..",
      "sub",
      std::string("kept.txt\0x", 10),
      "kept.txt\n",
      "kept.txt\r",
      "link.txt",
      "rel-link.txt",
      "fifo.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(ToHex(name));
    // A refused fetch writes no bytes at all.
    EXPECT_EQ(ToHex(Run(AgentControlServiceDumpGet, NameRequest(62, name))), "");
  }
  EXPECT_EQ(AgentLogText().find("kept.txt\n"), std::string::npos);
  // A newline in a requested name is logged escaped as \x0a, so it cannot split a log line.
  EXPECT_NE(AgentLogText().find("filePath not found: " + dumpDir().string() + "/kept.txt\\x0a"),
            std::string::npos);

  for (const std::string& name : names) {
    SCOPED_TRACE(ToHex(name));
    // Delete acknowledges every request alike, whether or not anything was removed.
    EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, name))), "01 01");
  }
  EXPECT_EQ(fakes::TempDir::Read(sibling), "outside");
  EXPECT_EQ(fakes::TempDir::Read(kept), "inside");
  EXPECT_TRUE(fs::is_directory(dumpDir() / "sub"));
  // The link inside survives as well as its target.
  EXPECT_TRUE(Exists(dumpDir() / "link.txt"));
  EXPECT_TRUE(Exists(sibling));

  // A body that is not a map is an empty name.
  STRING notAMap("kept.txt");
  // A body that is not a map is read as an empty name, so get answers nothing and delete only
  // acknowledges.
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpGet, Request(62, &notAMap))), "");
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, Request(63, &notAMap))), "01 01");
  EXPECT_EQ(fakes::TempDir::Read(kept), "inside");
}

// The dump directory is shared (/tmp by default): fetch and delete reach only
// the regular files named like a dump, of any instance, and delete only those
// of the master's own user. Another program's file, socket or FIFO is neither
// answered nor removed.
TEST_F(ServiceDumpTest, GetAndDeleteReachOnlyDumpFiles) {
  // A listening socket at a dump-shaped name, to be refused like the FIFO, the directory and the
  // link.
  fakes::ListeningSocket socket((dumpDir() / "service_dump_7_sock.txt").string());
  ASSERT_TRUE(socket.listening());
  fakes::ListeningSocket plainSocket((dumpDir() / "app.sock").string());
  ASSERT_TRUE(plainSocket.listening());
  ASSERT_EQ(::mkfifo((dumpDir() / "service_dump_7_fifo.txt").c_str(), 0666), 0);
  fs::create_directory(dumpDir() / "service_dump_7_dir.txt");
  const std::string own = WriteDump("service_dump_7_20240305_080910_1.txt", "own dump");
  ASSERT_EQ(::symlink(own.c_str(), (dumpDir() / "service_dump_7_link.txt").c_str()), 0);
  // Regular files whose names fail the dump pattern: no instance, a letter for the instance, a
  // leading prefix, or a longer extension.
  const std::vector<std::string> others = {"secret.txt",
                                           "notes.log",
                                           "service_dump_7_x.log",
                                           "service_dump_.txt",
                                           "service_dump_x_1.txt",
                                           "xservice_dump_7_1.txt",
                                           "service_dump_7_1.txt.bak"};
  for (const std::string& name : others) WriteDump(name, "another program's");
  const std::vector<std::string> refused = {"service_dump_7_sock.txt", "app.sock",
                                            "service_dump_7_fifo.txt", "service_dump_7_dir.txt",
                                            "service_dump_7_link.txt"};

  std::vector<std::string> names = others;
  names.insert(names.end(), refused.begin(), refused.end());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ToHex(Run(AgentControlServiceDumpGet, NameRequest(62, name))), "");
    EXPECT_NE(AgentLogText().find("[Diag] AgentControlServiceDumpGet - filePath not found: " +
                                  (dumpDir() / name).string()),
              std::string::npos);
    EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, name))), "01 01");
    EXPECT_NE(AgentLogText().find("[Diag] AgentControlServiceDumpDelete - remove failed: " +
                                  (dumpDir() / name).string()),
              std::string::npos);
    // Every name is still there after both requests.
    EXPECT_TRUE(Exists(dumpDir() / name));
  }
  for (const std::string& name : others) {
    EXPECT_EQ(fakes::TempDir::Read((dumpDir() / name).string()), "another program's") << name;
  }
  EXPECT_EQ(fakes::TempDir::Read(own), "own dump");

  // Dumps of this and of earlier instance ids are fetched and deleted.
  for (const std::string& name : {std::string("service_dump_7_20240305_080910_1.txt"),
                                  std::string("service_dump_-1_20240101_000000_3.txt"),
                                  std::string("service_dump_8_a.txt")}) {
    SCOPED_TRACE(name);
    WriteDump(name, name);
    // Instance ids other than 7, -1 included, are fetched and deleted too when the file is a
    // dump-named regular file of the master's user.
    auto got = FetchedBytes(Run(AgentControlServiceDumpGet, NameRequest(62, name)));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), name);
    EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, name))), "01 01");
    EXPECT_FALSE(Exists(dumpDir() / name));
  }
}

// A dump-named file of another user is not removed (the master running as
// root could).
TEST_F(ServiceDumpTest, DeleteLeavesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string name = "service_dump_7_20240305_080910_9.txt";
  const std::string file = WriteDump(name, "theirs");
  // The file is given to uid 65534, so it is no longer the master's own; only root can do this.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // Delete still acknowledges, but the file stays and the refusal is logged.
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, name))), "01 01");
  EXPECT_EQ(fakes::TempDir::Read(file), "theirs");
  EXPECT_NE(AgentLogText().find("AgentControlServiceDumpDelete - remove failed: " + file),
            std::string::npos);
}

TEST(IsServiceDumpFileName, Table) {
  struct Case {
    std::string name;
    bool dump;
  } cases[] = {
      {"service_dump_7_20240305_080910_1.txt", true},
      {"service_dump_-1_20240305_080910_1.txt", true},
      {"service_dump_32767_x.txt", true},
      {"service_dump_7_.txt", true},
      {"service_dump_7.txt", false},
      {"service_dump_.txt", false},
      {"service_dump_-_1.txt", false},
      {"service_dump_x_1.txt", false},
      {"service_dump_7_1.log", false},
      {"service_dump_7_1.txt.bak", false},
      {"Service_dump_7_1.txt", false},
      {"secret.txt", false},
      {"service_dump_7_../x.txt", false},
      {"service_dump_7_a..b.txt", false},
      {"service_dump_7_a/b.txt", false},
      {"service_dump_7_a\nb.txt", false},
      {std::string("service_dump_7_a\0.txt", 22), false},
  };
  // A dump name is service_dump_, an optional minus with digits, an underscore, a rest with no
  // slash, ".." or control byte that may be empty, then .txt at the very end, matched case by
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToHex(c.name));
    EXPECT_EQ(IsServiceDumpFileName(c.name), c.dump);
  }
}

TEST_F(ServiceDumpTest, GetAndDeleteWithoutTheDirectoryAnswerNothing) {
  const fs::path missing = dir_.path() / "missing";
  Load(missing.string());
  // Without the directory, delete answers no bytes at all, like get, instead of its usual
  // acknowledgement; both log the missing path.
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpGet, NameRequest(62, "a.txt"))), "");
  EXPECT_EQ(ToHex(Run(AgentControlServiceDumpDelete, NameRequest(63, "a.txt"))), "");
  const std::string log = AgentLogText();
  EXPECT_NE(log.find("[Diag] AgentControlServiceDumpGet - path not found: " + missing.string()),
            std::string::npos);
  EXPECT_NE(log.find("[Diag] AgentControlServiceDumpDelete - path not found: " + missing.string()),
            std::string::npos);
}

TEST_F(ServiceDumpTest, GcGoesToEverySlaveAndIsAcknowledged) {
  // GC goes to every slave, not only the first, with an empty parameter and no response packet,
  // and is acknowledged at once.
  EXPECT_EQ(ToHex(Run(AgentControlGc, Request(10, nullptr))), "01 01");
  ASSERT_EQ(master_.sent.size(), 1u);
  EXPECT_FALSE(master_.sent[0].onlyFirst);
  EXPECT_EQ(master_.sent[0].name, "agent_control_gc");
  EXPECT_EQ(master_.sent[0].param, "");
  EXPECT_FALSE(master_.sent[0].mustResponse);
}

TEST_F(ServiceDumpTest, TextResetIsAcknowledged) {
  EXPECT_EQ(ToHex(Run(AgentTextControlReset, Request(1, nullptr))), "01 01");
  // The reset request calls the master's ResetText exactly once.
  EXPECT_EQ(master_.resets, 1);
}

}  // namespace
}  // namespace handler
