#include "net/link_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"

namespace {

using fakes::Eventually;
using fakes::ScriptedDataServer;
using link_test::FakeSleep;
using link_test::LinkEnv;
using link_test::StuckHandler;
using net::PassEnd;
namespace PE = ProtocolExtension;
using namespace std::chrono_literals;

class LinkLoopTest : public ::testing::Test {
 protected:
  LinkLoopTest() : sleep(clock) {
    options.manager.clock = &clock;
    options.manager.waitTable = &waitTable;
    // Bounds far beyond any answer on a loaded machine: no test here waits
    // for the banner or a write to run out.
    options.manager.bannerTimeout = 30s;
    options.manager.sendTimeout = 30s;
    options.sleep = [this](std::stop_token s, std::chrono::milliseconds d) { sleep(s, d); };
  }

  net::LinkLoop& Start(std::uint16_t port, const std::string& extra = "") {
    env.WriteConfig(port, extra);
    loop = std::make_unique<net::LinkLoop>(master, env.configPath(), options, process,
                                           stopSource.get_token());
    return *loop;
  }

  // Connects and waits for the session.
  void Open() {
    ASSERT_EQ(loop->RunPass(), PassEnd::Connected);
    ASSERT_TRUE(Eventually([&] { return loop->manager()->IsSessionEstablished(); }));
  }

  // Every frame written so far has reached the server's record: a marker
  // request sent behind them has arrived.
  void Sync() {
    int before = static_cast<int>(server.Requests(999, 1).size());
    PE::InputPacketData marker = PE::InputPacketDataCreateForRequest(999, 1, 4000);
    ASSERT_TRUE(loop->manager()->SendToServer(marker, false, false).ok());
    ASSERT_TRUE(Eventually([&] { return server.Requests(999, 1).size() == before + 1u; }));
  }

  LinkEnv env;
  fakes::FakeClock clock;
  FakeSleep sleep;
  net::ResponseWaitTable waitTable;
  fakes::FakeMaster master;
  ScriptedDataServer server;
  net::LinkOptions options;
  net::LinkProcessState process;
  std::stop_source stopSource;
  std::unique_ptr<net::LinkLoop> loop;
};

TEST_F(LinkLoopTest, HandsItsManagerToTheMaster) {
  Start(server.port());
  EXPECT_EQ(master.Proxy(), loop->manager());
}

TEST_F(LinkLoopTest, KeepAliveOnTheSixthCountedPassThenEveryFifth) {
  Start(server.port());
  Open();
  std::vector<int> sent_after;
  for (int pass = 1; pass <= 16; ++pass) {
    ASSERT_EQ(loop->RunPass(), PassEnd::Full);
    Sync();
    sent_after.push_back(server.KeepAlives());
  }
  const std::vector<int> want = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  EXPECT_EQ(sent_after, want);
  // Each whole pass filled its second.
  for (std::int64_t pause : sleep.Pauses()) EXPECT_EQ(pause, 1000);
}

TEST_F(LinkLoopTest, ConnectFailurePausesForTheRetryInterval) {
  std::uint16_t closed_port;
  {
    ScriptedDataServer gone;
    closed_port = gone.port();
  }
  Start(closed_port);
  EXPECT_EQ(loop->RunPass(), PassEnd::ConnectFailed);
  EXPECT_EQ(loop->RunPass(), PassEnd::ConnectFailed);
  EXPECT_EQ(sleep.Pauses(), (std::vector<std::int64_t>{4000, 4000}));
  EXPECT_EQ(loop->keepAliveCounter(), 0);
}

TEST_F(LinkLoopTest, SessionNotOpenAfterFourSecondsIsDropped) {
  server.SetSessionScript([](const PE::InputPacketData&) { return std::nullopt; });
  Start(server.port());
  ASSERT_EQ(loop->RunPass(), PassEnd::Connected);
  ASSERT_TRUE(Eventually([&] { return server.SessionRequests() == 1; }));
  // Passes start 0, 1000, ... 4000 ms after the banner; exactly 4000 is not
  // yet expired.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(loop->RunPass(), PassEnd::Full) << i;
  EXPECT_EQ(loop->RunPass(), PassEnd::FaceCheckExpired);
  EXPECT_FALSE(loop->manager()->IsConnected());
  EXPECT_EQ(sleep.Pauses().back(), 4000);
  EXPECT_TRUE(env.LogHas("[Diag] FaceChecked expired"));
  // The expired pass was counted (the sixth: it carried a keep-alive); the
  // next pass connects again.
  EXPECT_EQ(loop->keepAliveCounter(), 1);
  EXPECT_TRUE(Eventually([&] { return server.KeepAlives() == 1; }));
  EXPECT_EQ(loop->RunPass(), PassEnd::Connected);
  EXPECT_TRUE(Eventually([&] { return server.SessionRequests() == 2; }));
}

TEST_F(LinkLoopTest, LapsedServerKeepAliveReconnectsAtOnce) {
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(3000); });
  Start(server.port());
  Open();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(loop->RunPass(), PassEnd::Full) << i;
  const std::size_t pauses = sleep.Pauses().size();
  EXPECT_EQ(loop->RunPass(), PassEnd::EchoLapsed);
  EXPECT_EQ(sleep.Pauses().size(), pauses);  // no pause
  EXPECT_EQ(loop->keepAliveCounter(), 4);    // not counted
  EXPECT_EQ(loop->RunPass(), PassEnd::Connected);
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 2; }));
}

TEST_F(LinkLoopTest, ServerKeepAlivesKeepTheSession) {
  server.SetSessionScript(
      [](const PE::InputPacketData&) { return ScriptedDataServer::SuccessAnswer(3000); });
  Start(server.port());
  Open();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(server.SendKeepAlive());
    ASSERT_TRUE(Eventually([&] { return loop->manager()->lastEcho() == clock.MonotonicNow(); }));
    ASSERT_EQ(loop->RunPass(), PassEnd::Full) << i;
  }
}

TEST_F(LinkLoopTest, ConfigurationChangeBroadcastsAndReconnectsWhenTheServerChanged) {
  Start(server.port());
  Open();
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);
  EXPECT_EQ(master.CountCommand("reload_config"), 0);

  env.WriteConfig(server.port(), "log_max_age = 5\n");
  EXPECT_EQ(loop->RunPass(), PassEnd::Full);
  EXPECT_EQ(master.CountCommand("reload_config"), 1);
  EXPECT_EQ(master.resetTextCount.load(), 1);
  EXPECT_TRUE(loop->manager()->IsConnected());
  EXPECT_TRUE(env.LogHas("[Diag] conf file changed"));

  env.WriteConfig(server.port(), "", 13);
  EXPECT_EQ(loop->RunPass(), PassEnd::Reconnect);
  EXPECT_EQ(master.CountCommand("reload_config"), 2);
  EXPECT_EQ(master.resetTextCount.load(), 2);
  EXPECT_FALSE(loop->manager()->IsConnected());
  EXPECT_EQ(sleep.Pauses().back(), 4000);
  EXPECT_EQ(loop->RunPass(), PassEnd::Connected);
}

TEST_F(LinkLoopTest, ChangePickedUpWhileDisconnectedIsNotBroadcast) {
  Start(server.port());
  env.WriteConfig(server.port(), "log_max_age = 5\n");
  Open();
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);
  EXPECT_EQ(master.CountCommand("reload_config"), 0);
  EXPECT_EQ(master.resetTextCount.load(), 0);
}

std::chrono::system_clock::time_point LocalTime(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST_F(LinkLoopTest, CleansLogsOnTheFirstPassAfterMidnight) {
  clock.SetWall(LocalTime(23, 59, 58));
  Start(server.port(), "log_max_age = 1\n");
  Open();
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);  // hour 23
  EXPECT_FALSE(env.LogHas("CleanLogFiles("));
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);  // 23:59:59
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);  // 00:00:00
  EXPECT_TRUE(env.LogHas("CleanLogFiles("));
}

TEST_F(LinkLoopTest, ExpiresMustGetResponseEntriesOncePerPass) {
  Start(server.port());
  Open();
  loop->manager()->QueueMustGetResponse({900, 150, 20, 1}, 1);
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);  // ends at +1000: not yet past
  EXPECT_EQ(loop->manager()->MustGetResponseCount(), 1u);
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);
  EXPECT_EQ(loop->manager()->MustGetResponseCount(), 0u);
}

// A command handler that does not return (a slave that never answers, a
// hung mount) holds only its own answer: after the connection is dropped the
// next pass connects and the new connection's session opens while the
// handler still waits.
TEST_F(LinkLoopTest, StuckHandlerDoesNotHoldUpTheNextConnection) {
  StuckHandler stuck(common::ByteBuffer{0x01, 0x01});
  options.requestHandler = stuck.Handler();
  Start(server.port());
  Open();
  const std::uint32_t key = server.SendRequest(170, 30).value_or(0);
  ASSERT_TRUE(stuck.WaitEntered());
  loop->manager()->Close();
  auto pass = std::async(std::launch::async, [&] { return loop->RunPass(); });
  const bool connected = Eventually([&] {
    return pass.wait_for(0s) == std::future_status::ready &&
           loop->manager()->IsSessionEstablished();
  });
  stuck.Release();
  ASSERT_TRUE(connected) << "the pass waited for the stuck handler";
  EXPECT_EQ(pass.get(), PassEnd::Connected);
  EXPECT_EQ(server.Connections(), 2);
  // The old reader ends once its handler returned, and is collected. Its
  // answer belongs to the dropped connection and goes nowhere.
  ASSERT_TRUE(Eventually([&] { return loop->manager()->ServerReadersRunning() == 1; }));
  ASSERT_EQ(loop->RunPass(), PassEnd::Full);
  Sync();
  for (const auto& p : server.Packets()) {
    EXPECT_FALSE(p.type == PE::PacketType_Response && p.requestKey == key) << p.connection;
  }
}

// What a link under test runs against: a configuration pointing at a
// scripted server, and a fake clock that the link's sleeps move (each also
// lets a millisecond of real time pass, and is counted).
struct LinkRig {
  LinkRig() {
    env.WriteConfig(server.port());
    options.manager.clock = &clock;
    options.manager.waitTable = &waitTable;
    options.sleep = [this](std::stop_token, std::chrono::milliseconds d) {
      clock.Advance(d);
      sleeps.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    };
  }

  LinkEnv env;
  ScriptedDataServer server;
  fakes::FakeClock clock;
  net::ResponseWaitTable waitTable;
  fakes::FakeMaster master;
  std::atomic<int> sleeps{0};
  net::LinkOptions options;
};

TEST(NetworkLinkTest, RestartsWithANewManagerAfterAFault) {
  LinkRig rig;
  std::atomic<int> passes{0};
  rig.options.statisticsPass = [&](common::IEkvarCommunicator&) {
    if (passes.fetch_add(1) == 0) throw std::runtime_error("boom");
  };
  net::NetworkLink link(rig.master, rig.env.configPath(), rig.options);
  link.Start();
  ASSERT_TRUE(Eventually([&] { return rig.master.ProxyCount() == 2; }));
  ASSERT_TRUE(Eventually([&] { return rig.server.SessionRequests() >= 2; }));
  EXPECT_TRUE(rig.env.WaitForLog("[Diag] (recover) RunNetworkManager Failed: boom\n"));
  link.Stop();
  EXPECT_FALSE(link.Current()->IsConnected());
}

// Halting the link cuts its connection and keeps it from dialing again, in
// the run it is halted in and in a run that follows a fault: the process's
// way out never waits for the data server, nor meets a new connection.
TEST(NetworkLinkTest, AHaltedLinkCutsItsConnectionAndDialsNoMore) {
  LinkRig rig;
  std::atomic<bool> fault{false};
  net::NetworkLink* halting = nullptr;
  rig.options.statisticsPass = [&](common::IEkvarCommunicator&) {
    // Halted in the middle of a pass, which then faults: the run that
    // follows must not dial either.
    if (fault.exchange(false)) {
      halting->Halt();
      throw std::runtime_error("fault after the halt");
    }
  };
  net::NetworkLink link(rig.master, rig.env.configPath(), rig.options);
  halting = &link;
  link.Start();
  ASSERT_TRUE(Eventually([&] { return link.Current() && link.Current()->IsSessionEstablished(); }));
  // The fake clock runs far ahead of real time: on a loaded machine a
  // session slow to open may have been given up and opened again, so the
  // connections are counted from here.
  const int connections = rig.server.Connections();
  fault = true;
  ASSERT_TRUE(Eventually([&] { return rig.master.ProxyCount() == 2; }));
  const int from = rig.sleeps.load();
  ASSERT_TRUE(Eventually([&] { return rig.sleeps.load() >= from + 5; }));  // the new run's passes
  // The one that stood was cut, and none was made after it.
  EXPECT_TRUE(Eventually([&] { return rig.server.Ended() == connections; }));
  EXPECT_EQ(rig.server.Connections(), connections);
  EXPECT_TRUE(link.Current()->Halted());
  EXPECT_FALSE(link.Current()->IsConnected());
  link.Stop();
}

// A run of the link that faults while a server reader is inside a handler
// that does not return (a hung mount, an agent that never answers) is
// followed by a new run that dials and opens its session at once: the
// restart never waits for that reader, which is joined once its handler
// returns. Readers alive from the faulted run still count towards the
// bound, so at a bound of one the new run does not dial until it ends.
TEST(NetworkLinkTest, ARestartDoesNotWaitForAReaderInsideAHandler) {
  struct Case {
    std::size_t maxServerReaders;
    bool connectsWhileStuck;
  } cases[] = {{net::kMaxServerReaders, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxServerReaders);
    LinkRig rig;
    auto& [env, server, clock, waitTable, master, sleeps, options] = rig;
    std::atomic<bool> fault{false};
    // The statistics pass runs only while a session stands: the managers it
    // ran with are the runs that opened one. (The fake clock runs far ahead
    // of real time, so a session that is slow to open on a loaded machine
    // may be given up and opened again; counts of requests would vary.)
    std::mutex seenLock;
    std::vector<const common::IEkvarCommunicator*> withSession;
    auto sessionsOfRuns = [&] {
      std::scoped_lock lock(seenLock);
      return withSession.size();
    };
    options.manager.maxServerReaders = c.maxServerReaders;
    options.statisticsPass = [&](common::IEkvarCommunicator& run) {
      {
        std::scoped_lock lock(seenLock);
        if (std::find(withSession.begin(), withSession.end(), &run) == withSession.end()) {
          withSession.push_back(&run);
        }
      }
      if (fault.exchange(false)) throw std::runtime_error("statistics broke");
    };
    StuckHandler stuck;
    options.requestHandler = stuck.Handler();
    net::NetworkLink link(master, env.configPath(), options);
    auto releaseBeforeTheLinkStops = stuck.ReleaseOnExit();
    link.Start();
    ASSERT_TRUE(Eventually([&] { return sessionsOfRuns() == 1; }));
    // Once open, the session stands: the server's keep-alive is not watched.
    ASSERT_TRUE(server.SendRequest(170, 31));
    ASSERT_TRUE(stuck.WaitEntered());
    const int connections = server.Connections();
    fault = true;
    if (c.connectsWhileStuck) {
      ASSERT_TRUE(Eventually([&] { return sessionsOfRuns() == 2; }))
          << "the restart waited for the reader inside its handler";
      EXPECT_EQ(master.ProxyCount(), 2);
    } else {
      ASSERT_TRUE(env.WaitForLog("[Diag] server readers still busy (1): not connecting"));
      EXPECT_EQ(server.Connections(), connections);
      EXPECT_EQ(sessionsOfRuns(), 1u);
      stuck.Release();
      ASSERT_TRUE(Eventually([&] { return sessionsOfRuns() == 2; }));
    }
    EXPECT_TRUE(env.LogHas("[Diag] (recover) RunNetworkManager Failed: statistics broke\n"));
    stuck.Release();
    link.Stop();
  }
}

}  // namespace
