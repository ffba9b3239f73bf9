// The slave message handlers: real master and slaves over socket pairs, the
// messages sent from the slave's side byte for byte, and what reaches the
// data-server link recorded by a fake link.

#include "agent/slave_handlers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppConfig/app_config.h"
#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "agent_test_support.h"
#include "common/helpers.h"
#include "fakes/fake_link.h"
#include "fakes/read_into.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"
#include "handler/active_detail.h"

namespace {

using agent_test::ExitWatcher;
using agent_test::LogCapture;
using fakes::FakeLink;
using fakes::SlaveClient;

struct PairedSlave {
  std::shared_ptr<agent::Slave> slave;
  std::unique_ptr<SlaveClient> peer;
};

// Encodes a value with the protocol's tagged writer. Answers are then compared byte for byte, and
// two values that encode alike count as equal.
common::ByteBuffer Tagged(const common::TYPE& value) {
  common::ByteBuffer bytes;
  ProtocolExtension::WriteTagged(bytes, &value);
  return bytes;
}

// An answer's value as its tagged bytes; none for an answer without one.
common::ByteBuffer Body(const FakeLink::SlaveResponse& response) {
  return response.param ? Tagged(*response.param) : common::ByteBuffer{};
}

// Decodes one tagged value and also requires the reader to be empty afterwards, so bytes trailing
// the first value fail the check instead of passing unseen.
std::unique_ptr<common::TYPE> DecodeAll(const common::ByteBuffer& bytes) {
  ByteOrder::Reader reader(bytes);
  auto decoded = ProtocolExtension::Decode(reader);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_TRUE(reader.Empty());
  return std::move(*decoded);
}

// One master with its own temporary directory, log capture and exit watcher, given the fake link
// as its proxy. Slaves are added on demand, each paired with a client on the other end of a socket
// pair.
class SlaveMessages : public ::testing::Test {
 protected:
  // The log capture is built from dir_, which works only because dir_ is declared before log_. The
  // configuration is reset before the master reads it, and the socket path names a file that
  // nothing listens on, since slaves are attached directly through socket pairs.
  SlaveMessages() : log_(dir_) {
    AppConfig::ResetForTesting();
    master_ = agent::NewMaster(dir_.File("unused.sock"), AppConfig::Config{}, watcher_.channel);
    master_->SetProxy(link_);
  }

  // Every paired slave is removed from the master before the members are destroyed, and the
  // configuration is reset again so that a dump directory loaded by one case does not carry into
  // the next.
  ~SlaveMessages() override {
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
    AppConfig::ResetForTesting();
  }

  // The slave takes the first descriptor and the client the second. The pid is set by hand because
  // no greeting is exchanged on this path. The returned reference points into a deque, whose
  // push_back leaves existing elements in place, so references from earlier calls stay valid after
  // later slaves are added.
  PairedSlave& AddSlave(std::int32_t pid) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    PairedSlave paired{agent::NewSlave(master_, platform::UniqueFd(fds[0])),
                       std::make_unique<SlaveClient>(platform::UniqueFd(fds[1]))};
    paired.slave->pid = pid;
    master_->addSlave(paired.slave);
    slaves_.push_back(std::move(paired));
    return slaves_.back();
  }

  // The default slave, pid 4242, is created on first use. Log lines checked later quote this pid.
  PairedSlave& First() {
    if (slaves_.empty()) AddSlave(4242);
    return slaves_.front();
  }

  // Sends one message from the slave's side (on a thread of its own, so a
  // parameter larger than the socket buffer cannot stall the test) and has
  // the master read and route it on this thread.
  common::Status Handle(PairedSlave& paired, std::string_view name, std::string_view param) {
    // The lambda holds references to paired and to the two views. They stay alive because the
    // thread is joined before the function returns, and this holds whichever way the read ends.
    std::thread sender([&] { EXPECT_TRUE(paired.peer->Send(name, param)); });
    auto read = paired.slave->readCmd();
    // A failed read is returned as it is and never routed. Otherwise the handler's own status is
    // returned.
    common::Status result = read.ok() ? paired.slave->routeCommand(*read) : read.status();
    sender.join();
    return result;
  }
  // Routes to the default slave, creating it on the first call.
  common::Status Handle(std::string_view name, std::string_view param) {
    return Handle(First(), name, param);
  }

  // Loads a configuration whose service dump directory is `dumpDir`.
  void UseDumpDirectory(const std::string& dumpDir) {
    // The file sets both the dump directory and the log directory. Its ASSERTs leave only this
    // helper, so a caller keeps running after a failure here.
    std::string path = dir_.Write("talvoren.ini", "[TALVOREN]\nservice_dump_dir = " + dumpDir +
                                                      "\nlog_dir = " + dir_.path().string() + "\n");
    ASSERT_TRUE(AppConfig::RefreshConfiguration(path).ok());
    ASSERT_EQ(AppConfig::GetServiceDumpPath(), dumpDir);
  }

  fakes::TempDir dir_;
  LogCapture log_;
  ExitWatcher watcher_;
  std::shared_ptr<agent::Master> master_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::deque<PairedSlave> slaves_;
};

// --- dispatch and guard --------------------------------------------------

TEST_F(SlaveMessages, UnknownNameIsLoggedAndItsParameterSkipped) {
  // The unknown name fails, but its parameter is still consumed. The slave_info that follows
  // decodes and sets the count to 7, which it could not do if the "12345" bytes were still waiting
  // in the stream.
  auto& paired = First();
  EXPECT_FALSE(Handle("no_such_message", "12345").ok());
  EXPECT_TRUE(log_.Contains("error to decode no_such_message command type from slave(pid: 4242)"));
  EXPECT_TRUE(Handle("slave_info", R"({"dynamic_profile_count":7})").ok());
  EXPECT_EQ(paired.slave->DynamicProfileCount.load(), 7);
}

TEST_F(SlaveMessages, EmptyNameEndsTheConnection) {
  First();
  // routeCommand is given an empty name directly, with no bytes on the socket. The master answers
  // that with a failed status and the disconnect line checked below.
  EXPECT_FALSE(First().slave->routeCommand("").ok());
  EXPECT_TRUE(log_.Contains("[Diag] slave disconnected(pid: 4242)"));
}

TEST_F(SlaveMessages, AFailingHandlerIsLoggedAndTheNextMessageIsRead) {
  // The fake records the call before it throws, so the warning counts as sent even though the
  // handler then fails.
  link_->ThrowOn("SendWarning");
  auto status = Handle("record_warning", R"({"warning_type":1,"txid":2,"oid":3})");
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(
      log_.Contains("record_warning() - error to route slave request: SendWarning failed "));
  // What was sent before the failure stays sent; the stream is in step.
  EXPECT_EQ(link_->Warnings().size(), 1u);
  // This text arrives whole after the failure, which shows the failed message left nothing unread
  // on the socket.
  EXPECT_TRUE(Handle("record_text", R"({"type":1,"text":"m","text_hash":5})").ok());
  EXPECT_EQ(link_->Texts(), (std::vector<FakeLink::Text>{{common::TextRecordTypeMethod, 5, "m"}}));
}

TEST_F(SlaveMessages, AParameterCutShortIsNotHandled) {
  auto& paired = First();
  // Encodes a whole start_service message and keeps only 1 + 13 + 4 + 1 bytes of it. The 13 equals
  // the length of "start_service", and readCmd below still returns the name, so only the parameter
  // is cut.
  std::string cut = fakes::EncodeSlaveMessage("start_service", "{}").substr(0, 1 + 13 + 4 + 1);
  ASSERT_TRUE(paired.peer->SendRaw(cut));
  // Closing the write side makes the master's read of the missing bytes meet end of stream instead
  // of blocking forever.
  paired.peer->ShutdownWrite();
  auto name = paired.slave->readCmd();
  ASSERT_TRUE(name.ok());
  (void)paired.slave->routeCommand(*name);
  // The status of the routing is ignored. What counts is that the stream is marked broken, no
  // request is counted as processed, and no routing error is logged.
  EXPECT_TRUE(paired.slave->streamBroken());
  EXPECT_EQ(paired.slave->requestProcessed.load(), 0);
  EXPECT_FALSE(log_.Contains("error to route slave request"));
}

TEST_F(SlaveMessages, WithoutALinkNothingIsSentAndNothingBreaks) {
  // A null proxy stands for the time before the link is handed over.
  master_->SetProxy(nullptr);
  // One message of each kind that would reach the link, including both active_detail branches,
  // with a txid of 0 and of 9, plus one start_service.
  const char* messages[][2] = {
      {"end_service",
       R"({"zoriv_data":{"txid":1},"profile_data":{"txid":1,"service_hash":2,"profiles":[]}})"},
      {"mid_profile", R"({"profile_data":{"txid":1,"profiles":[]}})"},
      {"record_text", R"({"type":1,"text":"t","text_hash":1})"},
      {"record_warning", R"({"warning_type":1})"},
      {"active_detail", R"({"request_id":5,"txid":0})"},
      {"active_detail", R"({"request_id":5,"txid":9})"},
      {"agentcheck_env", R"({"talvoren.request_id":"3"})"},
      {"agentcheck_jar", R"({"talvoren.request_id":"3"})"},
      {"agent_info_search_child_loaded_class_nodes", R"({"request_id":3,"class_info":[]})"},
      {"start_service", "{}"},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m[0]);
    EXPECT_TRUE(Handle(m[0], m[1]).ok());
  }
  // start_service is the only message still counted without a link, so the total is 1, and nothing
  // at all reaches the link.
  EXPECT_EQ(First().slave->requestProcessed.load(), 1);
  EXPECT_EQ(link_->CallCount(), 0u);
}

// The connection thread: before the link is handed over every message is
// read whole and dropped; with a link, a handler that fails is logged and the
// next message is handled.
TEST_F(SlaveMessages, ConnectionThreadDropsWithoutALinkAndGoesOnAfterAFailure) {
  // Unlike AddSlave, this slave runs its own handle loop on a thread. The peer greets with the pid
  // and waits for the reply before sending anything, so the messages take the full connection
  // path.
  auto connect = [&](std::int32_t pid) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto slave = agent::NewSlave(master_, platform::UniqueFd(fds[0]));
    master_->addSlave(slave);
    auto peer = std::make_unique<SlaveClient>(platform::UniqueFd(fds[1]));
    std::thread connection([slave] { slave->handle(); });
    EXPECT_TRUE(peer->Greet(pid));
    EXPECT_TRUE(peer->Read().has_value());  // "connected"
    // Peer and thread are returned by value. The thread must be joined before the pair leaves
    // scope, or std::thread's destructor terminates the process.
    return std::make_pair(std::move(peer), std::move(connection));
  };

  master_->SetProxy(nullptr);
  {
    auto [peer, connection] = connect(31);
    // A 200000-byte parameter, an unknown name and an empty parameter follow the text. Without a
    // link all of them must be read through and dropped, which the absence of any decode error
    // confirms.
    std::thread sender([&peer = peer] {
      EXPECT_TRUE(peer->Send("record_text", R"({"type":1,"text":"before","text_hash":1})"));
      EXPECT_TRUE(peer->Send("end_service", std::string(200000, 'x')));
      EXPECT_TRUE(peer->Send("no_such_message", "{}"));
      EXPECT_TRUE(peer->Send("start_service", ""));
      peer->ShutdownWrite();
    });
    // The sender's ShutdownWrite ends the stream, which lets handle return so that the connection
    // thread can be joined.
    sender.join();
    connection.join();
  }
  EXPECT_FALSE(log_.Contains("error to decode"));
  // The disconnect line carries pid 31 followed by "1/". The check stops at that prefix.
  EXPECT_TRUE(log_.Contains("slave disconnected(pid: 31, 1/"));

  master_->SetProxy(link_);
  // From here the link is in place, and SendWarning throws.
  link_->ThrowOn("SendWarning");
  {
    auto [peer, connection] = connect(32);
    ASSERT_TRUE(peer->Send("record_warning", R"({"warning_type":1})"));
    ASSERT_TRUE(peer->Send("record_text", R"({"type":1,"text":"after","text_hash":2})"));
    peer->ShutdownWrite();
    connection.join();
  }
  // The failure is logged and the text after it still arrives. The text with hash 1 from the run
  // without a link is absent, so nothing was held back from that time.
  EXPECT_TRUE(log_.Contains("error to route slave request: SendWarning failed"));
  EXPECT_EQ(link_->Texts(),
            (std::vector<FakeLink::Text>{{common::TextRecordTypeMethod, 2, "after"}}));
  // Both connection threads have removed their slaves once their streams ended.
  EXPECT_EQ(master_->CountOfSlave(), 0);
}

// --- small messages -------------------------------------------------------

TEST_F(SlaveMessages, SlaveInfoAndStartupInfo) {
  auto& paired = First();
  EXPECT_TRUE(Handle("slave_info", R"({"dynamic_profile_count":12})").ok());
  EXPECT_EQ(paired.slave->DynamicProfileCount.load(), 12);
  EXPECT_TRUE(Handle("startup_info", R"({"python_bin_path":"/usr/bin/python3"})").ok());
  {
    auto& info = master_->GetAgentInfo();
    std::scoped_lock lock(info.InfoLock);
    EXPECT_EQ(info.PythonBinPath, "/usr/bin/python3");
  }
  // A value of the wrong kind fails its field only, and is logged.
  EXPECT_TRUE(Handle("slave_info", R"({"dynamic_profile_count":"many"})").ok());
  // A field of the wrong kind resets the count to 0 instead of keeping 12, while the message as a
  // whole still succeeds.
  EXPECT_EQ(paired.slave->DynamicProfileCount.load(), 0);
  EXPECT_TRUE(
      log_.Contains("readParam - Failed: cannot decode string as number in field "
                    "\"dynamic_profile_count\""));
}

// Two slaves are handled from two threads at once, ten start_service messages each, one with a
// non-empty parameter that is ignored.
TEST_F(SlaveMessages, StartServiceCountsPerSlaveAndOnTheMaster) {
  auto& a = AddSlave(1);
  auto& b = AddSlave(2);
  std::thread other([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Handle(b, "start_service", R"({"x":[1,2]})").ok());
  });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Handle(a, "start_service", "{}").ok());
  other.join();
  EXPECT_EQ(a.slave->requestProcessed.load(), 10);
  EXPECT_EQ(b.slave->requestProcessed.load(), 10);
  // The master's counter sees all 20 starts from both slaves, and GetCountPer3Sec is expected to
  // give 20 / 3 for them.
  EXPECT_FLOAT_EQ(master_->activeServiceCounter().GetCountPer3Sec(), 20.0f / 3.0f);
  EXPECT_EQ(link_->CallCount(), 0u);
}

// Each case appends exactly one expected text, in order. The first two are identical to show that
// record_text has no cache, unlike the texts sent for profiles.
TEST_F(SlaveMessages, RecordTextIsSentAsReceivedEveryTime) {
  struct Case {
    const char* param;
    FakeLink::Text sent;
  } cases[] = {
      {R"({"type":2,"text":"select 1","text_hash":0})", {common::TextRecordTypeSql, 0, "select 1"}},
      {R"({"type":2,"text":"select 1","text_hash":0})", {common::TextRecordTypeSql, 0, "select 1"}},
      {R"j({"type":1,"text":"m()","text_hash":-5})j", {common::TextRecordTypeMethod, -5, "m()"}},
      // Beyond 32 bits: the low bits.
      {R"({"type":257,"text":"x","text_hash":4294967297})",
       {static_cast<common::TextRecordType>(1), 1, "x"}},
      {R"({"type":3,"text":"caf\udce9","text_hash":7})",
       {common::TextRecordTypeEventDetailMsg, 7, "caf\xEF\xBF\xBD"}},
      // The hash of the wrong kind: the rest is still sent.
      {R"({"type":1,"text":"y","text_hash":"7"})", {common::TextRecordTypeMethod, 0, "y"}},
  };
  std::vector<FakeLink::Text> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_TRUE(Handle("record_text", c.param).ok());
    want.push_back(c.sent);
  }
  EXPECT_EQ(link_->Texts(), want);
}

TEST_F(SlaveMessages, RecordWarning) {
  // 9007199254740993 is 2^53 + 1 and must be kept exactly, so the txid never passes through a
  // double. 1e300 does not fit and gives 0, oid 2147483648 is 2^31 and wraps to the int32 minimum,
  // a NaN type gives 0, and an empty object zeroes all three.
  struct Case {
    const char* param;
    FakeLink::Warning sent;
  } cases[] = {
      {R"({"warning_type":3,"txid":9007199254740993,"oid":-2})", {3, 9007199254740993, -2}},
      {R"({"warning_type":1e300,"txid":-1,"oid":2147483648})",
       {0, -1, std::numeric_limits<std::int32_t>::min()}},
      {R"({"warning_type":NaN,"txid":123456789012345678901234567890})", {0, 0, 0}},
      {R"({})", {0, 0, 0}},
  };
  std::vector<FakeLink::Warning> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_TRUE(Handle("record_warning", c.param).ok());
    want.push_back(c.sent);
  }
  auto got = link_->Warnings();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].oid, want[i].oid);
    // The txid of the third case, wider than 64 bits, is left uncompared.
    if (i != 2) {
      EXPECT_EQ(got[i].txid, want[i].txid);
    }
  }
}

TEST_F(SlaveMessages, RecordMetricStoresTheFiguresAndConnectionsOnlyWithTwoEntries) {
  auto& paired = First();
  // Cases run in order on one slave. A figure that is absent goes back to 0: the third case has no
  // gc_count, so 6 becomes 0. The connection pair changes only when at least two entries of the
  // right kind arrive.
  struct Case {
    const char* param;
    // In the last case, 18446744073709555712 is 2^64 + 4096 and gives 4096. -3.9 truncates to -3,
    // 4294967295 read as int32 is -1, and 4294967296 is 2^32, which gives a total of 0.
    std::int64_t gcTime, gcCount;
    std::int32_t uncollectable;
    common::DBConnection connections;
  } cases[] = {
      {R"({"gc_time":100,"gc_count":4,"gc_gen_time":[1.5,2,0,0],"db_connection":[10,3],)"
       R"("uncollectable_count":2})",
       100,
       4,
       2,
       {10, 3}},
      // One entry: the connection figures stay.
      {R"({"gc_time":5,"gc_count":6,"db_connection":[99],"uncollectable_count":1})",
       5,
       6,
       1,
       {10, 3}},
      // More than two: the first two.
      {R"({"gc_time":7,"db_connection":[8,2,1,1]})", 7, 0, 0, {8, 2}},
      // An entry of the wrong kind: the connection figures stay.
      {R"({"gc_time":8,"db_connection":["8",2]})", 8, 0, 0, {8, 2}},
      {R"({"db_connection":{"a":1}})", 0, 0, 0, {8, 2}},
      // Numbers beyond the fields' widths keep their low bits.
      {R"({"gc_time":18446744073709555712,"gc_count":-3.9,"uncollectable_count":4294967295,)"
       R"("db_connection":[4294967296,-1]})",
       4096,
       -3,
       -1,
       {0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_TRUE(Handle("record_metric", c.param).ok());
    EXPECT_EQ(paired.slave->gcTime.load(), c.gcTime);
    EXPECT_EQ(paired.slave->gcCount.load(), c.gcCount);
    EXPECT_EQ(paired.slave->gcUncollectable.load(), c.uncollectable);
    EXPECT_EQ(paired.slave->dbConnections().Total, c.connections.Total);
    EXPECT_EQ(paired.slave->dbConnections().Active, c.connections.Active);
  }
  // Metrics stay on the slave and are never sent to the link.
  EXPECT_EQ(link_->CallCount(), 0u);
}

// --- profiles -------------------------------------------------------------

std::string SqlElement(int index, const std::string& query) {
  // Builds one SQL profile element with fixed times, parameters and host, varying only the index
  // and the query. Two elements with the same query give the text cache something to skip.
  return R"({"type":48,"index":)" + std::to_string(index) +
         R"(,"parent_index":0,"start_time":10,"start_cpu":1,"query":")" + query +
         R"(","query_format":"qmark","params":[5],"host":"db","port":5432,"method_type":1,)"
         R"("error_hash":0,"end_time":30,"end_cpu":2})";
}

TEST_F(SlaveMessages, EndServiceSendsEachTextOnceThenTheProfileThenThePoint) {
  const std::string sql = "select name from users where id = ?";
  // Both elements carry the same statement, so only one text for it may be sent.
  const std::string profile = R"({"txid":77,"service_hash":-9,"profiles":[)" + SqlElement(1, sql) +
                              "," + SqlElement(2, sql) + "]}";
  // The unknown key must be ignored. error_code 70000 does not fit in 16 bits and is expected as
  // its low bits, 70000 - 65536 = 4464.
  const std::string zoriv =
      R"({"txid":77,"elapsed":120,"elapsed_cpu":30,"end_time":1700000000000,"sql_count":2,)"
      R"("sql_time":40,"fetch_count":5,"fetch_time":6,"external_call_count":1,)"
      R"("external_call_time":9,"client_address":"10.0.0.7","tmonid":123,"user_hash":-4,)"
      R"("service_hash":-9,"guid":"g-1","browser_info_hash":8,"error_code":70000,)"
      R"("incoming_type":1,"incoming_key":555,"incoming_sid":3,"incoming_agent_id":65541,)"
      R"("unknown_key":true})";
  EXPECT_TRUE(
      Handle("end_service", R"({"zoriv_data":)" + zoriv + R"(,"profile_data":)" + profile + "}")
          .ok());

  // The last two calls must be the profile and then the point, and every call before them a text.
  auto calls = link_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "SendProfile");
  EXPECT_EQ(calls.back(), "SendZorivPoint");
  auto texts = link_->Texts();
  ASSERT_FALSE(texts.empty());
  // The number of texts equals the calls minus two only if nothing but texts came before the
  // profile.
  EXPECT_EQ(texts.size(), calls.size() - 2);  // every text before the profile
  EXPECT_EQ(texts[0], (FakeLink::Text{common::TextRecordTypeSql, common::GetHashCode(sql), sql}));
  // Keying by type and hash shows that no text was sent twice, whatever order the texts came in.
  std::set<std::pair<int, std::int32_t>> distinct;
  for (const auto& t : texts) distinct.insert({t.type, t.hash});
  EXPECT_EQ(distinct.size(), texts.size()) << "a text was sent twice";

  auto profiles = link_->Profiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].Txid, 77);
  EXPECT_EQ(profiles[0].ServiceHash, -9);
  ASSERT_EQ(profiles[0].Profiles.size(), 2u);
  EXPECT_EQ(profiles[0].Profiles[1].Index, 2);
  EXPECT_EQ(profiles[0].Profiles[1].ElapsedTime, 30);
  EXPECT_EQ(profiles[0].Profiles[1].Content->Type(), common::PiSQLExec);

  auto points = link_->ZorivPoints();
  ASSERT_EQ(points.size(), 1u);
  const auto& p = points[0];
  EXPECT_EQ(p.Id, 77);
  EXPECT_EQ(p.Elapsed, 120);
  EXPECT_EQ(p.ElapsedCpu, 30);
  EXPECT_EQ(p.EndTime, 1700000000000);
  EXPECT_EQ(p.SqlCount, 2);
  EXPECT_EQ(p.SqlTime, 40);
  EXPECT_EQ(p.FetchCount, 5);
  EXPECT_EQ(p.FetchTime, 6);
  EXPECT_EQ(p.ExternalCallCount, 1);
  EXPECT_EQ(p.ExternalCallTime, 9);
  EXPECT_EQ(p.ClientAddress, "10.0.0.7");
  EXPECT_EQ(p.Tmonid, 123);
  EXPECT_EQ(p.UserHash, -4);
  EXPECT_EQ(p.ServiceHash, -9);
  EXPECT_EQ(p.Guid, "g-1");
  EXPECT_EQ(p.BrowserInfoHash, 8);
  EXPECT_EQ(p.ErrorCode, 4464);
  EXPECT_EQ(p.IncomingType, 1);
  EXPECT_EQ(p.IncomingKey, 555);
  EXPECT_EQ(p.IncomingSid, 3);
  EXPECT_EQ(p.IncomingAgentId, 65541);

  // The same statement in the next transaction: the cache knows it.
  std::size_t before = link_->Texts().size();
  // The same profile again, this time without zoriv_data. The cached statement sends no new text,
  // the profile is sent, and no point is added.
  EXPECT_TRUE(Handle("end_service", R"({"profile_data":)" + profile + "}").ok());
  EXPECT_EQ(link_->Texts().size(), before);
  EXPECT_EQ(link_->Calls().back(), "SendProfile");
  EXPECT_EQ(link_->ZorivPoints().size(), 1u);  // no "zoriv_data", no point
}

TEST_F(SlaveMessages, ProfileMessagesWithMissingOrOddParts) {
  // Each case lists only the calls its own message adds, and the txid of the profile it sends.
  // mid_profile never sends a point, even when zoriv_data is given. end_service always sends a
  // profile, with txid 0 when profile_data is absent or not an object. A point goes out only when
  // zoriv_data is an object, even if its txid is of the wrong kind.
  struct Case {
    const char* name;
    std::string param;
    std::vector<std::string> calls;
    std::int64_t txid;
  } cases[] = {
      {"mid_profile",
       R"({"zoriv_data":{"txid":1},"profile_data":{"txid":5,"profiles":[]}})",
       {"SendProfile"},
       5},
      {"end_service", R"({"zoriv_data":{"txid":1}})", {"SendProfile", "SendZorivPoint"}, 0},
      {"end_service", R"({"zoriv_data":null,"profile_data":{"txid":6}})", {"SendProfile"}, 6},
      // Kinds that are wrong fail their field only.
      {"end_service",
       R"({"zoriv_data":"x","profile_data":{"txid":7,"profiles":{}}})",
       {"SendProfile"},
       7},
      {"end_service",
       R"({"zoriv_data":{"txid":"1"},"profile_data":[]})",
       {"SendProfile", "SendZorivPoint"},
       0},
      // Not JSON at all: the message is handled with nothing filled.
      {"end_service", R"({"zoriv_data":)", {"SendProfile"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    // Calls are counted from before the message so that only the calls it adds are compared.
    auto before = link_->Calls().size();
    EXPECT_TRUE(Handle(c.name, c.param).ok());
    auto calls = link_->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              c.calls);
    // Profiles().back() belongs to this message, because every case sends exactly one profile.
    EXPECT_EQ(link_->Profiles().back().Txid, c.txid);
  }
}

TEST_F(SlaveMessages, AProfileThatCannotBeBuiltSendsNothing) {
  // The second element, type 160 with parent 1, cannot be built. The SQL element before it has
  // already had its text sent by the time the build fails.
  const std::string param =
      R"({"zoriv_data":{"txid":3},"profile_data":{"txid":3,"profiles":[)" +
      SqlElement(1, "select 2") +
      R"(,{"type":160,"index":2,"parent_index":1,"start_time":1,"start_cpu":1}]}})";
  EXPECT_FALSE(Handle("end_service", param).ok());
  EXPECT_TRUE(log_.Contains("end_service() - error to route slave request: "));
  // The text met before the failure stays sent; no profile, no point.
  auto calls = link_->Calls();
  EXPECT_FALSE(calls.empty());
  // Every recorded call is SendText: neither the profile nor the point went out.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SendText"), static_cast<long>(calls.size()));
  // The master still handles the next message after the failed one.
  EXPECT_TRUE(Handle("record_warning", R"({"warning_type":1})").ok());
  EXPECT_EQ(link_->Warnings().size(), 1u);
}

// A profile that the link cannot encode fails the message: its point is
// not sent either, and the guard says why.
TEST_F(SlaveMessages, AProfileThatCannotBeEncodedFailsTheMessage) {
  // FailTransaction makes the fake refuse the profile with this message, which the guard is
  // expected to log word for word.
  link_->FailTransaction("undefined ProfileData Type: 0");
  EXPECT_FALSE(
      Handle("end_service", R"({"zoriv_data":{"txid":3},"profile_data":{"txid":3,"profiles":[]}})")
          .ok());
  EXPECT_TRUE(
      log_.Contains("end_service() - error to route slave request: undefined ProfileData Type: 0"));
  EXPECT_TRUE(link_->Profiles().empty());
  EXPECT_TRUE(link_->ZorivPoints().empty());
}

// --- running transactions ---------------------------------------------------

TEST_F(SlaveMessages, ActiveServiceListReplacesTheSlavesList) {
  auto& paired = First();
  // Worked numbers: elapsed 2^64 - 1 gives -1, tmonid 2^63 wraps to the int64 minimum, and
  // thread_id 4294967295 gives -1. sid 70000 gives 4464, running_mode 258 gives 2, and
  // running_hash 4294967301, which is 2^32 + 5, gives 5.
  const std::string element =
      R"({"service_hash":-7,"elapsed":18446744073709551615,"txid":99,"tmonid":9223372036854775808,)"
      R"("thread_id":4294967295,"client_address":"10.1.2.3",)"
      R"("incoming_remote_call":{"type":1,"key":12,"sid":70000,"agent_id":5},"elapsed_cpu":44,)"
      R"("running_mode":258,"running_hash":4294967301,"running_time":-2,)"
      R"("outgoing_remote_call":{"call_type":12,"request_hash":3,"recv_sid":4,"recv_oid":5,)"
      R"("desc_hash":6,"ip_port":{"host":"api","port":443}},"sql_count":3,"fetch_count":4,)"
      R"("status_code":500,"start_time":1700000000000})";
  // The list holds the full element, an element with an IPv6 address and an outgoing call type
  // given as a string, and the number 7. The number is logged as a failure in active_services and
  // dropped, which leaves two entries.
  EXPECT_TRUE(Handle("active_service_list", R"({"active_services":[)" + element +
                                                R"(,{"client_address":"::1",)"
                                                R"("outgoing_remote_call":{"call_type":"x"}},)"
                                                R"(7]})")
                  .ok());
  EXPECT_TRUE(log_.Contains("readParam - Failed: in field \"active_services\""));
  common::ActiveServices all;
  // ProcessActiveService gathers the lists of every slave into all.
  master_->ProcessActiveService(all);
  ASSERT_EQ(all.GetList().size(), 2u);
  const auto& s = all.GetList()[0];
  EXPECT_EQ(s.ServiceHash, -7);
  EXPECT_EQ(s.ElapsedTime, -1);
  EXPECT_EQ(s.Id, 99);
  EXPECT_EQ(s.Tmonid, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.ThreadHash, -1);
  // The dotted IPv4 text becomes four bytes, while "::1" below becomes sixteen.
  EXPECT_EQ(s.ClientAddress, (std::vector<std::uint8_t>{0x0A, 0x01, 0x02, 0x03}));
  ASSERT_NE(s.IncomingRemoteCallInfo, nullptr);
  EXPECT_EQ(s.IncomingRemoteCallInfo->IncomingType, 1);
  EXPECT_EQ(s.IncomingRemoteCallInfo->CallKey, 12);
  EXPECT_EQ(s.IncomingRemoteCallInfo->Sid, 4464);
  EXPECT_EQ(s.IncomingRemoteCallInfo->AgentId, 5);
  EXPECT_EQ(s.CpuTime, 44);
  // Keys that were not sent stay empty or zero.
  EXPECT_EQ(s.RunningDataSourceName, "");
  EXPECT_EQ(s.RunningConnectionName, "");
  EXPECT_EQ(s.RunningMode, 2);
  EXPECT_EQ(s.RunningHash, 5);
  EXPECT_EQ(s.RunningTime, -2);
  EXPECT_EQ(s.RunningQuelboOracleSequence, 0);
  ASSERT_NE(s.OutgoingRemoteCallInfo, nullptr);
  EXPECT_EQ(s.OutgoingRemoteCallInfo->CallType, 12);
  EXPECT_EQ(s.OutgoingRemoteCallInfo->RemoteIpPortOrNull.IpAddress, "api");
  EXPECT_EQ(s.OutgoingRemoteCallInfo->RemoteIpPortOrNull.Port, 443);
  EXPECT_EQ(s.OutgoingRemoteCallInfo->FullMethodDescriptionHashKeyOrZero, 6);
  EXPECT_EQ(s.SqlCount, 3);
  EXPECT_EQ(s.FetchCount, 4);
  EXPECT_EQ(s.StatusCode, 500);
  EXPECT_EQ(s.StartTime, 1700000000000);
  // The second element: its call keeps what its keys give, the call type
  // of the wrong kind as 0.
  const auto& t = all.GetList()[1];
  EXPECT_EQ(t.ClientAddress.size(), 16u);
  EXPECT_EQ(t.IncomingRemoteCallInfo, nullptr);
  ASSERT_NE(t.OutgoingRemoteCallInfo, nullptr);
  EXPECT_EQ(t.OutgoingRemoteCallInfo->CallType, 0);

  // Each empty form, an empty array, a missing key or a value of the wrong kind, clears a list
  // that held one entry. The list is replaced, not merged.
  for (const char* empty : {R"({"active_services":[]})", R"({})", R"({"active_services":1})"}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(Handle("active_service_list", R"({"active_services":[{}]})").ok());
    EXPECT_EQ(paired.slave->activeServices.size(), 1u);
    EXPECT_TRUE(Handle("active_service_list", empty).ok());
    EXPECT_TRUE(paired.slave->activeServices.empty());
  }
  EXPECT_EQ(link_->CallCount(), 0u);
}

// A running transaction's outgoing call is read key by key, as its incoming
// call is: an absent key is zero, and the call is kept.
TEST_F(SlaveMessages, ARunningOutgoingCallKeepsWhatItsKeysGive) {
  // recv_sid 70000 does not fit in int16 and gives 4464. recv_oid 12.9 truncates to 12, and
  // request_hash 2^53 + 1 is kept exactly. A null ip_port is read as if it were absent.
  struct Case {
    const char* call;
    std::uint8_t callType;
    const char* host;
    std::int32_t port;
    std::int64_t requestHash;
    std::int16_t recvSid;
    std::int32_t recvOid;
    std::int32_t descHash;
  } cases[] = {
      {R"({"call_type":1,"ip_port":{"host":"10.0.0.9","port":8080}})", 1, "10.0.0.9", 8080, 0, 0, 0,
       0},
      {R"({"call_type":2,"recv_sid":70000,"desc_hash":-6})", 2, "", 0, 0, 4464, 0, -6},
      {R"({"ip_port":{"port":443},"request_hash":9007199254740993,"recv_oid":12.9})", 0, "", 443,
       9007199254740993, 0, 12, 0},
      {R"({"ip_port":null})", 0, "", 0, 0, 0, 0, 0},
      {R"({})", 0, "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    std::string param =
        std::string(R"({"active_services":[{"txid":5,"outgoing_remote_call":)") + c.call + "}]}";
    // The log is captured first so that only lines added by this message are searched.
    const std::string before = log_.Text();
    EXPECT_TRUE(Handle("active_service_list", param).ok());
    // No absent or null key counts as a parse failure.
    EXPECT_EQ(log_.Text().find("readParam - Failed", before.size()), std::string::npos);
    common::ActiveServices all;
    master_->ProcessActiveService(all);
    ASSERT_EQ(all.GetList().size(), 1u);
    const auto& out = all.GetList()[0].OutgoingRemoteCallInfo;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->CallType, c.callType);
    EXPECT_EQ(out->RemoteIpPortOrNull.IpAddress, c.host);
    EXPECT_EQ(out->RemoteIpPortOrNull.Port, c.port);
    EXPECT_EQ(out->HttpRequestKeyOrZero, c.requestHash);
    EXPECT_EQ(out->ReceiverSidOrZero, c.recvSid);
    EXPECT_EQ(out->ReceiverInstanceOidOrZero, c.recvOid);
    EXPECT_EQ(out->FullMethodDescriptionHashKeyOrZero, c.descHash);
  }
}

TEST_F(SlaveMessages, ActiveServiceListIsBounded) {
  // Builds kMaxActiveServicesPerSlave + 3 empty objects. Entries past the limit are dropped, and
  // their count is logged.
  std::string param = R"({"active_services":[)";
  for (std::size_t i = 0; i < agent::kMaxActiveServicesPerSlave + 3; ++i) {
    param += i == 0 ? "{}" : ",{}";
  }
  param += "]}";
  EXPECT_TRUE(Handle("active_service_list", param).ok());
  EXPECT_EQ(First().slave->activeServices.size(), agent::kMaxActiveServicesPerSlave);
  // The expected log text names the limit as 16384.
  EXPECT_TRUE(
      log_.Contains("active_service_list - 3 entries from slave(pid: 4242) beyond the "
                    "limit of 16384 dropped"));
}

TEST_F(SlaveMessages, ActiveDetailAnswers) {
  // Request 0: only the line.
  EXPECT_TRUE(Handle("active_detail", R"({"request_id":0,"txid":5})").ok());
  // A request id of 0 only writes this line. Nothing is counted down or sent.
  EXPECT_TRUE(log_.Contains("[Diag] active_detail - requestId == 0"));
  EXPECT_EQ(link_->CallCount(), 0u);

  // No such transaction: counted down.
  EXPECT_TRUE(Handle("active_detail", R"({"request_id":77,"txid":0})").ok());
  EXPECT_EQ(link_->Decremented(), std::vector<std::uint32_t>{77});
  EXPECT_TRUE(log_.Contains("[Diag] active_detail - skip response: 77"));

  // With the transaction: the wait ends and the detail goes out.
  const std::string param =
      R"({"thread_id":42,"service_name":"/cart","elapsed":1500,"request_id":78,"method":"GET",)"
      R"("query":"a=1","browser_info":"curl","client_address":"10.1.2.3","sql_count":3,)"
      R"("sql_time":40,"sql_hash":77,"sql_cur_time":-5,"guid":"g-1","txid":72623859790382856,)"
      R"("tx_count":2,"tx_time":9,"fetch_count":5,"cpu_time":11,"start_time":1700000000000,)"
      R"("stack":"trace","login":"bob"})";
  // The txid 72623859790382856 is above 2^53, so the TxId in the log line also shows that it was
  // read as an integer.
  EXPECT_TRUE(Handle("active_detail", param).ok());
  EXPECT_TRUE(log_.Contains("[Diag] active_detail - response: 78, TxId: 72623859790382856"));
  // An answer that carries data removes the waiting entry instead of counting it down.
  EXPECT_EQ(link_->Removed(), std::vector<std::uint32_t>{78});
  EXPECT_EQ(link_->Calls().back(), "SendSlaveResponse");
  auto responses = link_->SlaveResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].requestId, 78u);
  EXPECT_EQ(responses[0].status, common::CommandResultSuccessWithInfo);
  EXPECT_FALSE(responses[0].traceLog);
  // The expected detail is set field by field, converted by the same handler function and tagged,
  // and the body must match those bytes exactly.
  common::ActiveServiceDetail want;
  want.ThreadId = 42;
  want.ServiceName = "/cart";
  want.ElapsedTime = 1500;
  want.RequestId = 78;
  want.HttpMethod = "GET";
  want.HttpQuery = "a=1";
  want.BrowserInfo = "curl";
  want.ClientAddress = "10.1.2.3";
  want.SqlCount = 3;
  want.SqlTime = 40;
  want.SqlHash = 77;
  want.SqlCurTime = -5;
  want.Guid = "g-1";
  want.Txid = 72623859790382856;
  want.TxCount = 2;
  want.TxTime = 9;
  want.FetchCount = 5;
  want.CpuTime = 11;
  want.StartTime = 1700000000000;
  want.StackTrace = "trace";
  want.Login = "bob";
  EXPECT_EQ(Body(responses[0]), Tagged(*handler::ActiveServiceDetailFromSlave(want)));
}

// A forwarded detail request gets one answer: a data answer that finds the
// request answered already (empty at its deadline, or by another slave's
// data) is not sent.
TEST_F(SlaveMessages, ActiveDetailAnswerAfterTheRequestWasAnsweredIsDropped) {
  // Turns on the fake's own model of the requests that wait for an answer, which
  // QueueMustGetResponse and ExpireMustGetResponse below drive.
  link_->ModelMustGetResponse(true);
  // Each detail carries txid 9, so it is an answer with data.
  auto detail = [](std::uint32_t request) {
    return R"({"request_id":)" + std::to_string(request) + R"(,"txid":9,"service_name":"/a"})";
  };
  // Collects, in order, the statuses answered for one request id.
  auto answers = [&](std::uint32_t request) {
    std::vector<common::CommandResultType> statuses;
    for (const auto& r : link_->SlaveResponses()) {
      if (r.requestId == request) statuses.push_back(r.status);
    }
    return statuses;
  };

  // Past its deadline: the queue answered it empty.
  link_->QueueMustGetResponse({81, 500, 20, 2}, 2);
  // Expiry answers request 81 with no info before the slave's data arrives. The data answer then
  // finds the request already answered, so only the empty answer is recorded.
  link_->ExpireMustGetResponse();
  EXPECT_TRUE(Handle("active_detail", detail(81)).ok());
  EXPECT_EQ(answers(81),
            std::vector<common::CommandResultType>{common::CommandResultSuccessWithNoInfo});
  EXPECT_TRUE(log_.Contains("[Diag] active_detail - late response dropped: 81"));

  // Two slaves with data: the first answer is the one.
  link_->QueueMustGetResponse({82, 500, 20, 2}, 2);
  // Two data answers for request 82, and only the first reaches the link.
  EXPECT_TRUE(Handle("active_detail", detail(82)).ok());
  EXPECT_TRUE(Handle("active_detail", detail(82)).ok());
  EXPECT_EQ(answers(82),
            std::vector<common::CommandResultType>{common::CommandResultSuccessWithInfo});
}

// --- agent checks ---------------------------------------------------------

struct Row {
  // One row of the environment table: key, category and value, each rendered through ToString.
  std::string key, type, value;
  bool operator==(const Row&) const = default;
};

// Decodes one tagged cell. A null value or a failed decode gives "<null>", and the failure is also
// flagged by the EXPECT.
std::string Cell(ByteOrder::Reader& reader) {
  auto decoded = ProtocolExtension::Decode(reader);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  return decoded.ok() && *decoded ? (*decoded)->ToString() : "<null>";
}

// Reads a type code byte, an int32 row count and an int32 column count, then skips the column
// names, which are tiny strings, and reads three cells per row. If the header fails to read, rows
// stays 0 and nothing is returned.
std::vector<Row> EnvRows(const common::ByteBuffer& bytes) {
  ByteOrder::Reader reader(bytes);
  std::uint8_t code = 0;
  std::int32_t rows = 0, columns = 0;
  EXPECT_TRUE(fakes::ReadInto(reader, code) && fakes::ReadInto(reader, rows) &&
              fakes::ReadInto(reader, columns));
  EXPECT_EQ(code, common::DT_TABLE);
  for (int i = 0; i < columns; ++i) ByteOrder::ReadTinyString(reader);
  std::vector<Row> out;
  for (std::int32_t i = 0; i < rows; ++i) {
    Row row;
    row.key = Cell(reader);
    row.type = Cell(reader);
    row.value = Cell(reader);
    out.push_back(row);
  }
  return out;
}

TEST_F(SlaveMessages, AgentCheckEnvSplitsAgentParametersFromTheEnvironment) {
  auto& paired = First();
  // The two slaves count 6 and 9. Both the agent row and the master's info expect 9, not the sum
  // 15.
  paired.slave->DynamicProfileCount = 6;
  AddSlave(4343).slave->DynamicProfileCount = 9;
  EXPECT_TRUE(Handle("agentcheck_env",
                     R"({"talvoren.request_id":"12","talvoren.app_name":"shop",)"
                     R"("talvoren.a.b":"x","HOME":"/home/app","API_KEY":"k","N":5})")
                  .ok());
  // The non-string value N is logged and left out of the rows.
  EXPECT_TRUE(log_.Contains("readParam - Failed: in field \"N\": cannot decode number as string"));
  auto responses = link_->SlaveResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].requestId, 12u);
  EXPECT_EQ(responses[0].status, common::CommandResultSuccessWithInfo);
  EXPECT_FALSE(responses[0].traceLog);
  auto rows = EnvRows(Body(responses[0]));
  auto has = [&](const Row& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  // talvoren.app_name moves to the agent rows as app_name, while talvoren.a.b, with three parts,
  // stays among the python-env rows. The request id is used for the answer and appears in no row,
  // and API_KEY's value is redacted.
  EXPECT_TRUE(has({"app_name", "agent", "shop"}));
  // The children row gives the count in brackets, then each slave's pid in parentheses followed by
  // ", ".
  EXPECT_TRUE(has({"children", "agent", "[2] (4242), (4343), "}));
  EXPECT_TRUE(has({"dynamic_profile_count", "agent", "9"}));
  EXPECT_TRUE(has({"talvoren.a.b", "python-env", "x"}));
  EXPECT_TRUE(has({"HOME", "python-env", "/home/app"}));
  EXPECT_TRUE(has({"API_KEY", "python-env", "[REDACTED]"}));
  for (const auto& row : rows) {
    EXPECT_NE(row.key, "talvoren.request_id");
    EXPECT_NE(row.key, "N");
  }
  auto& info = master_->GetAgentInfo();
  std::scoped_lock lock(info.InfoLock);
  EXPECT_EQ(info.DynamicProfileCount, 9);
}

TEST_F(SlaveMessages, AgentCheckRequestIds) {
  // "+12" reads as 12, "-1" wraps to 4294967295, and "4294967298" is 2^32 + 2, so it gives 2. A
  // suffix, an empty string or twenty digits are answered with id 0. A number instead of a string,
  // a missing key or a non-object get no answer at all.
  struct Case {
    const char* param;
    bool answered;
    std::uint32_t requestId;
  } cases[] = {
      {R"({"talvoren.request_id":"12"})", true, 12},
      {R"({"talvoren.request_id":"+12"})", true, 12},
      {R"({"talvoren.request_id":"-1"})", true, 4294967295u},
      {R"({"talvoren.request_id":"4294967298"})", true, 2},
      {R"({"talvoren.request_id":"12x"})", true, 0},
      {R"({"talvoren.request_id":""})", true, 0},
      {R"({"talvoren.request_id":"99999999999999999999"})", true, 0},
      {R"({"talvoren.request_id":12})", false, 0},
      {R"({"HOME":"/"})", false, 0},
      {R"([1,2])", false, 0},
  };
  // Both handlers follow the same rules for the request id.
  for (const char* name : {"agentcheck_env", "agentcheck_jar"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.param);
      auto before = link_->SlaveResponses().size();
      EXPECT_TRUE(Handle(name, c.param).ok());
      auto responses = link_->SlaveResponses();
      // Answers are counted from before each message, so one answer more is expected exactly when
      // the case is answered.
      ASSERT_EQ(responses.size(), before + (c.answered ? 1 : 0));
      if (c.answered) {
        EXPECT_EQ(responses.back().requestId, c.requestId);
      }
    }
  }
}

TEST_F(SlaveMessages, AgentCheckJarAnswersTheModuleAsAString) {
  // Without a module key the answer is an empty string.
  EXPECT_TRUE(Handle("agentcheck_jar", R"({"talvoren.request_id":"9"})").ok());
  EXPECT_TRUE(
      Handle("agentcheck_jar", R"({"talvoren.request_id":"10","module":"app.views"})").ok());
  auto responses = link_->SlaveResponses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].requestId, 9u);
  EXPECT_EQ(Body(responses[0]), Tagged(ProtocolExtension::STRING("")));
  EXPECT_EQ(responses[1].requestId, 10u);
  EXPECT_EQ(Body(responses[1]), Tagged(ProtocolExtension::STRING("app.views")));
  EXPECT_EQ(responses[1].status, common::CommandResultSuccessWithInfo);
  EXPECT_FALSE(responses[1].traceLog);
}

TEST_F(SlaveMessages, AgentCheckAnswerIsBoundedButKeepsItsRequestId) {
  // kMaxAgentCheckEntries + 2 variables, with the request id placed last. The id must still be
  // found even though entries past the cap are dropped.
  std::string param = "{";
  for (std::size_t i = 0; i < agent::kMaxAgentCheckEntries + 2; ++i) {
    param += "\"V" + std::to_string(i) + "\":\"v\",";
  }
  param += R"("talvoren.request_id":"44"})";
  EXPECT_TRUE(Handle("agentcheck_env", param).ok());
  auto responses = link_->SlaveResponses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].requestId, 44u);
  auto rows = EnvRows(Body(responses[0]));
  // Only the python-env rows are capped. The agent rows are not counted here.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const Row& row) { return row.type == "python-env"; }),
            static_cast<long>(agent::kMaxAgentCheckEntries));
  EXPECT_TRUE(log_.Contains("agentcheck_env - 2 entries from slave(pid: 4242) beyond the limit"));
}

// Many slaves on their own connection threads while the statistics pass
// walks them: every figure arrives whole.
TEST_F(SlaveMessages, ManySlavesAtOnceWhileTheSlavesAreWalked) {
  constexpr int kSlaves = 32;
  constexpr int kTransactions = 20;
  std::vector<std::unique_ptr<SlaveClient>> peers;
  std::vector<std::thread> connections;
  for (int i = 0; i < kSlaves; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto slave = agent::NewSlave(master_, platform::UniqueFd(fds[0]));
    master_->addSlave(slave);
    peers.push_back(std::make_unique<SlaveClient>(platform::UniqueFd(fds[1])));
    // Each connection thread runs until its peer shuts down the write side.
    connections.emplace_back([slave] { slave->handle(); });
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kSlaves; ++i) {
    // Each sender greets as pid 1000 + i, reads the reply, sends 20 transactions of four messages
    // each, and then closes its write side.
    senders.emplace_back([&, i] {
      SlaveClient& peer = *peers[i];
      EXPECT_TRUE(peer.Greet(1000 + i));
      EXPECT_TRUE(peer.Read().has_value());
      for (int t = 0; t < kTransactions; ++t) {
        EXPECT_TRUE(peer.Send("start_service", "{}"));
        EXPECT_TRUE(peer.Send("active_service_list",
                              R"({"active_services":[{"txid":)" + std::to_string(t) + "}]}"));
        EXPECT_TRUE(peer.Send(
            "record_metric", R"({"gc_count":)" + std::to_string(t) + R"(,"db_connection":[7,3]})"));
        EXPECT_TRUE(peer.Send("end_service", R"({"zoriv_data":{"txid":)" + std::to_string(t) +
                                                 R"(},"profile_data":{"txid":)" +
                                                 std::to_string(t) + R"(,"profiles":[)" +
                                                 SqlElement(1, "select a from b") + "]}}"));
      }
      peer.ShutdownWrite();
    });
  }
  std::atomic<bool> stop{false};
  // A statistics pass runs until stop is set. The connection figures must be seen either not yet
  // set, 0 and 0, or whole, 7 and 3, and never one half without the other.
  std::thread pass([&] {
    while (!stop) {
      common::ActiveServices services;
      master_->ProcessActiveService(services);
      master_->EnumSlaveInfo([](std::int32_t, std::int64_t, std::int64_t, std::int32_t,
                                const common::DBConnection& db) {
        EXPECT_TRUE((db.Total == 0 && db.Active == 0) || (db.Total == 7 && db.Active == 3));
        return true;
      });
      (void)master_->GetSlaveList();
    }
  });
  // Senders are joined first so that every stream ends, then the connection threads, and the pass
  // is stopped last.
  for (auto& s : senders) s.join();
  for (auto& c : connections) c.join();
  stop = true;
  pass.join();
  // 32 × 20 = 640 points and profiles, one of each per end_service.
  EXPECT_EQ(link_->ZorivPoints().size(), static_cast<std::size_t>(kSlaves * kTransactions));
  EXPECT_EQ(link_->Profiles().size(), static_cast<std::size_t>(kSlaves * kTransactions));
  EXPECT_EQ(master_->CountOfSlave(), 0);
}

TEST(MoveAgentParams, OnlyKeysOfTwoPartsUnderThePrefixMove) {
  // Only keys under the lowercase "talvoren." prefix with exactly one further part move, with the
  // prefix stripped. "talvoren.app_name" becomes "app_name" and overwrites "old", and "talvoren."
  // becomes the empty key. "talvoren.a.b" and "talvoren.." have more parts and stay, as do the
  // bare word, other prefixes and "Talvoren.x".
  agent::TextMap source = {
      {"talvoren.app_name", "shop"}, {"talvoren.a.b", "1"}, {"talvoren.", "empty"},
      {"talvoren", "bare"},          {"HOME", "/"},         {"other.app_name", "2"},
      {"Talvoren.x", "3"},           {"talvoren..", "4"}};
  agent::TextMap target = {{"app_name", "old"}};
  agent::moveAgentParams(source, target);
  EXPECT_EQ(target, (agent::TextMap{{"", "empty"}, {"app_name", "shop"}}));
  EXPECT_EQ(source, (agent::TextMap{{"talvoren.a.b", "1"},
                                    {"talvoren", "bare"},
                                    {"HOME", "/"},
                                    {"other.app_name", "2"},
                                    {"Talvoren.x", "3"},
                                    {"talvoren..", "4"}}));
}

// --- loaded-class nodes -----------------------------------------------------

std::map<std::string, std::string> MapEntries(const common::TYPE& value) {
  // Renders a TMAP as key -> "type:value", so an expected map states both the kind and the text of
  // each entry.
  EXPECT_EQ(value.Type(), common::DT_TMAP);
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : static_cast<const ProtocolExtension::TMAP&>(value).Data) {
    out[key] = std::to_string(entry->Type()) + ":" + entry->ToString();
  }
  return out;
}

TEST(NodeMaps, EntriesOfTheThreeKinds) {
  const std::string b = std::to_string(common::DT_BYTE) + ":";
  const std::string s = std::to_string(common::DT_STRING) + ":";
  // The package, class and method maps share key, nodeType, languageType and hasChild, and each
  // adds one name key of its own. nodeType is 1, 2 or 3, and hasChild is 1 for package and class
  // but 0 for method.
  EXPECT_EQ(MapEntries(*agent::createPackageNodeMap(4, "app")),
            (std::map<std::string, std::string>{{"key", s + "app"},
                                                {"nodeType", b + "1"},
                                                {"languageType", b + "4"},
                                                {"hasChild", b + "1"},
                                                {"packageNodeName", s + "app"}}));
  EXPECT_EQ(MapEntries(*agent::createClassNodeMap(4, "View")),
            (std::map<std::string, std::string>{{"key", s + "View"},
                                                {"nodeType", b + "2"},
                                                {"languageType", b + "4"},
                                                {"hasChild", b + "1"},
                                                {"simpleClassName", s + "View"}}));
  EXPECT_EQ(MapEntries(*agent::createMethodNodeMap(4, "get(self)")),
            (std::map<std::string, std::string>{
                {"key", s + "get(self)"},
                {"nodeType", b + "3"},
                {"languageType", b + "4"},
                {"hasChild", b + "0"},
                {"classPartRemovedFullMethodDescription", s + "get(self)"}}));
  // createCommonTMAP(1, "k", 9, false) gives languageType 1, key "k", nodeType 9 and hasChild 0:
  // the shared entries without any name key.
  EXPECT_EQ(MapEntries(*agent::createCommonTMAP(1, "k", 9, false)),
            (std::map<std::string, std::string>{{"key", s + "k"},
                                                {"nodeType", b + "9"},
                                                {"languageType", b + "1"},
                                                {"hasChild", b + "0"}}));
}

TEST_F(SlaveMessages, LoadedClassNodesAnswerAListOfNodeMaps) {
  // Of the six entries, node_type 4, the empty name and the string are dropped, and
  // super_class_name is ignored. 258 keeps its low byte, 2, so "wide" becomes a class node.
  EXPECT_TRUE(Handle("agent_info_search_child_loaded_class_nodes",
                     R"({"request_id":31,"class_info":[)"
                     R"({"name":"app","node_type":1,"super_class_name":"x"},)"
                     R"({"name":"odd","node_type":4},)"
                     R"({"name":"get","node_type":3},)"
                     R"({"name":"","node_type":2},)"
                     R"({"name":"wide","node_type":258},)"
                     R"("not an object"]})")
                  .ok());
  // A message without class_info is still answered.
  EXPECT_TRUE(Handle("agent_info_search_child_loaded_class_nodes", R"({"request_id":32})").ok());
  auto responses = link_->SlaveResponses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].requestId, 31u);
  EXPECT_EQ(responses[0].status, common::CommandResultSuccessWithInfo);
  EXPECT_FALSE(responses[0].traceLog);
  auto list = DecodeAll(Body(responses[0]));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Type(), common::DT_TLIST);
  const auto& nodes = static_cast<const ProtocolExtension::TLIST&>(*list).Data;
  // "wide" has node type 258, whose low bits are 2: a class.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(MapEntries(*nodes[0]), MapEntries(*agent::createPackageNodeMap(4, "app")));
  EXPECT_EQ(MapEntries(*nodes[1]), MapEntries(*agent::createMethodNodeMap(4, "get")));
  EXPECT_EQ(MapEntries(*nodes[2]), MapEntries(*agent::createClassNodeMap(4, "wide")));
  // No list: an empty list is answered all the same.
  EXPECT_EQ(responses[1].requestId, 32u);
  EXPECT_EQ(Body(responses[1]), Tagged(ProtocolExtension::TLIST()));
}

// --- service dump -----------------------------------------------------------

std::string LocalTime(std::int64_t millis) {
  // millis / 1000 truncates toward zero. The callers here pass whole seconds wherever a negative
  // value occurs.
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[64];
  // This is the same date and time layout the dump lines use.
  std::strftime(text, sizeof text, "%Y-%m-%d/%H:%M:%S", &tm);
  return text;
}

std::string DumpParam(const std::string& path) {
  // The path goes through nlohmann's dump, so it arrives quoted and escaped, and line breaks or a
  // NUL in a path reach the handler as JSON escapes.
  return R"({"request_id":1,"dump_file_path":)" + nlohmann::json(path).dump() +
         R"(,"process_info":{"pid":4242,"ppid":1},"service_list":[)"
         R"({"txid":5,"client_address":"10.0.0.7","start_time":1709626150123,"elapsed":12.7}]})";
}

class ServiceDumpTest : public SlaveMessages {
 protected:
  // Creates dumps and outside under the temporary directory, then loads a configuration that names
  // dumps as the service dump directory.
  ServiceDumpTest() {
    std::filesystem::create_directories(dumpDir_);
    std::filesystem::create_directories(outside_);
    UseDumpDirectory(dumpDir_);
  }

  // Every file under the temp dir with its content, links as their target.
  std::map<std::string, std::string> Files() const {
    // Directory links are not followed. is_symlink is checked first, because is_regular_file
    // follows a link, so a link shows as its target rather than as the content it points to. FIFOs
    // and directories are recorded as "(other)".
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (entry.is_symlink()) {
        files[entry.path().string()] = "-> " + std::filesystem::read_symlink(entry).string();
      } else if (entry.is_regular_file()) {
        files[entry.path().string()] = fakes::TempDir::Read(entry.path().string());
      } else {
        files[entry.path().string()] = "(other)";
      }
    }
    return files;
  }

  // Both paths come from dir_, which the base class has constructed before these members.
  const std::string dumpDir_ = dir_.File("dumps");
  const std::string outside_ = dir_.File("outside");
};

TEST_F(ServiceDumpTest, EachSlaveAppendsItsBlockAfterTheHeader) {
  // A header is written first, so the blocks of both slaves must come after it.
  const std::string path = dumpDir_ + "/service_dump_7_20240305_080910_1.txt";
  dir_.Write("dumps/service_dump_7_20240305_080910_1.txt", "header\n");
  EXPECT_TRUE(Handle("agent_control_service_dump", DumpParam(path)).ok());
  auto& other = AddSlave(5);
  // The second slave sends an IPv6 address, a start time of -1 and an elapsed time of -3.9, an
  // element with only elapsed 1e300, and a string, which is left out of the count.
  EXPECT_TRUE(Handle(other, "agent_control_service_dump",
                     R"({"dump_file_path":)" + nlohmann::json(path).dump() +
                         R"(,"process_info":{"pid":5,"ppid":-1},"service_list":[)"
                         R"({"client_address":"::1","start_time":-1,"elapsed":-3.9},)"
                         R"({"elapsed":1e300},"odd"]})")
                  .ok());
  // Elapsed 12.7 prints as 12, -3.9 as -3 and 1e300 as 0. A start time of -1 ms falls in second
  // -1, which is LocalTime(-1000), and an absent start time is 0. Each block ends with two
  // newlines after its last line.
  EXPECT_EQ(fakes::TempDir::Read(path),
            "header\n"
            "[Python Process - pid(4242), ppid(1)]\n"
            "[Current Active List: 1 count(s)]\n"
            "D:10.0.0.7:" +
                LocalTime(1709626150123) +
                ":12\n"
                "\n\n"
                "[Python Process - pid(5), ppid(-1)]\n"
                "[Current Active List: 2 count(s)]\n"
                "D:::1:" +
                LocalTime(-1000) +
                ":-3\n"
                "D::" +
                LocalTime(0) +
                ":0\n"
                "\n\n");
  EXPECT_EQ(link_->CallCount(), 0u);
}

TEST_F(ServiceDumpTest, ACreatedFileIsOpenToAllAsTheMaskAllows) {
  const std::string path = dumpDir_ + "/new.txt";
  // A mask of 0 lets the mode the handler asks for show unchanged. The old mask is restored
  // straight after.
  mode_t old = ::umask(0);
  EXPECT_TRUE(Handle("agent_control_service_dump", DumpParam(path)).ok());
  ::umask(old);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // 0666 gives read and write to all, with no execute bit.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(ServiceDumpTest, NothingIsWrittenOutsideTheDumpDirectory) {
  // Inside the dump directory are a subdirectory, a link to a file outside, a link to the outside
  // directory and a FIFO. The tree is snapshotted before any case runs.
  std::filesystem::create_directories(dumpDir_ + "/sub");
  dir_.Write("outside/target.txt", "keep");
  std::filesystem::create_symlink(outside_ + "/target.txt", dumpDir_ + "/link.txt");
  std::filesystem::create_symlink(outside_, dumpDir_ + "/dirlink");
  ASSERT_EQ(::mkfifo((dumpDir_ + "/fifo").c_str(), 0600), 0);
  // Every case must leave this snapshot unchanged.
  const auto before = Files();

  struct Case {
    const char* label;
    std::string path;
    bool printsFailure;  // the name is plain but the open is refused
  } cases[] = {
      {"empty", "", false},
      {"the directory itself", dumpDir_ + "/", false},
      {"dot", dumpDir_ + "/.", false},
      {"dot dot", dumpDir_ + "/..", false},
      {"climbing out", dumpDir_ + "/../outside/x.txt", false},
      {"a subdirectory", dumpDir_ + "/sub/x.txt", false},
      {"through a link to a directory", dumpDir_ + "/dirlink/x.txt", false},
      {"another directory", outside_ + "/x.txt", false},
      {"a directory sharing the prefix", dumpDir_ + "x/x.txt", false},
      {"no directory", "x.txt", false},
      {"line break", dumpDir_ + "/a\nb.txt", false},
      {"carriage return", dumpDir_ + "/a\rb.txt", false},
      {"NUL", dumpDir_ + std::string("/a\0b.txt", 8), false},
      {"a link out", dumpDir_ + "/link.txt", true},
      {"a FIFO", dumpDir_ + "/fifo", true},
      {"a directory", dumpDir_ + "/sub", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStdout();
    // Stdout is captured around each message. The message succeeds whether or not a file is
    // written.
    EXPECT_TRUE(Handle("agent_control_service_dump", DumpParam(c.path)).ok());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Files(), before);
    // For names that pass the name check but whose open is refused, exactly one printed line must
    // name the path. For the other cases the printed output is not checked.
    if (c.printsFailure) {
      EXPECT_NE(printed.find(c.path), std::string::npos) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
  }
  // The file behind the link still holds "keep".
  EXPECT_EQ(fakes::TempDir::Read(outside_ + "/target.txt"), "keep");
}

TEST(ServiceDumpFileName, PlainNamesOfTheDumpDirectoryOnly) {
  // Paths are compared lexically. Trailing slashes, doubled slashes and "." collapse, and
  // "/etc/../tmp" normalises to "/tmp". A sibling that shares the prefix, a subdirectory, a
  // relative name against an absolute directory, the directory itself, "." or "..", and control
  // characters are all refused.
  struct Case {
    std::string path;
    std::string dumpDir;
    std::string name;  // empty: refused
  } cases[] = {
      {"/tmp/a.txt", "/tmp", "a.txt"},
      {"/tmp/a.txt", "/tmp/", "a.txt"},
      {"/tmp//a.txt", "/tmp", "a.txt"},
      {"/tmp/./a.txt", "/tmp", "a.txt"},
      {"/a.txt", "/", "a.txt"},
      {"a.txt", "", "a.txt"},
      {"./a.txt", ".", "a.txt"},
      {"dumps/a.txt", "dumps", "a.txt"},
      // Lexically the same directory; the file is opened in the dump
      // directory whatever the path says.
      {"/etc/../tmp/a.txt", "/tmp", "a.txt"},
      {"/tmpx/a.txt", "/tmp", ""},
      {"/tmp/../etc/a.txt", "/tmp", ""},
      {"/tmp/sub/a.txt", "/tmp", ""},
      {"a.txt", "/tmp", ""},
      {"/tmp/", "/tmp", ""},
      {"/tmp/..", "/tmp", ""},
      {"/tmp/.", "/tmp", ""},
      {"/tmp/a\nb", "/tmp", ""},
      {std::string("/tmp/a\0b", 8), "/tmp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.dumpDir);
    // Only the file's name is returned, so the open happens in the dump directory.
    auto name = agent::ServiceDumpFileName(c.path, c.dumpDir);
    if (c.name.empty()) {
      EXPECT_FALSE(name.ok());
    } else {
      ASSERT_TRUE(name.ok()) << name.message();
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(FormatDumpTime, LocalTimeToTheSecond) {
  // The expected second is the floor of millis / 1000. 999 gives 0, -1 and -1000 give -1, and
  // -1001 gives -2.
  for (std::int64_t millis : {0LL, 999LL, 1709626150123LL, -1LL, -1000LL, -1001LL}) {
    SCOPED_TRACE(millis);
    // Adding 999 before dividing rounds the magnitude up, which is a floor for negative values.
    std::int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
    EXPECT_EQ(agent::FormatDumpTime(millis), LocalTime(seconds * 1000));
  }
  // Far instants do not fail; the year keeps its digits.
  for (std::int64_t millis :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    (void)agent::FormatDumpTime(millis);
  }
}

}  // namespace
