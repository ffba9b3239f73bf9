// Starts the real binary: command-line refusal, start-up with the agent log
// file, the two signals, and a configuration that cannot be loaded.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "fakes/proxy_process.h"
#include "fakes/temp_dir.h"

namespace {

// Names given to every ProxyProcess as its fourth argument, the variables to take out of the
// child's environment, so that settings in the test runner's own environment do not reach the
// binary; the debug test drops the first entry when it passes DBG_SERVER_ADDRESS itself.
const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL", "AGENT_PY_DBG",
                                         "APP_DIR_ROOT", "TALVOREN_CONFIG_FILE"};

// Expected agent log file name for today in local time: "agent_", eight digits of year, month and
// day, the suffix, ".log". For example, the suffix "_1000_12" gives "agent_" plus those digits
// plus "_1000_12.log". The 16-byte buffer holds the eight digits and the terminator.
std::string AgentLogName(const char* suffix) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  return std::string("agent_") + date + suffix + ".log";
}

// False when the child was killed by a signal, because WIFEXITED is checked before the exit code
// is read.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Binds a Unix socket at `path` and closes it, leaving the socket file behind
// as a crashed listener would.
void LeaveSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves at least one byte for the terminating zero, which memcpy does not copy; the
  // zero-initialized addr supplies it.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // bind creates the socket file on disk; close does not unlink it, so the file stays behind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// An empty argument list and a list holding only the configuration path must both exit with 2,
// write "-1" alone to standard error and write nothing to standard output.
TEST(ProcessE2E, TooFewArgumentsRefuseWithStatusTwo) {
  fakes::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {{}, {dir.File("talvoren.ini")}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    fakes::ProxyProcess proxy(dir.path().string(), args, {}, kUnset);
    ASSERT_TRUE(proxy.started());
    EXPECT_TRUE(ExitedWith(proxy.Wait(), 2));
    EXPECT_EQ(proxy.Stderr(), "-1\n");
    EXPECT_EQ(proxy.Stdout(), "");
  }
}

class RunningProxyTest : public ::testing::TestWithParam<int> {};

TEST_P(RunningProxyTest, StartsLogsSettingsAndStopsOnSignal) {
  fakes::TempDir dir;
  // log_dir names a nested directory that does not exist yet, so finding the log file below also
  // shows that the process creates it.
  const std::string config = dir.Write("talvoren.ini",
                                       "[TALVOREN]\n"
                                       "server_address = 127.0.0.1\n"
                                       "server_port = 5000\n"
                                       "domain_id = 1000\n"
                                       "inst_id = 12\n"
                                       "log_dir = " +
                                           dir.File("logs/agent") + "\n");
  const std::string socket = dir.File("proxy.sock");
  const std::string name_before = AgentLogName("_1000_12");
  fakes::ProxyProcess proxy(dir.path().string(), {config, socket}, {}, kUnset);
  ASSERT_TRUE(proxy.started());

  // The log directory is created and the day's file named after domain and
  // instance; a start just at midnight may carry either date.
  std::string log_file;
  // The 22 dashes separate the configuration line from the settings, and the whole block must
  // appear as one contiguous run in the log.
  const std::string settings = "[Diag] Agent AppConfig: " + config + "\n" + std::string(22, '-') +
                               "\nData server host: 127.0.0.1\nData server port: 5000\n"
                               "Domain id: 1000\nInstance id: 12\n";
  ASSERT_TRUE(fakes::ProxyProcess::Eventually([&] {
    for (const std::string& name : {name_before, AgentLogName("_1000_12")}) {
      std::string candidate = dir.File("logs/agent/" + name);
      if (fakes::ProxyProcess::Read(candidate).find(settings) != std::string::npos) {
        log_file = candidate;
        return true;
      }
    }
    return false;
  })) << proxy.Stderr();

  // Before the file was opened the process log went to standard error.
  std::string err = proxy.Stderr();
  EXPECT_NE(err.find("[Diag] start agent > pid: "), std::string::npos) << err;
  EXPECT_NE(err.find("waiting SIGTERM..."), std::string::npos) << err;
  // The master says where its log went.
  EXPECT_NE(err.find("agent log: " + log_file + "\n"), std::string::npos) << err;

  proxy.Signal(GetParam());
  EXPECT_TRUE(ExitedWith(proxy.Wait(), 0));
  std::string log = fakes::ProxyProcess::Read(log_file);
  // The same " got SIGTERM" text is expected for SIGINT as well. The absence of "agent stop"
  // separates this path from the failed-configuration path, which does print it.
  EXPECT_NE(log.find(" got SIGTERM\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent stop"), std::string::npos) << log;
}

// The lambda turns the signal number into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Signals, RunningProxyTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// The configuration path is never written. The process must still exit with 0, report the load
// failure before " agent stop", and never print its settings.
TEST(ProcessE2E, MissingConfigurationStopsCleanlyWithStatusZero) {
  fakes::TempDir dir;
  const std::string config = dir.File("missing.ini");
  struct Case {
    const char* name;
    bool socket_file;  // else a regular file stands at the socket path
  };
  for (const Case& c :
       {Case{"stale socket file is removed", true}, Case{"other file is left alone", false}}) {
    SCOPED_TRACE(c.name);
    const std::string socket = dir.File("proxy.sock");
    // Both cases share one socket path, so the previous case's file is cleared first.
    std::filesystem::remove(socket);
    if (c.socket_file) {
      LeaveSocketFile(socket);
    } else {
      dir.Write("proxy.sock", "not a socket");
    }
    fakes::ProxyProcess proxy(dir.path().string(), {config, socket}, {}, kUnset);
    ASSERT_TRUE(proxy.started());
    EXPECT_TRUE(ExitedWith(proxy.Wait(), 0));
    std::string err = proxy.Stderr();
    std::size_t failure = err.find("failed to load configuration file: " + config + "\n");
    std::size_t stop = err.find(" agent stop\n");
    EXPECT_NE(failure, std::string::npos) << err;
    EXPECT_NE(stop, std::string::npos) << err;
    EXPECT_LT(failure, stop) << err;
    EXPECT_EQ(err.find("Agent AppConfig"), std::string::npos) << err;
    // The file at the socket path is removed only when it is a socket; a regular file at that path
    // is kept.
    EXPECT_EQ(std::filesystem::exists(socket), !c.socket_file);
  }
}

}  // namespace

namespace {

// Debug mode needs exactly the lowercase third argument "debug", or DBG_SERVER_ADDRESS being
// present, even with an empty value.
TEST(ProcessE2E, DebugModeOnlyFromExactArgumentOrVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    bool debug;
  };
  const Case cases[] = {
      {"third argument debug", {"debug"}, {}, true},
      {"upper case", {"Debug"}, {}, false},
      {"longer word", {"debugx"}, {}, false},
      {"variable present but empty", {}, {"DBG_SERVER_ADDRESS="}, true},
      {"neither", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    // The configuration sets only log_dir. The wait below expects "Instance id: 0", and the log
    // name below has no domain or instance suffix.
    const std::string config =
        dir.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir.File("logs") + "\n");
    std::vector<std::string> args = {config, dir.File("proxy.sock")};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::vector<std::string> unset = kUnset;
    if (!c.env.empty()) unset.erase(unset.begin());  // keep DBG_SERVER_ADDRESS from c.env
    fakes::ProxyProcess proxy(dir.path().string(), args, c.env, unset);
    ASSERT_TRUE(proxy.started());
    const std::string log_file = dir.File("logs/" + AgentLogName(""));
    // In debug mode every agent log line is echoed to standard output, just
    // after it went to the log file.
    const std::string echo = "] [Diag] Agent AppConfig: ";
    ASSERT_TRUE(fakes::ProxyProcess::Eventually([&] {
      std::string log = fakes::ProxyProcess::Read(log_file);
      return log.find("Instance id: 0") != std::string::npos &&
             (!c.debug || proxy.Stdout().find(echo) != std::string::npos);
    })) << proxy.Stderr();
    proxy.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(proxy.Wait(), 0));
    EXPECT_EQ(proxy.Stdout().find(echo) != std::string::npos, c.debug) << proxy.Stdout();
  }
}

}  // namespace

namespace {

// log_dir names a regular file, so the agent log cannot be opened there. The process keeps running
// and prints its settings to standard error.
TEST(ProcessE2E, UnusableLogDirectoryKeepsTheProcessServingOnStandardError) {
  fakes::TempDir dir;
  const std::string regular = dir.Write("not-a-directory", "x");
  const std::string config =
      dir.Write("talvoren.ini", "[TALVOREN]\nserver_port = 5000\nlog_dir = " + regular + "\n");
  fakes::ProxyProcess proxy(dir.path().string(), {config, dir.File("proxy.sock")}, {}, kUnset);
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(fakes::ProxyProcess::Eventually([&] {
    return proxy.Stderr().find("Data server port: 5000") != std::string::npos;
  })) << proxy.Stderr();
  proxy.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(proxy.Wait(), 0));
  std::string err = proxy.Stderr();
  // The open error names the intended path: the file, a slash, and the dated log name with no
  // suffix.
  EXPECT_NE(err.find(" open " + regular + "/" + AgentLogName("") + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(" got SIGTERM\n"), std::string::npos) << err;
}

}  // namespace
