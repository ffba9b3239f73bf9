// The master binary against the scripted data server: banner, session map,
// the answers of the session, the assigned instance id, the session
// time-out, the server's keep-alive, configuration changes, and every kind
// of misbehaving server, after each of which the master reconnects.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ProtocolExtension/stream_builders.h"
#include "fakes/eventually.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "net/link_test_support.h"

namespace {

using fakes::Eventually;
using fakes::ProxyProcess;
using fakes::ScriptedDataServer;
namespace PE = ProtocolExtension;
using namespace std::chrono_literals;

const std::vector<std::string> kUnset = {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL", "AGENT_PY_DBG",
                                         "APP_DIR_ROOT", "TALVOREN_CONFIG_FILE"};

class LinkE2E : public ::testing::Test {
 protected:
  LinkE2E() : socket_(dir_.File("proxy.sock")), logDir_(dir_.File("logs")) {}

  std::string WriteConfig(std::uint16_t port, std::int16_t instId = 4,
                          const std::string& extra = "") {
    config_ =
        dir_.Write("talvoren.ini",
                   "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(port) +
                       "\ndomain_id = 3\ninst_id = " + std::to_string(instId) +
                       "\nlog_dir = " + logDir_ + "\n" + extra);
    // Move the modification time forward so that a reload within the same
    // clock tick still sees the change.
    std::filesystem::last_write_time(
        config_, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++touches_));
    return config_;
  }

  void Start() {
    proxy_ = std::make_unique<ProxyProcess>(dir_.path().string(),
                                            std::vector<std::string>{config_, socket_},
                                            std::vector<std::string>{}, kUnset);
    ASSERT_TRUE(proxy_->started());
  }

  std::string Log() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      text += fakes::TempDir::Read(entry.path().string());
    }
    return text + proxy_->Stderr();
  }
  bool WaitForLog(const std::string& text) {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 20s);
  }
  int CountLog(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the server has seen `n` session requests.
  bool WaitForSessions(ScriptedDataServer& server, int n) {
    return Eventually([&] { return server.SessionRequests() >= n; }, 20s);
  }

  fakes::TempDir dir_;
  std::string socket_;
  std::string logDir_;
  std::string config_;
  int touches_ = 0;
  std::unique_ptr<ProxyProcess> proxy_;
};

class SessionMapE2E : public LinkE2E,
                      public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(SessionMapE2E, BannerAndSessionMap) {
  const auto [extra, withCluster] = GetParam();
  ScriptedDataServer server;
  WriteConfig(server.port(), 4, extra);
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
  EXPECT_EQ(server.GoodBanners(), 1);
  auto request = server.Requests(1, 1).front();
  auto entries = link_test::MapEntries(request.body);
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  std::vector<std::string> want = {
      "name", "sid",           "inst_id", "desc", "hostName", "inst_name", "agentLocalIpAddress",
      "addr", "language_type", "arch",    "os",   "proc"};
  if (withCluster) want.push_back("k8sCluster");
  for (const char* k : {"k8sContainerId", "k8sPodUid", "k8sContainerName", "version",
                        "defaultConfigMap", "agentProcessKey", "confFilePath", "appPath"}) {
    want.push_back(k);
  }
  EXPECT_EQ(keys, want);
  if (withCluster) {
    EXPECT_EQ(link_test::FindEntry(entries, "k8sCluster")->kind, common::DT_LONG_STRING);
    EXPECT_EQ(link_test::FindEntry(entries, "k8sCluster")->value->ToString(), "prod");
  }
  EXPECT_EQ(link_test::FindEntry(entries, "defaultConfigMap")->kind, common::DT_TMAP);
  EXPECT_EQ(link_test::FindEntry(entries, "confFilePath")->value->ToString(), config_);
  EXPECT_EQ(link_test::FindEntry(entries, "sid")->value->NumberValue(), 3);
  EXPECT_EQ(link_test::FindEntry(entries, "inst_id")->value->NumberValue(), 4);
  EXPECT_TRUE(WaitForLog("[Diag] [SessionRequest] ver = "));
}

INSTANTIATE_TEST_SUITE_P(Kubernetes, SessionMapE2E,
                         ::testing::Values(std::make_pair("", false),
                                           std::make_pair("kubernetes_cluster = prod\n", true)));

TEST_F(LinkE2E, AssignedIdIsSavedAndSentByTheNextRequest) {
  ScriptedDataServer server;
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(0, 7); });
  WriteConfig(server.port(), -1);
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
  ASSERT_TRUE(WaitForLog("[COM007] [NewInstanceIdFromServer] (assign) local = -1, server = 7"));
  ASSERT_TRUE(Eventually(
      [&] {
        return std::regex_search(fakes::TempDir::Read(config_),
                                 std::regex(R"(\[SERVER\][^\[]*\nauto_assigned_id\s*=\s*7\n)"));
      },
      20s))
      << fakes::TempDir::Read(config_);
  // The server leaves; the master reconnects at once and names the id.
  ASSERT_TRUE(server.CloseCurrent());
  ASSERT_TRUE(WaitForSessions(server, 2)) << Log();
  auto second = link_test::MapEntries(server.Requests(1, 1)[1].body);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(link_test::FindEntry(second, "inst_id")->value->NumberValue(), 7);
}

TEST_F(LinkE2E, FailedSessionExpiresAndRetries) {
  ScriptedDataServer server;
  server.SetSessionScript([](const PE::InputPacketData&) {
    return ScriptedDataServer::FailureAnswer("DENIED", "license 100% used", 12);
  });
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(WaitForLog("[AN006] license 100% used - assignedId(12), dataServerVersion = 9.9.9"))
      << Log();
  ASSERT_TRUE(WaitForLog("[Diag] FaceChecked expired"));
  // After the 4-second pause the master tries again.
  ASSERT_TRUE(WaitForSessions(server, 2)) << Log();
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(LinkE2E, LapsedServerKeepAliveReconnects) {
  ScriptedDataServer server;
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(1000); });
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(WaitForSessions(server, 2)) << Log();
  EXPECT_GE(server.Connections(), 2);
}

TEST_F(LinkE2E, ConfigurationChanges) {
  ScriptedDataServer server;
  ScriptedDataServer other;
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket_); }, 20s));
  fakes::SlaveClient slave(socket_);
  ASSERT_TRUE(slave.connected()) << slave.error();
  ASSERT_TRUE(slave.Greet(4242));
  auto connected = slave.Read();
  ASSERT_TRUE(connected.has_value());

  // A change that keeps the data server: broadcast only.
  WriteConfig(server.port(), 4, "log_max_age = 5\n");
  ASSERT_TRUE(WaitForLog("[Diag] conf file changed")) << Log();
  bool reload = false;
  for (int i = 0; i < 4 && !reload; ++i) {
    auto m = slave.Read();
    ASSERT_TRUE(m.has_value());
    reload = m->name == "reload_config";
  }
  EXPECT_TRUE(reload);
  EXPECT_EQ(server.Connections(), 1);

  // A new data-server port: the master moves there.
  WriteConfig(other.port());
  ASSERT_TRUE(WaitForSessions(other, 1)) << Log();
  EXPECT_EQ(server.Connections(), 1);
}

// Each misbehaviour ends one connection; the master keeps running, connects
// again and opens a new session.
TEST_F(LinkE2E, EveryServerFaultEndsInAReconnect) {
  ScriptedDataServer server;
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();

  struct Fault {
    const char* name;
    std::function<void()> act;
  };
  common::ByteBuffer huge = {0x7f, 0xff, 0xff, 0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  common::ByteBuffer short_header = {0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Many full frames of many packets: more than the reader may hold open.
  common::ByteBuffer endless;
  for (std::int32_t key = 1; key <= 70; ++key) {
    PE::InputPacketData p = PE::InputPacketDataCreateForRequest(170, 22, 4000);
    p.ArrayKey = key;
    p.Write(common::ByteBuffer(20000, 0x11));
    common::ByteBuffer frames;
    p.GetPacketContents(frames);
    // Only the first full frame of each: every packet stays open.
    endless.insert(endless.end(), frames.begin(), frames.begin() + 8201);
  }
  const Fault faults[] = {
      {"huge frame", [&] { server.SendRaw(huge); }},
      {"garbage header", [&] { server.SendRaw(short_header); }},
      {"endless packets", [&] { server.SendRaw(endless); }},
      {"closed mid-frame", [&] { server.SendCutFrameAndClose(300, 10); }},
      {"closed", [&] { server.CloseCurrent(); }},
  };
  int sessions = 1;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const int connections = server.Connections();
    f.act();
    ASSERT_TRUE(Eventually([&] { return server.Connections() > connections; }, 20s)) << Log();
    ASSERT_TRUE(WaitForSessions(server, ++sessions)) << Log();
  }

  // Answers and banners that fail: the next attempt follows the pause.
  struct Script {
    const char* name;
    ScriptedDataServer::Banner banner;
    common::ByteBuffer answer;
    std::string logged;  // what the master logs when it meets the fault
  };
  const Script scripts[] = {
      {"wrong banner", ScriptedDataServer::Banner::Wrong, ScriptedDataServer::SuccessAnswer(0),
       "failed to check data server preface"},
      {"silent banner", ScriptedDataServer::Banner::Silent, ScriptedDataServer::SuccessAnswer(0),
       "failed to check data server preface"},
      {"answer of the wrong kind",
       ScriptedDataServer::Banner::Answer,
       {0x12, 0x00, 0x01, 'x'},
       "ProcessServerMessageLoop: failed - session answer"},
      {"absurd keep-alive", ScriptedDataServer::Banner::Answer,
       ScriptedDataServer::SuccessAnswer(-1), "keepAliveTimeout out of range"},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    const int seen = CountLog(s.logged);
    server.SetBanner(s.banner);
    common::ByteBuffer answer = s.answer;
    server.SetSessionScript([answer](const PE::InputPacketData&) { return answer; });
    server.CloseCurrent();
    // One attempt meets the fault; then the server behaves again.
    ASSERT_TRUE(Eventually([&] { return CountLog(s.logged) > seen; }, 20s)) << Log();
    server.SetBanner(ScriptedDataServer::Banner::Answer);
    server.SetSessionScript(
        [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(0); });
    const int good = server.GoodBanners();
    const int sessions_before = server.SessionRequests();
    ASSERT_TRUE(Eventually([&] { return server.GoodBanners() > good; }, 20s)) << Log();
    ASSERT_TRUE(WaitForSessions(server, sessions_before + 1)) << Log();
  }

  // Memory stayed bounded through all of it (the session map names the
  // master's process id).
  auto entries = link_test::MapEntries(server.Requests(1, 1).back().body);
  const std::string pid = link_test::FindEntry(entries, "agentProcessKey")->value->ToString();
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  long rss_kb = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  EXPECT_GT(rss_kb, 0);
  EXPECT_LT(rss_kb, 512 * 1024);
}

}  // namespace
