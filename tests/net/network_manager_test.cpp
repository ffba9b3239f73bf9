#include "net/network_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/stream_builders.h"
#include "link_test_support.h"
#include "profile/profile.h"

namespace {

using fakes::Eventually;
using fakes::ScriptedDataServer;
using link_test::LinkEnv;
using link_test::MapEntries;
using link_test::StuckHandler;
namespace PE = ProtocolExtension;
using namespace std::chrono_literals;

// A clock that stops one chosen thread at its next reading until the test
// releases it: a seam to hold a thread at a point of its work while another
// thread goes on.
class GateClock final : public platform::Clock {
 public:
  explicit GateClock(const fakes::FakeClock& base) : base_(base) {}
  std::chrono::system_clock::time_point WallNow() const override { return base_.WallNow(); }
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    std::unique_lock lock(mutex_);
    if (armed_ && std::this_thread::get_id() == thread_) {
      armed_ = false;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return base_.MonotonicNow();
  }
  void ArmForThisThread() {
    std::scoped_lock lock(mutex_);
    thread_ = std::this_thread::get_id();
    armed_ = true;
  }
  bool WaitReached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return reached_; });
  }
  void Release() {
    std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const fakes::FakeClock& base_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::thread::id thread_;
  mutable bool armed_ = false;
  mutable bool reached_ = false;
  bool released_ = false;
};

class NetworkManagerTest : public ::testing::Test {
 protected:
  NetworkManagerTest() {
    options.clock = &clock;
    options.waitTable = &waitTable;
    // Bounds far beyond any answer on a loaded machine (the scripted server
    // answers the banner from a fresh thread, a sanitized build runs slowly);
    // a test that needs one of them to run out sets a short one itself.
    options.bannerTimeout = 30s;
    options.sendTimeout = 30s;
  }
  ~NetworkManagerTest() override {
    if (manager) manager->Shutdown();
  }

  std::shared_ptr<net::NetworkManager> Make(std::uint16_t port, const std::string& extra = "",
                                            std::int16_t instId = 12) {
    env.WriteConfig(port, extra, instId);
    manager = std::make_shared<net::NetworkManager>(master, env.configPath(), options);
    return manager;
  }

  // Connects and starts the reader; true once the session stands.
  bool OpenSession() {
    if (common::Status s = manager->connect(); !s.ok()) {
      ADD_FAILURE() << s.message();
      return false;
    }
    manager->StartServerReader();
    return Eventually([&] { return manager->IsSessionEstablished(); });
  }

  LinkEnv env;
  fakes::FakeClock clock;
  net::ResponseWaitTable waitTable;
  fakes::FakeMaster master;
  ScriptedDataServer server;
  net::NetworkManager::Options options;
  std::unique_ptr<GateClock> gate;  // a test's clock, when it needs one; outlives the manager
  std::shared_ptr<net::NetworkManager> manager;
};

TEST_F(NetworkManagerTest, ConnectSendsBannerAndOpensSession) {
  Make(server.port());
  ASSERT_TRUE(manager->connect().ok());
  EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateFaceChecked);
  manager->StartServerReader();
  ASSERT_TRUE(Eventually([&] { return manager->IsSessionEstablished(); }));
  EXPECT_EQ(server.GoodBanners(), 1);
  auto requests = server.Requests(1, 1);
  ASSERT_EQ(requests.size(), 1u);
  // The answer took the request out of the wait table; its timer remains.
  EXPECT_EQ(waitTable.WaitingCount(), 0u);
  EXPECT_EQ(waitTable.TimerCount(), 1u);
  EXPECT_TRUE(env.LogHas("[Diag] [SessionRequest] ver = "));
}

TEST_F(NetworkManagerTest, BannerFailuresDisconnect) {
  struct Case {
    const char* name;
    ScriptedDataServer::Banner banner;
  };
  const Case cases[] = {{"wrong", ScriptedDataServer::Banner::Wrong},
                        {"silent", ScriptedDataServer::Banner::Silent},
                        {"close early", ScriptedDataServer::Banner::CloseEarly},
                        {"trickled", ScriptedDataServer::Banner::Trickle}};
  // The silent server is given up on, and so is one that sends a byte every
  // 100 ms: each byte comes well within the bound, the whole banner not.
  options.bannerTimeout = 300ms;
  server.SetTrickleGap(100ms);
  Make(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetBanner(c.banner);
    EXPECT_FALSE(manager->connect().ok());
    EXPECT_FALSE(manager->IsConnected());
    EXPECT_EQ(manager->state(), net::ManagerStateFailedFaceCheck);
    EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateDisconnected);
  }
  EXPECT_EQ(server.SessionRequests(), 0);
  EXPECT_TRUE(env.LogHas("failed to check data server preface\n"));
}

TEST_F(NetworkManagerTest, DialFailureAndMissingConfiguration) {
  std::uint16_t closed_port;
  {
    ScriptedDataServer gone;
    closed_port = gone.port();
  }
  Make(closed_port);
  EXPECT_FALSE(manager->connect().ok());
  EXPECT_EQ(manager->state(), net::ManagerStateInvalidServerInfo);
  EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateUnknown);
  EXPECT_TRUE(env.LogHas(
      "[Diag] data server connection error: 127.0.0.1:" + std::to_string(closed_port) + "\n"));

  net::NetworkManager missing(master, env.dir.File("nothing.ini"), options);
  EXPECT_FALSE(missing.connect().ok());
  EXPECT_EQ(missing.state(), net::ManagerStateInvalidConnectInfo);
  EXPECT_TRUE(env.LogHas("[COM001] try to load conf file: " + env.dir.File("nothing.ini")));
}

common::ByteBuffer MapBody(const std::function<void(PE::StreamTMAP&)>& fill) {
  PE::StreamTMAP m;
  fill(m);
  common::ByteBuffer out;
  m.WriteStream(out);
  return out;
}

// Answers that fail the session without breaking the connection.
TEST_F(NetworkManagerTest, FailedAnswersKeepWaitingForTheSession) {
  struct Case {
    const char* name;
    common::ByteBuffer body;
    std::string logLine;
    std::int16_t instanceAfter;
  };
  const Case cases[] = {
      {"lower case", ScriptedDataServer::FailureAnswer("success", "r1", std::nullopt),
       "[AN006] r1 - assignedId(null), dataServerVersion = 9.9.9", 12},
      {"trailing blank", ScriptedDataServer::FailureAnswer("SUCCESS ", "r2 %d%s", std::nullopt),
       "[AN006] r2 %d%s - assignedId(null), dataServerVersion = 9.9.9", 12},
      {"reason and id", ScriptedDataServer::FailureAnswer("DENIED", "busy", 12 + 30),
       "[AN006] busy - assignedId(42), dataServerVersion = 9.9.9", 42},
      {"no reason", ScriptedDataServer::FailureAnswer("DENIED", std::nullopt, 55),
       "[AN006] SessionFailed with no reason", 12},
      {"no result", MapBody([](PE::StreamTMAP& m) { m.AppendString("reason", "x"); }),
       "[AN006] x - assignedId(null), dataServerVersion = ", 12},
  };
  Make(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig::SetInstanceId(12);
    common::ByteBuffer body = c.body;
    server.SetSessionScript([body](const PE::InputPacketData&) { return body; });
    ASSERT_TRUE(manager->connect().ok());
    manager->StartServerReader();
    ASSERT_TRUE(env.WaitForLog(c.logLine));
    EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateFaceChecked);
    EXPECT_TRUE(manager->IsConnected());
    EXPECT_EQ(AppConfig::GetInstanceId(), c.instanceAfter);
    manager->Close();
  }
  EXPECT_EQ(AppConfig::GetAgentId(), 65536 + 12);
}

// Answers that break the session: the reader logs the fault and disposes.
TEST_F(NetworkManagerTest, BrokenAnswersDisposeTheConnection) {
  struct Case {
    const char* name;
    common::ByteBuffer body;
    std::string fault;
  };
  const Case cases[] = {
      {"not a map", {0x12, 0x00, 0x02, 'h', 'i'}, "session answer"},
      {"empty", {}, "session answer"},
      {"undecodable", {0x32, 0x7f, 0xff, 0xff, 0xff}, "session answer"},
      {"no version", MapBody([](PE::StreamTMAP& m) { m.AppendString("result", "SUCCESS"); }),
       "no dataServerVersionOrEmpty"},
      {"no keep-alive", MapBody([](PE::StreamTMAP& m) {
         m.AppendString("result", "SUCCESS");
         m.AppendString("dataServerVersionOrEmpty", "1");
       }),
       "no keepAliveTimeout"},
      {"keep-alive of a kind not read", MapBody([](PE::StreamTMAP& m) {
         m.AppendString("result", "SUCCESS");
         m.AppendString("dataServerVersionOrEmpty", "1");
         PE::FLOAT seconds(7.5f);
         m.AppendComplexType("keepAliveTimeout", &seconds);
       }),
       "session answer: error to decode ekvar protocol packet (type: 5"},
  };
  Make(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ByteBuffer body = c.body;
    server.SetSessionScript([body](const PE::InputPacketData&) { return body; });
    ASSERT_TRUE(manager->connect().ok());
    manager->StartServerReader();
    ASSERT_TRUE(Eventually([&] { return !manager->IsConnected(); }));
    EXPECT_FALSE(manager->IsSessionEstablished());
    EXPECT_TRUE(env.WaitForLog("[Diag] NetworkManager.ProcessServerMessageLoop: failed - "));
    EXPECT_TRUE(env.LogHas(c.fault));
  }
  EXPECT_EQ(AppConfig::GetInstanceId(), 12);
}

TEST_F(NetworkManagerTest, SuccessSetsKeepAliveAndAdoptsAssignedId) {
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(3000, 7); });
  Make(server.port(), "", -1);
  ASSERT_TRUE(OpenSession());
  EXPECT_EQ(manager->keepAliveTimeout(), 3000);
  EXPECT_EQ(AppConfig::GetInstanceId(), 7);
  EXPECT_EQ(AppConfig::GetAgentId(), 65536 + 7);
  EXPECT_EQ(AppConfig::GetAutoAssignedInstanceId(), 7);
  EXPECT_TRUE(env.LogHas("[COM007] [NewInstanceIdFromServer] (assign) local = -1, server = 7"));
  ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
  const std::string saved = fakes::TempDir::Read(env.configPath());
  EXPECT_TRUE(
      std::regex_search(saved, std::regex(R"(\[SERVER\][^\[]*\nauto_assigned_id\s*=\s*7\n)")))
      << saved;

  // The next request names the adopted id while the configured one is -1.
  manager->Close();
  ASSERT_TRUE(OpenSession());
  auto requests = server.Requests(1, 1);
  ASSERT_EQ(requests.size(), 2u);
  auto first = MapEntries(requests[0].body);
  auto second = MapEntries(requests[1].body);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(link_test::FindEntry(first, "inst_id")->value->NumberValue(), -1);
  EXPECT_EQ(link_test::FindEntry(second, "inst_id")->value->NumberValue(), 7);
}

// Every number a session answer can carry opens the session: the keep-alive
// time-out truncated to int32 (negative: not watched; beyond int32: the
// largest), the instance id truncated and taken as 16 bits.
TEST_F(NetworkManagerTest, SessionAnswerNumbersAreTakenAsTheyCome) {
  struct Case {
    const char* name;
    std::shared_ptr<common::TYPE> keepAlive;
    std::shared_ptr<common::TYPE> assigned;  // null: none
    std::int32_t keepAliveAfter;
    std::int16_t instanceAfter;
    std::int32_t agentAfter;
  };
  const Case cases[] = {
      {"two hours", std::make_shared<PE::INT>(7200000), nullptr, 7200000, 12, 65536 + 12},
      {"2e9 ms", std::make_shared<PE::INT>(2000000000), nullptr, 2000000000, 12, 65536 + 12},
      {"beyond int32", std::make_shared<PE::LONG>(1000000000000), nullptr,
       std::numeric_limits<std::int32_t>::max(), 12, 65536 + 12},
      {"negative", std::make_shared<PE::INT>(-5), nullptr, 0, 12, 65536 + 12},
      {"id 40000", std::make_shared<PE::INT>(0), std::make_shared<PE::INT>(40000), 0, -25536,
       40000},
      {"id 100000", std::make_shared<PE::INT>(0), std::make_shared<PE::INT>(100000), 0, -31072,
       65536 - 31072},
      {"id as a LONG", std::make_shared<PE::INT>(0), std::make_shared<PE::LONG>(65536 + 7), 0, 7,
       65536 + 7},
      {"negative id", std::make_shared<PE::INT>(0), std::make_shared<PE::SHORT>(-3), 0, -3,
       65536 - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig::ResetForTesting();
    if (manager) manager->Shutdown();
    common::ByteBuffer body = MapBody([&](PE::StreamTMAP& m) {
      m.AppendString("result", "SUCCESS");
      m.AppendString("dataServerVersionOrEmpty", "1");
      m.AppendComplexType("keepAliveTimeout", c.keepAlive.get());
      if (c.assigned) m.AppendComplexType("assignedInstanceId", c.assigned.get());
    });
    server.SetSessionScript([body](const PE::InputPacketData&) { return body; });
    Make(server.port());
    ASSERT_TRUE(OpenSession()) << env.Log();
    EXPECT_EQ(manager->keepAliveTimeout(), c.keepAliveAfter);
    EXPECT_EQ(AppConfig::GetInstanceId(), c.instanceAfter);
    EXPECT_EQ(AppConfig::GetAgentId(), c.agentAfter);
    EXPECT_TRUE(AppConfig::WaitForConfigSave(10s));
    manager->Close();
  }
}

TEST_F(NetworkManagerTest, AssignedIdAlreadyCurrentOrSavedWritesNothing) {
  struct Case {
    const char* name;
    std::int16_t configured;
    const char* server;  // lines of [SERVER]
    std::int16_t assigned;
    bool logged;
  };
  const Case cases[] = {
      {"same as current", 9, "", 9, false},
      {"already saved", -1, "auto_assigned_id = 8\n", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig::ResetForTesting();
    if (manager) manager->Shutdown();
    const std::int16_t assigned = c.assigned;
    server.SetSessionScript([assigned](const PE::InputPacketData&) {
      return ScriptedDataServer::SuccessAnswer(0, assigned);
    });
    Make(server.port(), "", c.configured);
    // The [SERVER] section follows the written [TALVOREN] lines.
    std::string text = fakes::TempDir::Read(env.configPath()) + "[SERVER]\n" + c.server;
    env.dir.Write("talvoren.ini", text);
    ASSERT_TRUE(OpenSession());
    ASSERT_TRUE(AppConfig::WaitForConfigSave(10s));
    EXPECT_EQ(fakes::TempDir::Read(env.configPath()), text);
    EXPECT_EQ(AppConfig::GetInstanceId(), c.assigned);
    EXPECT_EQ(env.LogHas("[NewInstanceIdFromServer]"), c.logged);
    manager->Close();
  }
}

TEST_F(NetworkManagerTest, SessionMapKeysKindsAndOrder) {
  const std::vector<std::pair<std::string, common::ProtocolTYPE>> base = {
      {"name", common::DT_STRING},
      {"sid", common::DT_SHORT},
      {"inst_id", common::DT_SHORT},
      {"desc", common::DT_STRING},
      {"hostName", common::DT_STRING},
      {"inst_name", common::DT_LONG_STRING},
      {"agentLocalIpAddress", common::DT_STRING},
      {"addr", common::DT_STRING},
      {"language_type", common::DT_BYTE},
      {"arch", common::DT_STRING},
      {"os", common::DT_STRING},
      {"proc", common::DT_SHORT}};
  const std::vector<std::pair<std::string, common::ProtocolTYPE>> tail = {
      {"k8sContainerId", common::DT_LONG_STRING},   {"k8sPodUid", common::DT_LONG_STRING},
      {"k8sContainerName", common::DT_LONG_STRING}, {"version", common::DT_STRING},
      {"defaultConfigMap", common::DT_TMAP},        {"agentProcessKey", common::DT_STRING},
      {"confFilePath", common::DT_STRING},          {"appPath", common::DT_STRING}};
  struct Case {
    const char* extra;
    std::vector<std::string> k8sKeys;
  };
  const Case cases[] = {
      {"", {}},
      {"kubernetes_cluster = c1\n", {"k8sCluster"}},
      {"kubernetes_namespace = n1\n", {"k8sNameSpace"}},
      {"kubernetes_cluster = c1\nkubernetes_namespace = n1\n", {"k8sCluster", "k8sNameSpace"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    AppConfig::ResetForTesting();
    if (manager) manager->Shutdown();
    int before = server.SessionRequests();
    Make(server.port(), c.extra);
    ASSERT_TRUE(manager->connect().ok());
    ASSERT_TRUE(Eventually([&] { return server.SessionRequests() == before + 1; }));
    auto request = server.Requests(1, 1).back();
    auto entries = MapEntries(request.body);
    std::vector<std::pair<std::string, common::ProtocolTYPE>> want = base;
    for (const std::string& k : c.k8sKeys) want.emplace_back(k, common::DT_LONG_STRING);
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(entries[i].key, want[i].first) << i;
      EXPECT_EQ(entries[i].kind, want[i].second) << want[i].first;
    }
    auto text = [&](const char* key) {
      return link_test::FindEntry(entries, key)->value->ToString();
    };
    EXPECT_EQ(text("name"), "python");
    EXPECT_EQ(text("agentLocalIpAddress"), "127.0.0.1");
    EXPECT_EQ(text("addr"), "127.0.0.1");
    EXPECT_EQ(text("confFilePath"), env.configPath());
    EXPECT_EQ(text("appPath"), "python_app");
    EXPECT_EQ(text("agentProcessKey"), std::to_string(::getpid()));
    EXPECT_EQ(link_test::FindEntry(entries, "sid")->value->NumberValue(), 1000);
    EXPECT_EQ(link_test::FindEntry(entries, "inst_id")->value->NumberValue(), 12);
    EXPECT_EQ(link_test::FindEntry(entries, "language_type")->value->NumberValue(), 4);
    EXPECT_EQ(request.type, PE::PacketType_Request);
    manager->Close();
  }
}

TEST_F(NetworkManagerTest, WritePacketWithoutConnectionLogsNil) {
  Make(server.port());
  ASSERT_TRUE(AppConfig::RefreshConfiguration(env.configPath()).ok());
  EXPECT_FALSE(manager->writePacket(net::kKeepAliveFrame).ok());
  EXPECT_TRUE(env.LogHas("[Diag] writePacket nil"));
}

TEST_F(NetworkManagerTest, SendsAreGatedBySession) {
  server.SetSessionScript([](const PE::InputPacketData&) { return std::nullopt; });
  Make(server.port());
  ASSERT_TRUE(manager->connect().ok());
  EXPECT_FALSE(manager->SendText(common::TextRecordTypeSql, 5, "select 1"));
  manager->SendWarning(1, 2, 3);
  manager->SendSlaveResponse(9, common::CommandResultSuccessWithNoInfo, nullptr, false);
  ASSERT_TRUE(Eventually([&] { return server.SessionRequests() == 1; }));
  // The session request is the only packet that went out.
  manager->SendKeepAlive();
  ASSERT_TRUE(Eventually([&] { return server.KeepAlives() == 1; }));
  EXPECT_EQ(server.Packets().size(), 2u);
}

TEST_F(NetworkManagerTest, SendTextWritesOneRecordPacket) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  EXPECT_TRUE(manager->SendText(common::TextRecordTypeSql, 5, "select 1"));
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 1).size() == 1; }));
}

TEST_F(NetworkManagerTest, TraceLogWritesOneLinePerFrame) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  auto param = std::make_shared<PE::LONG_BYTES>();
  param->Data = common::ByteBuffer(9000, 0xab);
  manager->SendSlaveResponse(77, common::CommandResultSuccessWithInfo, param, true);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : server.Packets()) {
      if (p.type == PE::PacketType_Response && p.requestKey == 77) return true;
    }
    return false;
  }));
  std::string log = env.Log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("[Diag] SendToServer: "); at != std::string::npos;
       at = log.find("[Diag] SendToServer: ", at + 1)) {
    ++lines;
    EXPECT_NE(log.find(", requestKey = 4d", at), std::string::npos);
  }
  EXPECT_EQ(lines, 2u);
}

TEST_F(NetworkManagerTest, ServerThatStopsReadingCostsOneDisposal) {
  options.sendTimeout = 300ms;  // the write into full buffers is given up on
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  server.SetReading(false);
  auto param = std::make_shared<PE::LONG_BYTES>();
  param->Data = common::ByteBuffer(1 << 20, 0x5a);
  // The socket buffers fill; a write then times out and disposes.
  for (int i = 0; i < 64 && manager->IsConnected(); ++i) {
    manager->SendSlaveResponse(100 + i, common::CommandResultSuccessWithInfo, param, false);
  }
  EXPECT_FALSE(manager->IsConnected());
  EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateDisconnected);
  server.SetReading(true);
}

// A long reply to a slow but live server is written whole, and a keep-alive
// sent meanwhile goes out between two of its frames instead of behind it.
TEST_F(NetworkManagerTest, KeepAliveSlipsInBetweenTheFramesOfALongReply) {
  ScriptedDataServer slow(64 * 1024);
  Make(slow.port());
  ASSERT_TRUE(OpenSession());
  slow.SetReadRate(4 << 20);
  auto param = std::make_shared<PE::LONG_BYTES>();
  param->Data = common::ByteBuffer(12 << 20, 0x3c);
  std::jthread reply([&] {
    manager->SendSlaveResponse(4711, common::CommandResultSuccessWithInfo, param, false);
  });
  // The server has read a part of the reply; what is left is more than the
  // kernel buffers between the two can hold, so the reply is still being
  // written.
  const std::size_t before = slow.BytesRead();
  ASSERT_TRUE(Eventually([&] { return slow.BytesRead() > before + (1 << 20); }));
  manager->SendKeepAlive();
  reply.join();
  auto index_of = [](const std::vector<ScriptedDataServer::Received>& packets, auto match) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (match(packets[i])) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<ScriptedDataServer::Received> packets;
  int answer = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        packets = slow.Packets();
        answer = index_of(packets, [](const auto& p) {
          return p.type == PE::PacketType_Response && p.requestKey == 4711;
        });
        return answer >= 0;
      },
      60s));
  EXPECT_EQ(packets[static_cast<std::size_t>(answer)].body.size(), (12u << 20) + 5);
  const int keep_alive =
      index_of(packets, [](const auto& p) { return p.type == PE::PacketType_Echo; });
  ASSERT_GE(keep_alive, 0);
  EXPECT_LT(keep_alive, answer);
  EXPECT_TRUE(manager->IsConnected());
  EXPECT_EQ(slow.Connections(), 1);
}

// A server that takes a long reply steadily while its own keep-alives wait
// unread behind the reply is alive for the whole reply. Its acknowledgements
// show it: poll would report room only once a third of the autotuned send
// buffer (about 1.3 MB) is free, more than the server takes in the test, so
// a writer that waited for that would see the server lapse.
TEST_F(NetworkManagerTest, AServerThatDrainsALongReplySteadilyStaysAlive) {
  // Every buffer as the kernel sizes it: the master's send buffer grows to
  // megabytes, and the reply is longer than it and the server's together.
  ScriptedDataServer slow;
  slow.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(3000); });
  Make(slow.port());
  ASSERT_TRUE(OpenSession());
  ASSERT_EQ(manager->keepAliveTimeout(), 3000);
  slow.SetReadRate(256 << 10);

  constexpr std::size_t kReply = 24 << 20;
  auto param = std::make_shared<PE::LONG_BYTES>();
  param->Data = common::ByteBuffer(kReply, 0x3c);
  std::atomic<bool> written{false};
  std::jthread reply([&] {
    manager->SendSlaveResponse(4712, common::CommandResultSuccessWithInfo, param, false);
    written = true;
  });
  // Every 32 KiB the server takes is a quarter of a second of the link's
  // time, so the link's time runs at twice real time: the server takes
  // 128 KB/s of it, and the reply waits for room all along.
  constexpr std::size_t kStep = 32 << 10;
  constexpr std::size_t kSteps = 36;  // 9 s of the link's time: three time-outs
  std::size_t mark = slow.BytesRead();
  int lapsed = 0;
  for (std::size_t i = 0; i < kSteps; ++i) {
    ASSERT_TRUE(Eventually([&] { return slow.BytesRead() >= mark + kStep; }));
    mark += kStep;
    clock.Advance(250ms);
    if (!manager->IsEchoValid()) ++lapsed;
  }
  EXPECT_EQ(lapsed, 0);
  EXPECT_FALSE(written.load());
  EXPECT_TRUE(manager->IsConnected());
  EXPECT_EQ(slow.Connections(), 1);
  // A server that takes nothing more is still seen to lapse while the reply
  // waits on it.
  slow.SetReading(false);
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(50ms);
    return !manager->IsEchoValid();
  }));
  manager->Shutdown();  // ends the reply's write
}

// Halting cuts a write that waits on a server that reads nothing at once,
// whatever its bound, and no connection is made or published after it: the
// way out of the process never waits for the data server.
TEST_F(NetworkManagerTest, HaltEndsAWaitingWriteAtOnceAndConnectsNoMore) {
  options.sendTimeout = 1h;
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  server.SetReading(false);
  auto param = std::make_shared<PE::LONG_BYTES>();
  param->Data = common::ByteBuffer(24 << 20, 0x3c);
  std::atomic<bool> written{false};
  std::jthread reply([&] {
    manager->SendSlaveResponse(4713, common::CommandResultSuccessWithInfo, param, false);
    written = true;
  });
  // The reply waits for room once the buffers on both sides are full.
  ASSERT_TRUE(Eventually([&] { return link_test::Unacknowledged(*manager) >= (1 << 20); }))
      << link_test::Unacknowledged(*manager);
  EXPECT_FALSE(written.load());
  manager->Halt();
  EXPECT_TRUE(Eventually([&] { return written.load(); }));
  EXPECT_FALSE(manager->IsConnected());
  common::Status again = manager->connect();
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "link halted");
  server.SetReading(true);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(NetworkManagerTest, QueueRefusesRecordsBeyondItsBound) {
  options.sendQueueMaxBytes = 4096;
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  server.SetReading(false);
  // The sender worker drains the queue into the socket buffers until they
  // are full and its write blocks; only then does the queue fill. How many
  // records that takes depends on the buffers and on scheduling, so records
  // are offered until one is refused, up to far more than the buffers hold.
  bool refused = false;
  for (int i = 0; i < 200000 && !refused; ++i) {
    PE::InputPacketData p = PE::InputPacketDataCreateForRequest(722, 2, 4000);
    p.Write(common::ByteBuffer(1000, 1));
    refused = !manager->Enqueue(std::move(p), true, false);
    ASSERT_LE(manager->sendQueue().Bytes(), 4096u);
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(manager->DroppedQueueFull(), 0u);
  EXPECT_TRUE(env.LogHas("[Diag] send queue full (4096 bytes): record dropped"));
  server.SetReading(true);
}

// A finished transaction's two records, queued in one step, are the same
// records in the same order as the two separate sends give.
TEST_F(NetworkManagerTest, SendTransactionQueuesTheProfileThenThePoint) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  common::ProfileData profile{77, 5, {}};
  common::ZorivPointData point;
  point.Id = 77;
  manager->SendProfile(profile);
  manager->SendZorivPoint(point);
  EXPECT_TRUE(manager->SendTransaction(profile, point).ok());
  EXPECT_TRUE(manager->SendTransaction(profile, std::nullopt).ok());
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 2).size() == 5; }));
  auto received = server.Requests(722, 2);
  EXPECT_NE(received[0].body, received[1].body);
  EXPECT_EQ(received[2].body, received[0].body);
  EXPECT_EQ(received[3].body, received[1].body);
  EXPECT_EQ(received[4].body, received[0].body);
}

// A transaction's profile and point go together. A profile that cannot be
// encoded is the call's failure and takes its point with it; a profile too
// large for the queue's bound takes its point with it too, in one line. The
// marker transaction after them shows, by arriving alone, that nothing of
// the first one was queued before it.
TEST_F(NetworkManagerTest, AProfileAndItsPointAreSentOrDroppedTogether) {
  options.sendQueueMaxBytes = 4096;
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  common::ProfileData unencodable{1, 5, {common::PiData{}}};  // an element without content
  auto message = std::make_shared<profile::PiMessage>();
  message->Message.assign(8192, 'm');  // the profile alone is beyond the queue's bound
  common::ProfileData oversized{2, 5, {common::PiData{1, 0, 0, 0, 0, 0, message}}};
  common::ZorivPointData point;
  point.Id = 1;
  common::ZorivPointData marker;
  marker.Id = 3;

  common::Status failed = manager->SendTransaction(unencodable, point);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("undefined ProfileData Type"), std::string::npos)
      << failed.message();
  point.Id = 2;
  EXPECT_TRUE(manager->SendTransaction(oversized, point).ok());
  EXPECT_EQ(manager->DroppedQueueFull(), 2u);
  EXPECT_TRUE(
      env.LogHas("[Diag] send queue full (4096 bytes): 2 records of a transaction dropped"));

  EXPECT_TRUE(manager->SendTransaction(common::ProfileData{3, 5, {}}, marker).ok());
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 2).size() >= 2; }));
  manager->SendZorivPoint(marker);  // the same point on its own, to compare with
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 2).size() >= 3; }));
  auto received = server.Requests(722, 2);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].body, received[2].body);
}

// Records queued back to back may leave in one write: each still arrives
// whole and in the order queued, a multi-frame one among them, and an item
// that is not a plain record (traced) keeps its place in the order.
TEST_F(NetworkManagerTest, QueuedRecordsArriveWholeAndInOrder) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  constexpr int kRecords = 400;
  auto body = [](int i) {
    std::size_t size = i % 50 == 7 ? 20000 : 100 + static_cast<std::size_t>(i % 13) * 97;
    common::ByteBuffer b(size, static_cast<std::uint8_t>(i));
    b[0] = static_cast<std::uint8_t>(i >> 8);
    return b;
  };
  for (int i = 0; i < kRecords; ++i) {
    PE::InputPacketData p = PE::InputPacketDataCreateForRequest(722, 2, 4000);
    p.NeedResponseCheck = false;
    p.Write(body(i));
    ASSERT_TRUE(manager->Enqueue(std::move(p), true, i == 200));
  }
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 2).size() == kRecords; }));
  auto received = server.Requests(722, 2);
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[static_cast<std::size_t>(i)].body, body(i));
  }
  EXPECT_EQ(manager->DroppedNotSent(), 0u);
}

TEST_F(NetworkManagerTest, ServerKeepAliveMovesLastEcho) {
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(3000); });
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  EXPECT_TRUE(manager->IsEchoValid());
  clock.Advance(3000ms);
  EXPECT_TRUE(manager->IsEchoValid());
  clock.Advance(1ms);
  EXPECT_FALSE(manager->IsEchoValid());
  ASSERT_TRUE(server.SendKeepAlive());
  ASSERT_TRUE(Eventually([&] { return manager->lastEcho() == clock.MonotonicNow(); }));
  EXPECT_TRUE(manager->IsEchoValid());
}

// Frames no reader could follow end the connection; the manager stays usable.
TEST_F(NetworkManagerTest, GarbageFromServerDisposes) {
  struct Case {
    const char* name;
    common::ByteBuffer bytes;
  };
  const Case cases[] = {
      {"short header", {0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"huge frame", {0x7f, 0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  Make(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(OpenSession());
    ASSERT_TRUE(server.SendRaw(c.bytes));
    ASSERT_TRUE(Eventually([&] { return !manager->IsConnected(); }));
  }
}

TEST_F(NetworkManagerTest, StreamEndingMidFrameDisposes) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  ASSERT_TRUE(server.SendCutFrameAndClose(100, 20));
  ASSERT_TRUE(Eventually([&] { return !manager->IsConnected(); }));
  EXPECT_TRUE(env.WaitForLog("Unmarshal-ToObject: p == nil (connection might be closed)"));
}

TEST_F(NetworkManagerTest, ServerRequestsAreLoggedAndDropped) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  ASSERT_TRUE(server.SendRequest(170, 22));
  EXPECT_TRUE(env.WaitForLog("server request dropped: "));
  EXPECT_TRUE(manager->IsSessionEstablished());
}

// Senders on several threads while the connection is dropped and made again:
// no sender may find a half-torn connection (the sanitizers watch).
TEST_F(NetworkManagerTest, DisposalUnderConcurrentSendersIsSafe) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  std::atomic<bool> done{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      while (!done) {
        manager->SendText(common::TextRecordTypeSql, t, "select " + std::to_string(t));
        manager->SendKeepAlive();
        PE::InputPacketData p = PE::InputPacketDataCreateForRequest(722, 2, 4000);
        p.Write(common::ByteBuffer(20000, 7));
        manager->Enqueue(std::move(p), true, false);
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    manager->Close();
    ASSERT_TRUE(OpenSession()) << round;
  }
  done = true;
  senders.clear();
  EXPECT_GE(server.Connections(), 11);
  // Nothing reached a connection ahead of its banner.
  EXPECT_EQ(server.GoodBanners(), server.Connections());
}

// A disposal that another thread makes late, while the link connects anew,
// never leaves a connection with the state of a dropped one (and so without
// a session for ever).
TEST_F(NetworkManagerTest, LateDisposalNeverLeavesANewConnectionWithoutItsState) {
  gate = std::make_unique<GateClock>(clock);
  options.clock = gate.get();
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  std::jthread late([&] {
    gate->ArmForThisThread();
    manager->Dispose();
  });
  // The late thread is held at its clock reading inside the disposal. The
  // link thread connects again as soon as it finds no connection.
  const bool reached = gate->WaitReached();
  if (reached && !manager->IsConnected()) EXPECT_TRUE(OpenSession());
  gate->Release();
  late.join();
  ASSERT_TRUE(reached);
  if (manager->IsConnected()) {
    EXPECT_NE(manager->networkState(), net::ManagerNetworkStateDisconnected);
  } else {
    EXPECT_EQ(manager->networkState(), net::ManagerNetworkStateDisconnected);
    EXPECT_TRUE(OpenSession());
  }
  EXPECT_TRUE(manager->IsSessionEstablished());
}

// A disposal names its connection: one of a connection already replaced
// ends that connection only.
TEST_F(NetworkManagerTest, DisposalOfAnOldConnectionLeavesTheNewOneAlone) {
  Make(server.port());
  ASSERT_TRUE(OpenSession());
  std::shared_ptr<net::Connection> old = manager->connection();
  manager->Close();
  ASSERT_TRUE(OpenSession());
  manager->Dispose(old);
  EXPECT_TRUE(manager->IsConnected());
  EXPECT_NE(manager->connection(), old);
  EXPECT_TRUE(manager->IsSessionEstablished());
  EXPECT_TRUE(manager->SendText(common::TextRecordTypeSql, 9, "select 9"));
}

// Readers whose handler does not return are bounded: at the bound no new
// connection is made until one of them ends, and then the link goes on.
TEST_F(NetworkManagerTest, ServerReadersStuckInHandlersAreBounded) {
  options.maxServerReaders = 3;
  StuckHandler stuck;
  Make(server.port());
  manager->SetRequestHandler(stuck.Handler());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(OpenSession());
    ASSERT_TRUE(server.SendRequest(170, 30));
    ASSERT_TRUE(stuck.WaitEntered(i));
    manager->Close();
  }
  EXPECT_EQ(manager->ServerReadersRunning(), 3u);
  const int connections = server.Connections();
  EXPECT_FALSE(manager->connect().ok());
  EXPECT_EQ(server.Connections(), connections);
  EXPECT_TRUE(env.LogHas("[Diag] server readers still busy (3): not connecting"));
  stuck.Release();
  // The reaper collects them as their handlers return.
  ASSERT_TRUE(Eventually([&] { return manager->ServerReadersRunning() == 0; }));
  EXPECT_TRUE(OpenSession());
}

TEST_F(NetworkManagerTest, FaultOfARequestHandlerDisposes) {
  Make(server.port());
  manager->SetRequestHandler(
      [](const PE::InputPacketData&, common::IMasterAgent&) -> std::optional<PE::InputPacketData> {
        throw std::runtime_error("handler broke");
      });
  ASSERT_TRUE(OpenSession());
  ASSERT_TRUE(server.SendRequest(170, 22));
  ASSERT_TRUE(Eventually([&] { return !manager->IsConnected(); }));
  EXPECT_TRUE(
      env.WaitForLog("[Diag] NetworkManager.ProcessServerMessageLoop: failed - handler broke"));
}

TEST_F(NetworkManagerTest, RequestHandlerRepliesThroughTheSessionGate) {
  Make(server.port());
  manager->SetRequestHandler([](const PE::InputPacketData& request, common::IMasterAgent&) {
    return std::optional<PE::InputPacketData>(request.CreateResponse({0x01, 0x00}));
  });
  ASSERT_TRUE(OpenSession());
  ASSERT_TRUE(server.SendRequest(170, 30));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : server.Packets()) {
      if (p.type == PE::PacketType_Response && p.body == common::ByteBuffer{0x01, 0x00})
        return true;
    }
    return false;
  }));
}

// ------------------------------------------------------- answer tracking

class MustGetResponseTest : public NetworkManagerTest {
 protected:
  void SetUp() override {
    Make(server.port());
    ASSERT_TRUE(OpenSession());
  }
  // Responses of result 2 under `key` that reached the server.
  int EmptyAnswers(std::uint32_t key) {
    int n = 0;
    for (const auto& p : server.Packets()) {
      n += p.type == PE::PacketType_Response && p.requestKey == key &&
                   p.result == common::CommandResultSuccessWithNoInfo && p.body.empty()
               ? 1
               : 0;
    }
    return n;
  }
  // Makes sure every packet written so far has been recorded.
  void Sync() {
    int before = server.KeepAlives();
    manager->SendKeepAlive();
    ASSERT_TRUE(Eventually([&] { return server.KeepAlives() == before + 1; }));
  }
};

TEST_F(MustGetResponseTest, CountsDownToAnEmptyAnswer) {
  manager->QueueMustGetResponse({501, 150, 20, 2}, 3);
  manager->DecrementMustGetResponse(501);
  manager->DecrementMustGetResponse(501);
  Sync();
  EXPECT_EQ(EmptyAnswers(501), 0);
  manager->DecrementMustGetResponse(501);
  Sync();
  EXPECT_EQ(EmptyAnswers(501), 1);
  EXPECT_EQ(manager->MustGetResponseCount(), 0u);

  // A data answer in between removes the entry: no empty answer follows.
  manager->QueueMustGetResponse({502, 150, 20, 2}, 3);
  manager->DecrementMustGetResponse(502);
  EXPECT_TRUE(manager->RemoveMustGetResponse(502));
  manager->DecrementMustGetResponse(502);
  clock.Advance(10s);
  manager->CheckMustGetResponse();
  Sync();
  EXPECT_EQ(EmptyAnswers(502), 0);
  // Already answered: a second data answer finds nothing waiting.
  EXPECT_FALSE(manager->RemoveMustGetResponse(502));

  // Past its deadline the queue answered it; a data answer then is late.
  manager->QueueMustGetResponse({503, 500, 20, 2}, 1);
  clock.Advance(3s);
  manager->CheckMustGetResponse();
  Sync();
  EXPECT_EQ(EmptyAnswers(503), 1);
  EXPECT_FALSE(manager->RemoveMustGetResponse(503));
}

TEST_F(MustGetResponseTest, ExpiresOneMillisecondAfterItsDeadline) {
  manager->QueueMustGetResponse({601, 150, 20, 2}, 0);
  clock.Advance(2000ms);
  manager->CheckMustGetResponse();
  clock.Advance(std::chrono::microseconds(999));
  manager->CheckMustGetResponse();
  Sync();
  EXPECT_EQ(EmptyAnswers(601), 0);
  clock.Advance(std::chrono::microseconds(1));
  manager->CheckMustGetResponse();
  Sync();
  EXPECT_EQ(EmptyAnswers(601), 1);
  EXPECT_TRUE(env.LogHas("[Diag] lost response: 601, 150, 20 (version: 0)\n"));
}

TEST_F(MustGetResponseTest, ExpiredDetailRequestWithChangedSlavesPreventsCallstack) {
  struct Case {
    common::CommandKey cmd;
    common::SubCommandKey sub;
    bool changeList;
    bool prevent;
  };
  const Case cases[] = {{500, 20, true, true}, {500, 20, false, false}, {150, 20, true, false}};
  std::uint32_t key = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmd << "/" << int(c.sub) << " " << c.changeList);
    master.SetPreventCallstack(false);
    manager->QueueMustGetResponse({++key, c.cmd, c.sub, 1}, 1);
    if (c.changeList) master.slaveListVersion += 1;
    clock.Advance(1001ms);
    manager->CheckMustGetResponse();
    EXPECT_EQ(master.GetPreventCallstack(), c.prevent);
  }
}

// Both kinds of answer time-out fire near their deadline on the manager's
// own timer: no link pass runs in this test.
TEST_F(MustGetResponseTest, TimeOutsFireWithoutTheLinkLoop) {
  manager->QueueMustGetResponse({801, 150, 20, 2}, 1);
  PE::InputPacketData waiting = PE::InputPacketDataCreateForRequest(1, 1, 4000);
  waiting.RequestKey = 4242;
  waitTable.AddResponsePacket(waiting, clock.MonotonicNow());
  clock.Advance(2001ms);
  ASSERT_TRUE(Eventually([&] { return EmptyAnswers(801) == 1; }));
  EXPECT_TRUE(env.WaitForLog("[Diag] lost response: 801, 150, 20 (version: 0)\n"));
  EXPECT_EQ(waitTable.WaitingCount(), 1u);
  clock.Advance(2000ms);
  ASSERT_TRUE(Eventually([&] { return waitTable.WaitingCount() == 0; }));
  EXPECT_TRUE(env.WaitForLog("[Diag] NOT GET Response Packet cmd="));
  EXPECT_TRUE(env.WaitForLog("[Diag] Response packet status - Timeout: 4000 (# of waits: 0)"));
}

TEST(ResponseWaitTableTest, TimerReportsLostAnswersAndStatus) {
  LinkEnv env;
  fakes::ScriptedDataServer server;
  env.WriteConfig(server.port());
  ASSERT_TRUE(AppConfig::RefreshConfiguration(env.configPath()).ok());
  net::ResponseWaitTable table;
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  PE::InputPacketData session = PE::InputPacketDataCreateForRequest(1, 1, 4000);
  session.RequestKey = 41;
  PE::InputPacketData answered = session;
  answered.RequestKey = 42;
  table.AddResponsePacket(session, t0);
  table.AddResponsePacket(answered, t0);
  EXPECT_NE(table.GetResponsePacket(42), nullptr);
  EXPECT_EQ(table.GetResponsePacket(42), nullptr);

  table.Expire(t0 + 3999ms);
  EXPECT_EQ(table.WaitingCount(), 1u);
  EXPECT_FALSE(env.LogHas("Response packet status"));
  table.Expire(t0 + 4000ms);
  EXPECT_EQ(table.WaitingCount(), 0u);
  EXPECT_EQ(table.TimerCount(), 0u);
  EXPECT_TRUE(env.LogHas("[Diag] NOT GET Response Packet cmd="));
  EXPECT_TRUE(env.LogHas("[Diag] Response packet status - Timeout: 4000 (# of waits: 0)"));
}

}  // namespace
