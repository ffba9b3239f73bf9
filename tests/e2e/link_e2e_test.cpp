// The master binary against the scripted data server: banner, session map,
// the answers of the session, the assigned instance id, the session
// time-out, the server's keep-alive, configuration changes, every kind of
// misbehaving server, after each of which the master reconnects, a slow
// server fetching a long reply, and a command handler that is stuck.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolExtension/stream_builders.h"
#include "fakes/eventually.h"
#include "fakes/hung_open_fs.h"
#include "fakes/processes.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "net/link_test_support.h"

namespace {

using fakes::Eventually;
using fakes::ProxyProcess;
using fakes::Running;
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

  void FetchLongLogFromSlowServer(std::int32_t keepAliveTimeout);

  // After a session answer that assigned `id` (the configured inst_id being
  // -1): the assignment is logged and saved as auto_assigned_id in
  // [SERVER], and once the server leaves, the next session request names it.
  void ExpectAssignedIdSavedAndNamedNext(ScriptedDataServer& server, std::int16_t id) {
    const std::string text = std::to_string(id);
    ASSERT_TRUE(
        WaitForLog("[COM007] [NewInstanceIdFromServer] (assign) local = -1, server = " + text))
        << Log();
    ASSERT_TRUE(Eventually(
        [&] {
          return std::regex_search(
              fakes::TempDir::Read(config_),
              std::regex(R"(\[SERVER\][^\[]*\nauto_assigned_id\s*=\s*)" + text + "\n"));
        },
        20s))
        << fakes::TempDir::Read(config_);
    ASSERT_TRUE(server.CloseCurrent());
    ASSERT_TRUE(WaitForSessions(server, 2)) << Log();
    auto second = link_test::MapEntries(server.Requests(1, 1)[1].body);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(link_test::FindEntry(second, "inst_id")->value->NumberValue(), id);
  }

  void Start() {
    proxy_ = std::make_unique<ProxyProcess>(dir_.path().string(),
                                            std::vector<std::string>{config_, socket_},
                                            std::vector<std::string>{}, kUnset);
    ASSERT_TRUE(proxy_->started());
  }

  // The log files of logDir_ but `skip` (a planted file), then stderr.
  std::string Log(const std::string& skip = "") {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_, ec)) {
      if (entry.path().filename() == skip) continue;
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

  // Has a slave connect and report `interpreter` as its Python executable.
  bool ReportInterpreter(const std::string& interpreter) {
    const std::string app_dir = dir_.File("app");
    std::filesystem::create_directories(app_dir);
    if (!Eventually([&] { return std::filesystem::exists(socket_); }, 20s)) return false;
    slave_ = std::make_unique<fakes::SlaveClient>(socket_);
    EXPECT_TRUE(slave_->connected()) << slave_->error();
    EXPECT_TRUE(slave_->Send("talvoren", fakes::GreetingParam(4301, 2, app_dir)));
    bool connected = false;
    for (int i = 0; i < 8 && !connected; ++i) {
      auto m = slave_->Read();
      if (!m) return false;
      connected = m->name == "connected";
    }
    EXPECT_TRUE(connected);
    return connected &&
           slave_->Send("startup_info", nlohmann::json{{"python_bin_path", interpreter}}.dump());
  }

  static bool Answered(ScriptedDataServer& server, std::uint32_t key) {
    for (const auto& p : server.Packets()) {
      if (p.type == PE::PacketType_Response && p.requestKey == key) return true;
    }
    return false;
  }

  // Asks for the installed version (170/21) until `started` says the
  // interpreter was started: until the slave's report is taken the query
  // answers at once. Asked right after a keep-alive, so that the next falls
  // inside the query. Returns the key of the request whose query started.
  std::optional<std::uint32_t> AskVersionUntil(ScriptedDataServer& server,
                                               const std::function<bool()>& started) {
    const int keep_alives = server.KeepAlives();
    if (!Eventually([&] { return server.KeepAlives() > keep_alives; }, 30s)) return std::nullopt;
    std::optional<std::uint32_t> key;
    const bool ran = Eventually(
        [&] {
          if (key.has_value() && started()) return true;
          key = server.SendRequest(170, 21);
          return key.has_value() &&
                 Eventually([&] { return started() || Answered(server, *key); }, 20s) && started();
        },
        30s);
    return ran ? key : std::nullopt;
  }

  // Has a slave report an interpreter that sleeps, after running `before`
  // (shell lines), and asks for the installed version until the interpreter
  // runs: its handler is then stuck for the query's 10 s. Returns the
  // interpreter's pid, which is also its process group's.
  pid_t RunSleepingInterpreter(ScriptedDataServer& server, const std::string& before = "") {
    const std::string pid_file = dir_.File("interpreter.pid");
    const std::string script = dir_.File("python-sleeps");
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << before << "echo $$ > '" << pid_file << ".new'\nmv '" << pid_file << ".new' '"
          << pid_file << "'\nexec sleep 300\n";
    }
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    if (!ReportInterpreter(script)) return 0;
    if (!AskVersionUntil(server, [&] { return std::filesystem::exists(pid_file); })) return 0;
    const pid_t interpreter = std::stoi(fakes::TempDir::Read(pid_file));
    programs_.push_back(interpreter);
    return interpreter;
  }

  ~LinkE2E() override {
    // Nothing a test started outlives it, whatever became of the master.
    for (pid_t group : programs_) ::kill(-group, SIGKILL);
  }

  fakes::TempDir dir_;
  std::string socket_;
  std::string logDir_;
  std::string config_;
  int touches_ = 0;
  std::unique_ptr<ProxyProcess> proxy_;
  std::unique_ptr<fakes::SlaveClient> slave_;
  std::vector<pid_t> programs_;  // process groups of the programs run, killed at the end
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
  ExpectAssignedIdSavedAndNamedNext(server, 7);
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
      {"keep-alive of a kind not read", ScriptedDataServer::Banner::Answer,
       [] {
         PE::StreamTMAP m;
         m.AppendString("result", "SUCCESS");
         m.AppendString("dataServerVersionOrEmpty", "1");
         PE::FLOAT seconds(7.5f);
         m.AppendComplexType("keepAliveTimeout", &seconds);
         common::ByteBuffer out;
         m.WriteStream(out);
         return out;
       }(),
       "session answer: error to decode ekvar protocol packet (type: 5"},
  };
  // A record (the realtime statistics, every second) needs a session: one
  // on a connection after `connection`.
  auto recordAfter = [&](int connection) {
    for (const auto& p : server.Requests(722, 1)) {
      if (p.connection > connection) return true;
    }
    return false;
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    // Counted before the fault: a failed session answer is followed by the
    // next connection at once, perhaps before the server behaves again.
    const int seen = CountLog(s.logged);
    const int connections = server.Connections();
    server.SetBanner(s.banner);
    common::ByteBuffer answer = s.answer;
    server.SetSessionScript([answer](const PE::InputPacketData&) { return answer; });
    server.CloseCurrent();
    // One attempt meets the fault; then the server behaves again, and a
    // later connection opens a session.
    ASSERT_TRUE(Eventually([&] { return CountLog(s.logged) > seen; }, 20s)) << Log();
    server.SetBanner(ScriptedDataServer::Banner::Answer);
    server.SetSessionScript(
        [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(0); });
    // The connection that met the fault never had a session, so a record on
    // any connection since the fault shows a session opened after it.
    ASSERT_TRUE(Eventually([&] { return recordAfter(connections); }, 20s)) << Log();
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

// Answers the design allows, though far from the usual: a keep-alive
// time-out of two hours and an instance id beyond 16 bits. The session
// opens, stays on its one connection, and the id taken as 16 bits (-25536)
// is used and saved.
TEST_F(LinkE2E, TwoHourKeepAliveAndInstanceId40000OpenTheSession) {
  ScriptedDataServer server;
  server.SetSessionScript([](const PE::InputPacketData&) {
    PE::StreamTMAP m;
    m.AppendString("result", "SUCCESS");
    m.AppendString("dataServerVersionOrEmpty", ScriptedDataServer::kServerVersion);
    m.AppendInt32("keepAliveTimeout", 7200000);
    m.AppendInt32("assignedInstanceId", 40000);
    common::ByteBuffer out;
    m.WriteStream(out);
    return std::optional<common::ByteBuffer>(out);
  });
  WriteConfig(server.port(), -1);
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
  // Realtime records flow: the session stands.
  ASSERT_TRUE(Eventually([&] { return server.Requests(722, 1).size() >= 3; }, 30s)) << Log();
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(CountLog("session answer"), 0) << Log();
  ExpectAssignedIdSavedAndNamedNext(server, -25536);
}

// A server that sends its banner one byte every 3.5 s would hold the master
// for a minute; it is given up on after about 4 s in all, and the next
// attempt follows.
TEST_F(LinkE2E, TrickledBannerIsGivenUpWithinSeconds) {
  ScriptedDataServer server;
  server.SetBanner(ScriptedDataServer::Banner::Trickle);
  server.SetTrickleGap(3500ms);
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(Eventually([&] { return server.Connections() >= 1; }, 20s)) << Log();
  ASSERT_TRUE(Eventually([&] { return CountLog("failed to check data server preface") >= 1; }, 20s))
      << Log();
  server.SetBanner(ScriptedDataServer::Banner::Answer);
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
}

// A data server that reads at 1 MB/s asks for a 10 MiB log file. The reply
// takes about ten seconds, arrives whole on the one connection, and a
// keep-alive of the master's travels inside it. With `keepAliveTimeout` the
// server watches the link and sends its own keep-alive every half second:
// they wait unread while the reply is written, and the server taking the
// reply's bytes is what keeps the link alive meanwhile.
void LinkE2E::FetchLongLogFromSlowServer(std::int32_t keepAliveTimeout) {
  ScriptedDataServer server(64 * 1024);
  server.SetSessionScript([keepAliveTimeout](const PE::InputPacketData&) {
    return ScriptedDataServer::SuccessAnswer(keepAliveTimeout);
  });
  WriteConfig(server.port());
  std::filesystem::create_directories(logDir_);
  const std::string name = "agent_20240103.log";
  std::string content(10u << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  }
  {
    std::ofstream out(logDir_ + "/" + name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::jthread echoes;
  if (keepAliveTimeout > 0) {
    echoes = std::jthread([&server](std::stop_token stop) {
      while (!stop.stop_requested()) {
        server.SendKeepAlive();
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log(name);
  server.SetReadRate(1000 * 1000);
  // Keep-alives leave about every 5 s; asking a little after one puts the
  // next well inside the reply.
  const int keep_alives = server.KeepAlives();
  ASSERT_TRUE(Eventually([&] { return server.KeepAlives() > keep_alives; }, 30s)) << Log(name);
  std::this_thread::sleep_for(2s);
  const std::size_t asked_at = server.Packets().size();
  PE::StreamTMAP ask;
  ask.AppendString("fileName", name);
  common::ByteBuffer body;
  ask.WriteStream(body);
  const std::optional<std::uint32_t> key = server.SendRequest(170, 23, body);
  ASSERT_TRUE(key.has_value());
  std::vector<ScriptedDataServer::Received> packets;
  std::size_t answer = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        packets = server.Packets();
        for (answer = asked_at; answer < packets.size(); ++answer) {
          if (packets[answer].type == PE::PacketType_Response &&
              packets[answer].requestKey == *key) {
            return true;
          }
        }
        return false;
      },
      120s))
      << Log(name);
  const common::ByteBuffer& reply = packets[answer].body;
  ASSERT_EQ(reply.size(), content.size() + 5);
  EXPECT_TRUE(std::equal(reply.begin() + 5, reply.end(), content.begin()));
  bool keep_alive_inside = false;
  for (std::size_t i = asked_at; i < answer; ++i) {
    keep_alive_inside = keep_alive_inside || packets[i].type == PE::PacketType_Echo;
  }
  EXPECT_TRUE(keep_alive_inside);
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(LinkE2E, SlowServerFetchesALongLogWhole) { FetchLongLogFromSlowServer(0); }

TEST_F(LinkE2E, SlowServerWatchingItsKeepAliveFetchesALongLogWhole) {
  FetchLongLogFromSlowServer(3000);
}

// The installed-version query (170/21) runs an interpreter that sleeps: its
// handler is stuck for the query's 10 s. The server drops the connection
// meanwhile; the master connects again at once and keeps sending realtime
// records and keep-alives on the new connection while the handler waits.
TEST_F(LinkE2E, StuckHandlerDoesNotStopKeepAlivesOrRealtimeRecords) {
  ScriptedDataServer server;
  WriteConfig(server.port());
  Start();
  ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
  const pid_t interpreter = RunSleepingInterpreter(server);
  ASSERT_NE(interpreter, 0) << Log();
  ASSERT_TRUE(Running(interpreter));
  ASSERT_TRUE(server.CloseCurrent());

  // Seen on the new connection while the interpreter, and so the handler,
  // still runs: realtime records and a keep-alive.
  bool seen_while_stuck = false;
  ASSERT_TRUE(Eventually(
      [&] {
        int realtime = 0;
        int keep_alive = 0;
        for (const auto& p : server.Packets()) {
          if (p.connection < 2) continue;
          realtime += p.type == PE::PacketType_Request && p.cmdKey == 722 && p.subKey == 1;
          keep_alive += p.type == PE::PacketType_Echo;
        }
        const bool running = Running(interpreter);
        seen_while_stuck = running && realtime >= 2 && keep_alive >= 1;
        return seen_while_stuck || !running;
      },
      60s))
      << Log();
  EXPECT_TRUE(seen_while_stuck) << Log();
}

// The master's end, by a signal or by its last slave leaving, ends the
// program it runs for a command (the installed-version query, which would
// otherwise run until its 10 s time-out) with what that program started: no
// program is left running under init.
TEST_F(LinkE2E, TheMastersEndEndsTheProgramsItRuns) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "last slave leaving");
    ScriptedDataServer server;
    WriteConfig(server.port());
    Start();
    ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
    const std::string child_file = dir_.File("child.pid");
    const pid_t interpreter =
        RunSleepingInterpreter(server, "sleep 300 &\necho $! > '" + child_file + ".new'\nmv '" +
                                           child_file + ".new' '" + child_file + "'\n");
    ASSERT_NE(interpreter, 0) << Log();
    const pid_t child = std::stoi(fakes::TempDir::Read(child_file));
    ASSERT_TRUE(Running(interpreter));
    ASSERT_TRUE(Running(child));
    if (bySignal) {
      proxy_->Signal(SIGTERM);
    } else {
      slave_->Close();
    }
    const int status = proxy_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Eventually([&] { return !Running(interpreter) && !Running(child); }, 20s)) << Log();
    std::filesystem::remove(dir_.File("interpreter.pid"));
    std::filesystem::remove(child_file);
  }
}

// An agent's interpreter on a file system whose open never answers: the
// version query's start hangs in its exec, where the program's process
// waits without interruption. The query is still answered within its bound,
// and the next command on the same connection too; the program's process
// holds none of the master's descriptors meanwhile; SIGTERM ends the master
// at once, whether it comes while the start hangs or after the answer.
TEST_F(LinkE2E, AnInterpreterOnAHungMountHoldsNeitherTheCommandNorTheWayOut) {
  for (const bool answeredFirst : {false, true}) {
    SCOPED_TRACE(answeredFirst ? "SIGTERM after the answer" : "SIGTERM while the start hangs");
    fakes::HungOpenFs fs;
    if (fs.unsupported()) GTEST_SKIP() << fs.skipReason();
    ASSERT_TRUE(fs.mounted()) << fs.skipReason();
    std::filesystem::remove_all(logDir_);
    ScriptedDataServer server;
    WriteConfig(server.port());
    Start();
    ASSERT_TRUE(WaitForSessions(server, 1)) << Log();
    ASSERT_TRUE(ReportInterpreter(fs.interpreter())) << Log();
    auto asked = std::chrono::steady_clock::now();
    const auto key = AskVersionUntil(server, [&] {
      if (fs.OpenRequests().empty()) {
        asked = std::chrono::steady_clock::now();
        return false;
      }
      return true;
    });
    ASSERT_TRUE(key.has_value()) << Log();
    const pid_t stuck = fs.OpenRequests().front();

    if (answeredFirst) {
      ASSERT_TRUE(Eventually([&] { return Answered(server, *key); }, 60s)) << Log();
      RecordProperty("answer_ms",
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked)
                                          .count()));
      EXPECT_NE(Log().find("-m pip show talvoren-python: timed out after 10000 ms"),
                std::string::npos)
          << Log();
      const auto next = server.SendRequest(170, 22);
      ASSERT_TRUE(next.has_value());
      EXPECT_TRUE(Eventually([&] { return Answered(server, *next); }, 20s)) << Log();
      // Still stuck, and killed: it holds its own pipe ends and /dev/null,
      // nothing of the master's.
      const auto stat = fakes::StatOf(stuck);
      ASSERT_TRUE(stat.has_value());
      EXPECT_EQ(stat->state, 'D');
      std::error_code ec;
      for (const auto& entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(stuck) + "/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        EXPECT_LE(fd, 3) << target;
        EXPECT_TRUE(target == "/dev/null" || target.starts_with("pipe:")) << fd << " " << target;
      }
      EXPECT_FALSE(ec) << ec.message();
    }

    const auto signalled = std::chrono::steady_clock::now();
    proxy_->Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] { return proxy_->TryWait().has_value(); }, 60s)) << Log();
    RecordProperty(answeredFirst ? "stop_after_answer_ms" : "stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - signalled)
                                        .count()));
    const int status = proxy_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_NE(Log().find("got SIGTERM"), std::string::npos) << Log();
  }
}

}  // namespace
