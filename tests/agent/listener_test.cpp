#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/master.h"
#include "agent/slave.h"
#include "agent_test_support.h"
#include "fakes/fake_link.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "platform/unix_socket.h"

namespace {

using agent_test::ExitWatcher;
using agent_test::LogCapture;
using fakes::EncodeSlaveMessage;
using fakes::Eventually;
using fakes::GreetingParam;
using fakes::SlaveClient;

// The configuration whose data-server address, domain and instance every
// "connected" reply carries.
AppConfig::Config ReplyConfig() {
  AppConfig::Config config;
  config.ServerAddress = "10.0.0.5";
  config.ServerPort = 5000;
  config.DomainId = 1000;
  config.InstanceId = 12;
  return config;
}

std::string LengthBytes(std::uint32_t length) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return bytes;
}

// The real listener on a temp socket path, the accept loop on a thread of
// its own.
class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest()
      : log_(dir_),
        path_(dir_.File("slave.sock")),
        master_(agent::NewMaster(path_, ReplyConfig(), watcher_.channel)) {}

  void SetUp() override {
    auto listening = master_->listener().Listen();
    ASSERT_TRUE(listening.ok()) << listening.message();
    acceptThread_ = std::thread([this] { master_->listener().AcceptLoop(); });
  }

  void TearDown() override {
    // Every connection ends and reports its removal before the master and the
    // watcher go.
    for (auto& client : clients_) client->Close();
    EXPECT_TRUE(watcher_.WaitForCounts(connections_));
    master_->listener().Stop();
    acceptThread_.join();
    // A connection thread may still be on its way out of handing over its
    // count; the slave it runs holds the master, so the master going would
    // not join it before the watcher's channel goes.
    master_->listener().StopConnections();
  }

  SlaveClient& Connect() {
    clients_.push_back(std::make_unique<SlaveClient>(path_));
    EXPECT_TRUE(clients_.back()->connected()) << clients_.back()->error();
    ++connections_;
    return *clients_.back();
  }

  // Greets and takes the "connected" reply.
  SlaveClient& ConnectGreeted(std::int32_t pid) {
    SlaveClient& client = Connect();
    EXPECT_TRUE(client.Greet(pid));
    auto reply = client.Read();
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->name, "connected");
    }
    return client;
  }

  fakes::TempDir dir_;
  LogCapture log_;
  ExitWatcher watcher_;
  std::string path_;
  std::shared_ptr<agent::Master> master_;
  std::thread acceptThread_;
  std::vector<std::unique_ptr<SlaveClient>> clients_;
  std::size_t connections_ = 0;
};

TEST_F(ListenerTest, ConnectedReplyBytes) {
  SlaveClient& client = Connect();
  ASSERT_TRUE(client.Greet(4242));
  const std::string json = R"({"server_address":"10.0.0.5:5000","domain_id":1000,"inst_id":12})";
  ASSERT_EQ(json.size(), 0x40u);
  const std::string expected =
      std::string("\x09") + "connected" + std::string("\0\0\0\x40", 4) + json;
  auto bytes = client.ReadBytes(expected.size());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
}

TEST_F(ListenerTest, GreetingAndEndAreLoggedWithTheCounts) {
  std::int64_t ever = agent::ConnectedEverCount() + 1;
  SlaveClient& client = ConnectGreeted(4242);
  const std::string counts = "(pid: 4242, 1/" + std::to_string(ever) + ")\n";
  EXPECT_TRUE(log_.WaitFor("[Diag] slave connected" + counts));
  EXPECT_TRUE(log_.Contains("[Diag] startUnixSocket: Accepted=, changed=1"));
  client.Close();
  // Still counted while its end is logged.
  EXPECT_TRUE(log_.WaitFor("[Diag] slave disconnected" + counts));
  ASSERT_TRUE(watcher_.WaitForCounts(1));
  EXPECT_EQ(watcher_.Counts(), std::vector<std::int32_t>{0});
}

TEST_F(ListenerTest, RefusedGreetings) {
  struct Case {
    const char* label;
    std::string bytes;  // what the slave sends before it stops sending
    const char* failure;
    // The master refuses this greeting on its length alone and may close
    // the connection before all of it is written: a failed send is then
    // part of the behaviour under test.
    bool mayBeRefusedUnread = false;
  } cases[] = {
      {"protocol version 1", EncodeSlaveMessage("talvoren", GreetingParam(1, 1)),
       "unsupported protocol version: 1 != 2"},
      {"name in capitals", EncodeSlaveMessage("TALVOREN", GreetingParam(1)), "failed to handshake"},
      {"another message first", EncodeSlaveMessage("slave_info", "{}"), "failed to handshake"},
      {"name cut short", std::string("\x08tal"), "failed to handshake"},
      {"disconnect before greeting", "", "socket disconnected"},
      {"parameter length cut short", std::string("\x08talvoren\0\0", 11), "socket disconnected"},
      {"parameter cut short",
       std::string("\x08talvoren") + LengthBytes(100) + R"({"protocol_version":2)",
       "socket disconnected"},
      {"parameter length of gigabytes", std::string("\x08talvoren") + LengthBytes(0xFFFFFFF0u),
       "socket disconnected"},
      // A greeting is a few hundred bytes; one past its bound is not read.
      {"greeting parameter over its bound",
       std::string("\x08talvoren") + LengthBytes(agent::kMaxGreetingParamLength + 1) +
           std::string(agent::kMaxGreetingParamLength + 1, ' '),
       "socket disconnected", true},
      {"parameter is not JSON", EncodeSlaveMessage("talvoren", "{\"protocol_version\":2,"),
       "unsupported protocol version: 0 != 2"},
      {"empty parameter", EncodeSlaveMessage("talvoren", ""),
       "unsupported protocol version: 0 != 2"},
      // Within the greeting's bound, so that the parser's nesting limit is
      // what refuses it.
      {"deeply nested parameter",
       EncodeSlaveMessage("talvoren", std::string(30000, '[') + std::string(30000, ']')),
       "unsupported protocol version: 0 != 2"},
      {"version of the wrong kind",
       EncodeSlaveMessage("talvoren", R"({"protocol_version":"2","pid":5})"),
       "unsupported protocol version: 0 != 2"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SlaveClient& client = Connect();
    const bool sent = client.SendRaw(c.bytes);
    if (!c.mayBeRefusedUnread) ASSERT_TRUE(sent);
    client.ShutdownWrite();
    // Closed without a reply.
    EXPECT_TRUE(client.ReadUntilClosed());
    ++n;
    ASSERT_TRUE(watcher_.WaitForCounts(n));
    EXPECT_EQ(watcher_.Counts().back(), 0);
    EXPECT_TRUE(log_.WaitFor(std::string("[Diag] slave occur error in handshake: ") + c.failure));
  }
  EXPECT_TRUE(log_.Contains("[Diag] readParam - Failed: "));
  EXPECT_TRUE(
      log_.Contains("[Diag] readParam - parameter of 65537 bytes from slave(pid: 0) is "
                    "over the limit of 65536 bytes"));
  EXPECT_FALSE(log_.Contains("slave connected"));
}

TEST_F(ListenerTest, AGreetingOfExactlyItsBoundIsRead) {
  std::string param = R"({"app_dir":"/h","protocol_version":2,"pid":21,"pad":")";
  param += std::string(agent::kMaxGreetingParamLength - param.size() - 2, 'p') + "\"}";
  ASSERT_EQ(param.size(), agent::kMaxGreetingParamLength);
  SlaveClient& client = Connect();
  ASSERT_TRUE(client.Send("talvoren", param));
  auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->name, "connected");
}

// Greetings as Python's json module writes them: a text that is not valid
// UTF-8 reads with U+FFFD in its place, a number beyond 64 bits or the double
// range reads as a double, and a field of the wrong kind or out of its range
// fails alone.
TEST_F(ListenerTest, GreetingsAsPythonWritesThem) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string param;
    const char* failure;  // null: greeted
    std::string pwd;
    std::int32_t pid;
  } cases[] = {
      {"lone low surrogate",
       R"({"app_dir":"/srv/caf\udce9","protocol_version":2,"agent_version":"1","pid":11})", nullptr,
       "/srv/caf" + fffd, 11},
      {"lone high surrogate",
       R"({"app_dir":"/srv/\ud83dx","protocol_version":2,"agent_version":"1","pid":12})", nullptr,
       "/srv/" + fffd + "x", 12},
      {"raw byte that is not UTF-8",
       "{\"app_dir\":\"/srv/caf\xE9\",\"protocol_version\":2,\"agent_version\":\"1\",\"pid\":13}",
       nullptr, "/srv/caf" + fffd, 13},
      {"integer beyond 64 bits in another key",
       R"({"app_dir":"/a","protocol_version":2,"extra":123456789012345678901234567890,"pid":14})",
       nullptr, "/a", 14},
      {"NaN and infinities in other keys",
       R"({"app_dir":"/b","protocol_version":2,"x":NaN,"y":-Infinity,"z":1e400,"pid":15})", nullptr,
       "/b", 15},
      {"pid of the wrong kind fails alone", R"({"app_dir":"/c","protocol_version":2,"pid":"16"})",
       nullptr, "/c", 0},
      {"pid beyond int32 fails alone", R"({"app_dir":"/d","protocol_version":2,"pid":4294967297})",
       nullptr, "/d", 0},
      {"fractional version", R"({"app_dir":"/e","protocol_version":2.7,"pid":18})",
       "unsupported protocol version: 0 != 2", "", 0},
      {"negative version", R"({"app_dir":"/f","protocol_version":-2,"pid":19})",
       "unsupported protocol version: 0 != 2", "", 0},
      {"version beyond 64 bits",
       R"({"app_dir":"/g","protocol_version":18446744073709551618,"pid":20})",
       "unsupported protocol version: 0 != 2", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Two cases greet with the same directory: the slave of the earlier one,
    // closed by its client, leaves the list on its own thread, and the lookup
    // below must not find it instead.
    ASSERT_TRUE(Eventually([&] { return master_->CountOfSlave() == 0; }));
    SlaveClient& client = Connect();
    ASSERT_TRUE(client.Send("talvoren", c.param));
    if (c.failure) {
      EXPECT_TRUE(client.ReadUntilClosed());
      EXPECT_TRUE(log_.WaitFor(std::string("[Diag] slave occur error in handshake: ") + c.failure));
      continue;
    }
    auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->name, "connected");
    std::string pwd;
    std::int32_t pid = -1;
    master_->enumSlave([&](agent::Slave& slave) {
      if (slave.pwd() == c.pwd) pid = slave.pid.load();
      return pid == -1;
    });
    EXPECT_EQ(pid, c.pid);
    client.Close();
  }
}

// A fault inside one slave's greeting or parameter read (an allocation
// failure, a library error) is logged and ends that connection only.
TEST_F(ListenerTest, AFaultInOneSlavesThreadLeavesTheOthersServed) {
  std::atomic<int> faultAt{0};  // 1: next greeting, 2: next parameter read
  master_->SetSlaveFaultHookForTest([&](std::string_view where) {
    if ((faultAt == 1 && where == "handshake") || (faultAt == 2 && where == "readParam")) {
      faultAt = 0;
      throw std::runtime_error(std::string("injected fault in ") + std::string(where));
    }
  });
  SlaveClient& bystander = ConnectGreeted(900);
  for (int at : {1, 2}) {
    SCOPED_TRACE(at);
    faultAt = at;
    SlaveClient& client = Connect();
    ASSERT_TRUE(client.Greet(900 + at));
    EXPECT_TRUE(client.ReadUntilClosed());
  }
  EXPECT_TRUE(log_.WaitFor("[Diag] (recover) Slave.handle Failed: injected fault in handshake\n"));
  EXPECT_TRUE(log_.WaitFor("[Diag] (recover) Slave.handle Failed: injected fault in readParam\n"));
  EXPECT_TRUE(watcher_.WaitForCounts(2));
  // The bystander and a newcomer are still served.
  SlaveClient& newcomer = ConnectGreeted(903);
  master_->SendCommandToSlave(false, "reload_config", "", std::nullopt);
  for (SlaveClient* client : {&bystander, &newcomer}) {
    auto message = client->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, "reload_config");
  }
  EXPECT_EQ(master_->CountOfSlave(), 2);
}

// The descriptor limit lowered so that a slave can connect but the
// listener cannot take its connection in: the refusal is logged, the loop
// keeps going and takes the slave in once a descriptor is free again. The
// limit is the test process's own; it is restored before anything else in
// the test opens a file.
TEST_F(ListenerTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  SlaveClient& bystander = ConnectGreeted(71);
  // The log is read through a descriptor opened while there are some.
  platform::UniqueFd logFd(::open(log_.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(logFd.valid());
  auto logText = [&] {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;; at += sizeof chunk) {
      ssize_t got = ::pread(logFd.get(), chunk, sizeof chunk, at);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Room for the client's socket and none for the accepted one.
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  SlaveClient& client = Connect();
  bool refused = Eventually([&] {
    return logText().find(
               "[Diag] startUnixSocket: accept: Too many open files; accepting again "
               "shortly") != std::string::npos;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(refused) << logText();
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.Greet(72));
  auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->name, "connected");
  master_->SendCommandToSlave(false, "reload_config", "", std::nullopt);
  for (SlaveClient* each : {&bystander, &client}) {
    auto message = each->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, "reload_config");
  }
  EXPECT_FALSE(log_.Contains("startUnixSocket: stopped"));
}

// The listener owns its connection threads: stopping them ends a slave that
// stays connected and one that waits for room in the parameter budget, and
// each leaves the list as at the end of its stream.
TEST_F(ListenerTest, StoppingTheConnectionsEndsEveryConnectionThread) {
  SlaveClient& idle = ConnectGreeted(81);
  auto& budget = master_->paramBudget();
  budget.SetCapacity(1000);
  auto held = budget.Acquire(1000);  // no room for the next greeting
  ASSERT_TRUE(held.ok());
  SlaveClient& waiting = Connect();
  ASSERT_TRUE(waiting.Greet(82));
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == 1; }));

  master_->listener().StopConnections();
  EXPECT_EQ(master_->CountOfSlave(), 0);
  EXPECT_TRUE(idle.ReadUntilClosed());
  EXPECT_TRUE(waiting.ReadUntilClosed());
  EXPECT_TRUE(log_.Contains("[Diag] slave disconnected(pid: 81, "));
  EXPECT_TRUE(log_.Contains("[Diag] slave occur error in handshake: "));
}

// Once the connections are stopped (the process on its way out), a slave
// that connects gets no thread, which nobody would be left to join: its
// connection is closed at once.
TEST_F(ListenerTest, ASlaveAcceptedAfterTheStopIsTurnedAway) {
  master_->listener().StopConnections();
  SlaveClient& late = Connect();
  (void)late.Greet(91);  // may find the connection closed already
  EXPECT_TRUE(late.ReadUntilClosed());
  EXPECT_TRUE(watcher_.WaitForCounts(1));
  EXPECT_EQ(master_->CountOfSlave(), 0);
  EXPECT_FALSE(log_.Contains("slave connected(pid: 91"));
}

TEST_F(ListenerTest, MessagesBeforeTheLinkAreReadWholeAndDropped) {
  SlaveClient& client = ConnectGreeted(77);
  // A parameter that looks like the start of further messages.
  std::string tricky = EncodeSlaveMessage("nosuch_one", "{}") + std::string(3000, 'x');
  ASSERT_TRUE(client.Send("start_service", tricky));
  ASSERT_TRUE(client.Send("end_service", std::string(200000, ' ')));
  master_->SetProxy(std::make_shared<fakes::FakeLink>());
  ASSERT_TRUE(client.Send("nosuch_two", "12345"));
  ASSERT_TRUE(client.Send("nosuch_three", ""));
  EXPECT_TRUE(log_.WaitFor("[Diag] error to decode nosuch_three command type from slave(pid: 77)"));
  EXPECT_TRUE(log_.Contains("[Diag] error to decode nosuch_two command type from slave(pid: 77)"));
  EXPECT_FALSE(log_.Contains("nosuch_one"));
  EXPECT_EQ(master_->CountOfSlave(), 1);
}

TEST_F(ListenerTest, BrokenStreamsAfterTheGreetingEndOnlyThatConnection) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* logged;  // a line the end leaves, or null
  } cases[] = {
      {"parameter length of gigabytes", std::string("\x0dstart_service") + LengthBytes(0xFFFFFFFFu),
       "[Diag] readParam - parameter of 4294967295 bytes from slave(pid: 2) is over the limit"},
      {"disconnect inside the parameter length", std::string("\x0dstart_service\0\0", 16), nullptr},
      {"disconnect inside the parameter",
       std::string("\x0dstart_service") + LengthBytes(50) + "{\"a\":", nullptr},
      {"disconnect inside the name", std::string("\x0dstart"), "[Diag] slave disconnected(pid: 5)"},
      {"empty name", std::string(1, '\0'), "[Diag] slave disconnected(pid: 6)"},
  };
  SlaveClient& bystander = ConnectGreeted(1);
  master_->SetProxy(std::make_shared<fakes::FakeLink>());
  std::int32_t pid = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SlaveClient& client = ConnectGreeted(pid);
    ASSERT_TRUE(client.SendRaw(c.bytes));
    client.ShutdownWrite();
    EXPECT_TRUE(log_.WaitFor("[Diag] slave disconnected(pid: " + std::to_string(pid) + ", "));
    if (c.logged) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
    client.Close();
    ++pid;
  }
  // The bystander's stream is untouched.
  EXPECT_TRUE(Eventually([&] { return master_->CountOfSlave() == 1; }));
  master_->SendCommandToSlave(false, "reload_config", "", std::nullopt);
  auto message = bystander.Read();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->name, "reload_config");
  EXPECT_EQ(message->param, "");
}

// Debug mode is switched before any thread of the test reads it and back
// after they are gone.
class DebugModeListenerTest : public ListenerTest {
 protected:
  DebugModeListenerTest() { common::DebugMode = true; }
  ~DebugModeListenerTest() override { common::DebugMode = false; }
};

TEST_F(DebugModeListenerTest, AParameterThatDoesNotDecodeIsLoggedWithItsText) {
  SlaveClient& client = Connect();
  ASSERT_TRUE(client.Send("talvoren", R"({"protocol_version":2,"pid":oops})"));
  client.ShutdownWrite();
  EXPECT_TRUE(client.ReadUntilClosed());
  EXPECT_TRUE(log_.WaitFor("[Diag] slave occur error in handshake: "));
  std::string log = log_.Text();
  std::size_t failed = log.find("[Diag] readParam - Failed: ");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find(R"(, {"protocol_version":2,"pid":oops})", failed), std::string::npos) << log;
}

// A fan-out may reach a slave before its "connected" reply (it is in the list
// from acceptance on); every message still arrives whole.
TEST_F(ListenerTest, FanOutAndConnectedReplyArriveAsWholeMessages) {
  std::atomic<bool> stop{false};
  std::thread fanOut([&] {
    while (!stop) {
      master_->SendCommandToSlave(false, "agentcheck_jar",
                                  R"({"request_id":3,"class_name":"a.b.C"})", std::nullopt);
    }
  });
  for (int i = 0; i < 20; ++i) {
    SlaveClient& client = Connect();
    ASSERT_TRUE(client.Greet(1000 + i));
    bool connected = false;
    while (!connected) {
      auto message = client.Read();
      ASSERT_TRUE(message.has_value());
      if (message->name == "connected") {
        EXPECT_EQ(message->param,
                  R"({"server_address":"10.0.0.5:5000","domain_id":1000,"inst_id":12})");
        connected = true;
      } else {
        EXPECT_EQ(message->name, "agentcheck_jar");
        EXPECT_EQ(message->param, R"({"request_id":3,"class_name":"a.b.C"})");
      }
    }
    client.Close();
  }
  stop = true;
  fanOut.join();
}

// Many slaves connect, talk, are fanned out to and leave at once.
TEST_F(ListenerTest, ManySlavesAtOnce) {
  master_->SetProxy(std::make_shared<fakes::FakeLink>());
  constexpr int kSlaves = 32;
  std::atomic<bool> stop{false};
  std::thread fanOut([&] {
    while (!stop) {
      master_->SendCommandToSlave(false, "reset_text", "", std::nullopt);
      master_->GetSlaveList();
    }
  });
  std::vector<std::thread> slaves;
  std::atomic<int> greeted{0};
  for (int i = 0; i < kSlaves; ++i) {
    slaves.emplace_back([&, i] {
      SlaveClient client(path_);
      if (!client.connected() || !client.Greet(5000 + i)) return;
      for (int m = 0; m < 50; ++m) {
        client.Send(m % 2 ? "start_service" : "unknown_kind", R"({"n":)" + std::to_string(m) + "}");
      }
      // Everything read must be whole messages up to the master's close.
      client.ShutdownWrite();
      for (;;) {
        auto message = client.Read();
        if (!message) break;
        if (message->name == "connected") {
          ++greeted;
        } else {
          EXPECT_EQ(message->name, "reset_text");
          EXPECT_EQ(message->param, "");
        }
      }
    });
  }
  for (auto& t : slaves) t.join();
  connections_ += kSlaves;
  stop = true;
  fanOut.join();
  EXPECT_EQ(greeted.load(), kSlaves);
  ASSERT_TRUE(watcher_.WaitForCounts(kSlaves));
  EXPECT_EQ(watcher_.Counts().back(), 0);
  EXPECT_EQ(master_->CountOfSlave(), 0);
  EXPECT_EQ(master_->GetSlaveListVersion(), 2 * kSlaves);
}

TEST_F(ListenerTest, SocketFileIsPrivateToUserAndGroupAndGoesWithTheLoop) {
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  master_->listener().Stop();
  acceptThread_.join();
  EXPECT_TRUE(log_.Contains("[Diag] startUnixSocket: stopped"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // TearDown stops and joins again.
  acceptThread_ = std::thread([] {});
}

class ListenerPathTest : public ::testing::Test {
 protected:
  fakes::TempDir dir_;
  ExitWatcher watcher_;
};

TEST_F(ListenerPathTest, StaleSocketFileIsReplacedWhateverTheMask) {
  const std::string path = dir_.File("stale.sock");
  {
    auto stale = platform::ListenUnix(path);
    ASSERT_TRUE(stale.ok()) << stale.message();
  }  // closed, the file stays behind as an earlier run would leave it
  ASSERT_TRUE(platform::IsSocketFile(path));
  mode_t old_mask = ::umask(0077);
  auto master = agent::NewMaster(path, AppConfig::Config{}, watcher_.channel);
  auto listening = master->listener().Listen();
  ::umask(old_mask);
  ASSERT_TRUE(listening.ok()) << listening.message();
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  SlaveClient client(path);
  EXPECT_TRUE(client.connected());
}

TEST_F(ListenerPathTest, ARegularFileAtThePathIsLeftAndListeningFails) {
  const std::string path = dir_.Write("not-a-socket", "keep me");
  auto master = agent::NewMaster(path, AppConfig::Config{}, watcher_.channel);
  auto started = master->startUnixSocket();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message().rfind("failed to open unix socket: ", 0), 0u) << started.message();
  EXPECT_EQ(fakes::TempDir::Read(path), "keep me");
}

}  // namespace
