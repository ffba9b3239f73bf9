// The master binary with scripted slaves on its Unix socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/proxy_process.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"

namespace {

using fakes::SlaveClient;

using fakes::ProxyProcess;

const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL", "AGENT_PY_DBG",
                                         "APP_DIR_ROOT", "TALVOREN_CONFIG_FILE"};

bool ExitedWithZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class SlaveConnectionE2E : public ::testing::Test {
 protected:
  SlaveConnectionE2E() : socket_(dir_.File("proxy.sock")), logDir_(dir_.File("logs")) {
    config_ = dir_.Write("talvoren.ini",
                         "[TALVOREN]\n"
                         "server_address = 127.0.0.1\n"
                         "server_port = 7001\n"
                         "domain_id = 3\n"
                         "inst_id = 4\n"
                         "log_dir = " +
                             logDir_ + "\n");
  }

  // Starts the binary and waits until it listens.
  std::unique_ptr<ProxyProcess> Start(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {config_, socket_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    auto process = std::make_unique<ProxyProcess>(dir_.path().string(), args,
                                                  std::vector<std::string>{}, kUnset);
    EXPECT_TRUE(process->started());
    EXPECT_TRUE(ProxyProcess::Eventually([&] {
      return ProcessLog(*process).find("startUnixSocket: listening...") != std::string::npos;
    })) << ProcessLog(*process);
    return process;
  }

  // The process log wherever it went: the agent log files, standard error.
  std::string ProcessLog(ProxyProcess& process) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      text += fakes::TempDir::Read(entry.path().string());
    }
    return text + process.Stderr();
  }

  // A slave that greets and takes its "connected" reply.
  void GreetAndCheckReply(SlaveClient& client, std::int32_t pid) {
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.Greet(pid));
    auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->name, "connected");
    EXPECT_EQ(reply->param, R"({"server_address":"127.0.0.1:7001","domain_id":3,"inst_id":4})");
  }

  fakes::TempDir dir_;
  std::string socket_;
  std::string logDir_;
  std::string config_;
};

TEST_F(SlaveConnectionE2E, TheLastSlaveLeavingEndsTheProcess) {
  auto process = Start();
  auto logged = [&](const std::string& text) {
    return ProxyProcess::Eventually(
        [&] { return ProcessLog(*process).find(text) != std::string::npos; });
  };
  SlaveClient first(socket_);
  GreetAndCheckReply(first, 321);
  // The line follows the reply: waited for before the next slave comes, so
  // that each line counts the slaves of its own moment.
  ASSERT_TRUE(logged("slave connected(pid: 321, 1/1)\n")) << ProcessLog(*process);
  SlaveClient second(socket_);
  GreetAndCheckReply(second, 322);
  ASSERT_TRUE(logged("slave connected(pid: 322, 2/2)\n")) << ProcessLog(*process);
  first.Close();
  ASSERT_TRUE(logged("slave disconnected(pid: 321, 2/2)\n"));
  // A slave is left: the master still serves.
  SlaveClient third(socket_);
  GreetAndCheckReply(third, 323);
  second.Close();
  third.Close();
  EXPECT_TRUE(ExitedWithZero(process->Wait()));
  std::string log = ProcessLog(*process);
  EXPECT_NE(log.find("No python process running."), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

// Greetings as Python's json module writes them, each from an agent that
// must be greeted and stay connected.
TEST_F(SlaveConnectionE2E, AgentsWithPythonsJsonAreGreetedAndStay) {
  auto process = Start();
  auto logged = [&](const std::string& text) {
    return ProxyProcess::Eventually(
        [&] { return ProcessLog(*process).find(text) != std::string::npos; });
  };
  const std::string params[] = {
      R"({"app_dir":"/srv/caf\udce9","protocol_version":2,"agent_version":"1.2.3","pid":601})",
      "{\"app_dir\":\"/srv/caf\xE9\",\"protocol_version\":2,\"agent_version\":\"1\",\"pid\":602}",
      R"({"app_dir":"/srv/\ud83d","protocol_version":2,"big":123456789012345678901234567890,"pid":603})",
      R"({"app_dir":"/srv/x","protocol_version":2,"load":NaN,"peak":Infinity,"pid":604})",
  };
  std::vector<std::unique_ptr<SlaveClient>> clients;
  std::int32_t pid = 601;
  for (const std::string& param : params) {
    SCOPED_TRACE(param);
    clients.push_back(std::make_unique<SlaveClient>(socket_));
    SlaveClient& client = *clients.back();
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.Send("talvoren", param));
    auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->name, "connected");
    EXPECT_EQ(reply->param, R"({"server_address":"127.0.0.1:7001","domain_id":3,"inst_id":4})");
    // Later messages carry such texts too; the connection goes on.
    ASSERT_TRUE(client.Send("record_text", R"({"type":2,"text":"select '\udce9'","text_hash":0})"));
    ASSERT_TRUE(logged("slave connected(pid: " + std::to_string(pid) + ", "));
    ++pid;
  }
  std::string log = ProcessLog(*process);
  EXPECT_EQ(log.find("slave occur error in handshake"), std::string::npos) << log;
  EXPECT_EQ(log.find("slave disconnected"), std::string::npos) << log;
  EXPECT_EQ(log.find("readParam - Failed"), std::string::npos) << log;
  for (auto& client : clients) client->Close();
  EXPECT_TRUE(ExitedWithZero(process->Wait()));
  EXPECT_TRUE(logged("slave disconnected(pid: 601, "));
}

// The master started with few descriptors and many slaves connecting at
// once: it stays up, logs the refusals and takes the waiting slaves in as
// others leave.
TEST_F(SlaveConnectionE2E, DescriptorExhaustionDelaysSlavesButEndsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime checks memory through a pipe of its own, which
  // fails while the process has no descriptor left; the in-process listener
  // test covers this build.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto process = Start({"debug"});  // inherits the lowered limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  constexpr int kSlaves = 64;
  std::vector<std::unique_ptr<SlaveClient>> clients;
  for (int i = 0; i < kSlaves; ++i) {
    clients.push_back(std::make_unique<SlaveClient>(socket_));
    ASSERT_TRUE(clients.back()->connected()) << clients.back()->error();
    ASSERT_TRUE(clients.back()->Greet(2000 + i));
  }
  ASSERT_TRUE(ProxyProcess::Eventually([&] {
    return ProcessLog(*process).find(
               "startUnixSocket: accept: Too many open files; accepting "
               "again shortly") != std::string::npos;
  })) << ProcessLog(*process);
  // Each slave is answered once the ones before it leave.
  std::atomic<int> connected{0};
  std::vector<std::thread> readers;
  for (auto& client : clients) {
    readers.emplace_back([&connected, c = client.get()] {
      auto reply = c->Read();
      if (reply && reply->name == "connected") ++connected;
      c->Close();
    });
  }
  for (auto& t : readers) t.join();
  std::string log = ProcessLog(*process);
  EXPECT_EQ(connected.load(), kSlaves) << log;
  EXPECT_EQ(log.find("startUnixSocket: stopped"), std::string::npos) << log;
  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(process->Wait()));
}

TEST_F(SlaveConnectionE2E, ARefusedGreetingThatLeavesNoSlaveEndsTheProcess) {
  auto process = Start();
  SlaveClient client(socket_);
  ASSERT_TRUE(client.Greet(9, 1));
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(ExitedWithZero(process->Wait()));
  std::string log = ProcessLog(*process);
  EXPECT_NE(log.find("slave occur error in handshake: unsupported protocol version: 1 != 2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("No python process running."), std::string::npos) << log;
}

TEST_F(SlaveConnectionE2E, InDebugModeTheProcessOutlivesItsLastSlave) {
  auto process = Start({"debug"});
  for (std::int32_t pid : {501, 502, 503}) {
    SCOPED_TRACE(pid);
    SlaveClient client(socket_);
    GreetAndCheckReply(client, pid);
    client.Close();
    ASSERT_TRUE(ProxyProcess::Eventually([&] {
      return ProcessLog(*process).find("slave disconnected(pid: " + std::to_string(pid)) !=
             std::string::npos;
    }));
  }
  process->Signal(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(process->Wait()));
  std::string log = ProcessLog(*process);
  EXPECT_EQ(log.find("No python process running."), std::string::npos) << log;
  EXPECT_NE(log.find("got SIGTERM"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

}  // namespace
