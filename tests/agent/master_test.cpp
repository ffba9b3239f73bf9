#include "agent/master.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/slave.h"
#include "agent_test_support.h"
#include "common/helpers.h"
#include "fakes/fake_link.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"

namespace {

using agent_test::ExitWatcher;
using agent_test::LogCapture;
using fakes::EncodeSlaveMessage;
using fakes::FakeLink;
using fakes::SlaveClient;
using Texts = std::vector<FakeLink::Text>;

// A slave on one end of a socket pair, the test's client on the other; no
// listener and no connection thread.
struct PairedSlave {
  std::shared_ptr<agent::Slave> slave;
  std::unique_ptr<SlaveClient> client;
};

class MasterTest : public ::testing::Test {
 protected:
  MasterTest()
      : log_(dir_),
        master_(agent::NewMaster(dir_.File("master.sock"), AppConfig::Config{}, watcher_.channel)) {
  }

  ~MasterTest() override {
    // Slaves hold the master; leave the list empty so both go.
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
  }

  // `masterSide`, when given, receives a second descriptor of the master's
  // end, through which the test can write as if it were the master.
  PairedSlave& AddSlave(std::int32_t pid,
                        std::chrono::milliseconds sendTimeout = agent::kSlaveSendTimeout,
                        platform::UniqueFd* masterSide = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (masterSide) *masterSide = platform::UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, 0));
    PairedSlave paired{agent::NewSlave(master_, platform::UniqueFd(fds[0]), sendTimeout),
                       std::make_unique<SlaveClient>(platform::UniqueFd(fds[1]))};
    paired.slave->pid = pid;
    master_->addSlave(paired.slave);
    slaves_.push_back(std::move(paired));
    return slaves_.back();
  }

  fakes::TempDir dir_;
  LogCapture log_;
  ExitWatcher watcher_;
  std::shared_ptr<agent::Master> master_;
  std::deque<PairedSlave> slaves_;  // references stay valid as it grows
};

TEST_F(MasterTest, OnlyFirstGoesToTheFirstSlaveThatTakesIt) {
  struct Case {
    const char* label;
    int slaves;
    bool firstBroken;
    bool expectTaken;
    int expectReceiver;  // index of the slave that gets it, -1 for none
  } cases[] = {
      {"first of two takes it", 2, false, true, 0},
      {"first cannot be written, second takes it", 2, true, true, 1},
      {"no slave", 0, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
    slaves_.clear();
    for (int i = 0; i < c.slaves; ++i) AddSlave(100 + i);
    if (c.firstBroken) slaves_[0].client->Close();

    bool taken =
        master_->SendCommandToSlave(true, "agentcheck_env", R"({"request_id":7})", std::nullopt);
    EXPECT_EQ(taken, c.expectTaken);

    // A marker sent to everyone after the command shows what each slave got
    // before it.
    master_->SendCommandToSlave(false, "reset_text", "", std::nullopt);
    for (int i = 0; i < c.slaves; ++i) {
      if (c.firstBroken && i == 0) continue;
      auto first = slaves_[i].client->Read();
      ASSERT_TRUE(first.has_value());
      if (i == c.expectReceiver) {
        EXPECT_EQ(first->name, "agentcheck_env");
        EXPECT_EQ(first->param, R"({"request_id":7})");
        first = slaves_[i].client->Read();
        ASSERT_TRUE(first.has_value());
      }
      EXPECT_EQ(first->name, "reset_text");
    }
  }
}

// The entry waits for every listed slave before the first is written to;
// the one that could not be written to is counted off after the walk.
TEST_F(MasterTest, BroadcastCountsTheSlavesWrittenTo) {
  auto link = std::make_shared<FakeLink>();
  link->ModelMustGetResponse(true);
  master_->SetProxy(link);
  for (int i = 0; i < 3; ++i) AddSlave(200 + i);
  slaves_[1].client->Close();

  common::RequestInfo request;
  request.RequestKey = 55;
  bool result = master_->SendCommandToSlave(
      false, "active_detail", R"({"txid":9,"request_id":55,"prevent_call_stack":false})", request);
  EXPECT_FALSE(result);
  auto calls = link->MustGetResponseCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, FakeLink::MustGetResponseCall::kQueue);
  EXPECT_EQ(calls[0].requestId, 55u);
  EXPECT_EQ(calls[0].responseCount, 3);
  EXPECT_EQ(calls[1].kind, FakeLink::MustGetResponseCall::kDecrement);
  EXPECT_EQ(calls[1].requestId, 55u);
  for (int i : {0, 2}) {
    auto message = slaves_[i].client->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, "active_detail");
  }
  // The failed write is a plain process-log line naming the command.
  EXPECT_TRUE(log_.Contains("slave(pid: 201) active_detail failed: write: "));
  // Two answers are awaited: the second empty one answers the server.
  link->DecrementMustGetResponse(55);
  EXPECT_TRUE(link->SlaveResponses().empty());
  link->DecrementMustGetResponse(55);
  auto answers = link->SlaveResponses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, common::CommandResultSuccessWithNoInfo);
}

// No slave written to, whether the list is empty or every write fails: the
// entry waits with a count of 0, to be answered at its deadline.
TEST_F(MasterTest, BroadcastThatReachesNoSlaveWaitsForTheDeadline) {
  for (int listed : {0, 2}) {
    SCOPED_TRACE(listed);
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
    slaves_.clear();
    for (int i = 0; i < listed; ++i) AddSlave(300 + i).client->Close();
    auto link = std::make_shared<FakeLink>();
    link->ModelMustGetResponse(true);
    master_->SetProxy(link);
    EXPECT_FALSE(master_->SendCommandToSlave(false, "active_detail", "{}", common::RequestInfo{}));
    auto calls = link->MustGetResponseCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().kind, FakeLink::MustGetResponseCall::kQueue);
    EXPECT_EQ(calls.back().responseCount, 0);
    EXPECT_TRUE(link->Decremented().empty());
    EXPECT_TRUE(link->SlaveResponses().empty());
    link->ExpireMustGetResponse();
    EXPECT_EQ(link->SlaveResponses().size(), 1u);
  }
}

// A slave may answer a detail request while the forward is still writing to
// the slaves after it. Here the second slave's socket is full, so the walk
// waits on it while the first slave answers; the request must still be
// answered exactly once: by the data answer, or by the last empty one at
// once rather than at the deadline.
TEST_F(MasterTest, ADetailAnswerGivenWhileTheForwardRunsIsCounted) {
  struct Case {
    const char* label;
    std::int64_t firstTxid;  // the first slave's answer; 0 is empty
    common::CommandResultType answer;
  } cases[] = {
      {"the first slave runs the transaction", 77, common::CommandResultSuccessWithInfo},
      {"no slave runs it", 0, common::CommandResultSuccessWithNoInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
    slaves_.clear();
    auto link = std::make_shared<FakeLink>();
    link->ModelMustGetResponse(true);
    master_->SetProxy(link);
    auto& first = AddSlave(401);
    platform::UniqueFd secondSide;
    auto& second = AddSlave(402, std::chrono::minutes(5), &secondSide);
    // Fill the second slave's socket until it takes no more.
    std::size_t filled = 0;
    const std::string chunk(4096, 'f');
    for (;;) {
      ssize_t n = ::send(secondSide.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ASSERT_GT(filled, 0u);

    const std::uint32_t key = 600;
    common::RequestInfo request{key, 500, 20, 2};
    const std::string param = R"({"txid":77,"request_id":600,"prevent_call_stack":false})";
    std::thread forward(
        [&] { master_->SendCommandToSlave(false, "active_detail", param, request); });
    struct JoinForward {
      std::thread& thread;
      int side;
      ~JoinForward() {
        if (!thread.joinable()) return;
        ::shutdown(side, SHUT_RDWR);  // a failed case must not leave the walk waiting
        thread.join();
      }
    } joinForward{forward, secondSide.get()};

    // The first slave has its message while the walk waits on the second.
    auto message = first.client->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, "active_detail");
    auto answer = [&](PairedSlave& paired, std::int64_t txid) {
      ASSERT_TRUE(paired.client->Send("active_detail",
                                      R"({"request_id":600,"txid":)" + std::to_string(txid) + "}"));
      auto name = paired.slave->readCmd();
      ASSERT_TRUE(name.ok());
      EXPECT_TRUE(paired.slave->routeCommand(*name).ok());
    };
    answer(first, c.firstTxid);

    ASSERT_TRUE(second.client->ReadBytes(filled).has_value());
    message = second.client->Read();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->name, "active_detail");
    forward.join();
    answer(second, 0);

    auto answers = link->SlaveResponses();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].requestId, key);
    EXPECT_EQ(answers[0].status, c.answer);
    // Nothing is left to answer at the deadline.
    link->ExpireMustGetResponse();
    EXPECT_EQ(link->SlaveResponses().size(), 1u);
  }
}

TEST_F(MasterTest, ResetTextSendsTheBareCommandToEverySlave) {
  AddSlave(1);
  AddSlave(2);
  master_->ResetText();
  std::string expected = std::string("\x0A") + "reset_text" + std::string(4, '\0');
  for (auto& paired : slaves_) {
    auto bytes = paired.client->ReadBytes(expected.size());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, expected);
  }
  EXPECT_TRUE(log_.Contains("[Diag] ResetTextCache"));
}

TEST_F(MasterTest, RecordTextSendsEachTextOnceUntilReset) {
  auto link = std::make_shared<FakeLink>();
  master_->SetProxy(link);
  const std::string sql = "select * from t where id = ?";
  const std::int32_t crc = common::GetHashCode(sql);

  EXPECT_EQ(master_->RecordText(common::TextRecordTypeSql, sql, 0), crc);
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeSql, sql, 0), crc);
  EXPECT_EQ(link->Texts(), (Texts{{common::TextRecordTypeSql, crc, sql}}));
  // The same hash under another kind is another text.
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeMethod, sql, 0), crc);
  EXPECT_EQ(link->Texts().size(), 2u);

  master_->ResetText();
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeSql, sql, 0), crc);
  EXPECT_EQ(link->Texts(), (Texts{{common::TextRecordTypeSql, crc, sql},
                                  {common::TextRecordTypeMethod, crc, sql},
                                  {common::TextRecordTypeSql, crc, sql}}));
}

// A message's texts are recorded through one recorder. A reset made while it
// runs, here from another thread, is seen by the very next text: texts the
// recorder met before (its memo) and texts of the old cache are sent again
// and enter the new cache.
TEST_F(MasterTest, ATextResetDuringAMessageIsSeenByItsNextText) {
  auto link = std::make_shared<FakeLink>();
  master_->SetProxy(link);
  // More texts than the recorder's memo keeps, so that both the memo and
  // the cache it took answer the second round.
  constexpr int kTexts = 100;
  auto text = [](int i) { return "select " + std::to_string(i); };
  for (int i = kTexts / 2; i < kTexts; ++i) {
    master_->RecordText(common::TextRecordTypeSql, text(i), 0);  // cached before the message
  }
  link->Clear();

  agent::Master::TextRecorder recorder = master_->textRecorder();
  for (int i = 0; i < kTexts; ++i) recorder(common::TextRecordTypeSql, text(i), 0);
  EXPECT_EQ(link->Texts().size(), static_cast<std::size_t>(kTexts / 2));

  std::thread([&] { master_->ResetText(); }).join();
  link->Clear();
  for (int i = 0; i < kTexts; ++i) {
    EXPECT_EQ(recorder(common::TextRecordTypeSql, text(i), 0), common::GetHashCode(text(i)));
  }
  auto sent = link->Texts();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)].text, text(i));

  // They went into the new cache: the next message sends none of them.
  link->Clear();
  for (int i = 0; i < kTexts; ++i) master_->RecordText(common::TextRecordTypeSql, text(i), 0);
  EXPECT_EQ(link->SendTextCalls(), 0u);
}

TEST_F(MasterTest, RecordTextTriesAgainAfterAFailedSend) {
  auto link = std::make_shared<FakeLink>();
  master_->SetProxy(link);
  link->FailSendText(true);
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeMethod, "m()", 1234), 1234);
  link->FailSendText(false);
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeMethod, "m()", 1234), 1234);
  EXPECT_EQ(link->SendTextCalls(), 2u);
  EXPECT_EQ(link->Texts(), (Texts{{common::TextRecordTypeMethod, 1234, "m()"}}));
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeMethod, "m()", 1234), 1234);
}

TEST_F(MasterTest, RecordTextOfAnEmptyTextIsZeroAndSendsNothing) {
  auto link = std::make_shared<FakeLink>();
  master_->SetProxy(link);
  EXPECT_EQ(master_->RecordText(common::TextRecordTypeSql, "", 77), 0);
  EXPECT_EQ(link->SendTextCalls(), 0u);
}

TEST_F(MasterTest, SlaveListText) {
  EXPECT_EQ(master_->GetSlaveList(), "[0] ");
  AddSlave(101).slave->requestProcessed = 5;
  AddSlave(102);
  EXPECT_EQ(master_->GetSlaveList(), "[2] (101:5), (102), ");
}

TEST_F(MasterTest, DynamicProfileCountIsTheLargestAndNeverBelowZero) {
  struct Case {
    std::vector<std::int32_t> counts;
    std::int32_t expected;
  } cases[] = {{{}, 0}, {{3, 7}, 7}, {{7, 3}, 7}, {{-2}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counts));
    for (auto& paired : slaves_) master_->RemoveSlave(*paired.slave);
    slaves_.clear();
    for (std::int32_t count : c.counts) AddSlave(1).slave->DynamicProfileCount = count;
    EXPECT_EQ(master_->GetDynamicProfileCount(), c.expected);
  }
}

TEST_F(MasterTest, EveryChangeOfTheListCountsAndEveryRemovalReportsWhatIsLeft) {
  auto& a = AddSlave(1);
  AddSlave(2);
  master_->RemoveSlave(*a.slave);
  EXPECT_EQ(master_->GetSlaveListVersion(), 3);
  // A slave that is not in the list: the version still moves, the count is
  // sent unchanged.
  master_->RemoveSlave(*a.slave);
  EXPECT_EQ(master_->GetSlaveListVersion(), 4);
  ASSERT_TRUE(watcher_.WaitForCounts(2));
  EXPECT_EQ(watcher_.Counts(), (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(master_->CountOfSlave(), 1);
}

TEST_F(MasterTest, EnumSlaveInfoPassesEachSlavesFiguresAndStopsOnFalse) {
  auto& a = AddSlave(11);
  a.slave->gcTime = 5;
  a.slave->gcCount = 6;
  a.slave->gcUncollectable = 7;
  a.slave->setDbConnections(common::DBConnection{8, -9});
  AddSlave(12);
  std::vector<std::int32_t> seen;
  master_->EnumSlaveInfo([&](std::int32_t pid, std::int64_t gcTime, std::int64_t gcCount,
                             std::int32_t uncollectable, const common::DBConnection& db) {
    seen.push_back(pid);
    EXPECT_EQ(gcTime, 5);
    EXPECT_EQ(gcCount, 6);
    EXPECT_EQ(uncollectable, 7);
    EXPECT_EQ(db.Total, 8);
    EXPECT_EQ(db.Active, -9);
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::int32_t>{11});
}

TEST_F(MasterTest, ProcessActiveServiceCollectsEverySlavesList) {
  common::ActiveService one;
  one.Id = 1;
  common::ActiveService two;
  two.Id = 2;
  AddSlave(1).slave->activeServices = {one, two};
  AddSlave(2);
  AddSlave(3).slave->activeServices = {one};
  common::ActiveServices all;
  master_->ProcessActiveService(all);
  std::vector<std::int64_t> ids;
  for (const auto& service : all.GetList()) ids.push_back(service.Id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 1}));
}

// A slave that stops reading must not hold a fan-out (and slaveLock) for
// good: its write fails after the send time-out, the failure is logged, the
// connection is ended, and the others still get their messages.
TEST_F(MasterTest, ASlaveThatStopsReadingFailsItsWriteAndIsCutOff) {
  auto& stuck = AddSlave(301, std::chrono::milliseconds(50));
  auto& live = AddSlave(302);
  // Large enough that the socket buffer cannot take it while nobody reads.
  std::string big = "\"" + std::string(8 * 1024 * 1024, 'x') + "\"";
  EXPECT_FALSE(stuck.slave->RequestSlaveAgent("agent_control_gc", big).ok());
  EXPECT_TRUE(log_.Contains("slave(pid: 301) agent_control_gc failed: write: send timed out"));

  EXPECT_FALSE(master_->SendCommandToSlave(false, "reload_config", "", std::nullopt));
  auto message = live.client->Read();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->name, "reload_config");
  // The stuck slave's peer finds the end of its stream once it drains.
  EXPECT_TRUE(stuck.client->ReadUntilClosed());
}

// The send time-out bounds a whole message, not each send: a slave that
// empties its socket now and then, each time well within the bound, but
// would take many bounds to read the whole message, is cut off once the
// bound has passed.
TEST_F(MasterTest, ASlaveThatReadsSlowlyIsCutOffWithinTheBoundOfItsMessage) {
  auto& slow = AddSlave(303, std::chrono::milliseconds(1000));
  // A socket's worth every 400 ms: the whole message would take seconds.
  const std::string big = "\"" + std::string(4 * 1024 * 1024, 'x') + "\"";
  const std::size_t whole = 1 + std::string("agent_control_gc").size() + 4 + big.size();
  std::size_t received = 0;
  std::thread reader([&] {
    // Emptying the socket until it is empty is not enough: with the writer
    // on another core refilling it as fast, one burst could take it all.
    constexpr std::size_t kSocketsWorth = 256 * 1024;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      for (std::size_t burst = 0; burst < kSocketsWorth;) {
        ssize_t n = ::recv(slow.client->fd(), buffer.data(),
                           std::min(buffer.size(), kSocketsWorth - burst), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // cut off
        if (n < 0) break;
        burst += static_cast<std::size_t>(n);
        received += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  EXPECT_FALSE(slow.slave->RequestSlaveAgent("agent_control_gc", big).ok());
  slow.slave->Shutdown();  // already done by the failed write; ends the reader either way
  reader.join();
  EXPECT_LT(received, whole / 2);
  EXPECT_TRUE(log_.Contains("slave(pid: 303) agent_control_gc failed: write: send timed out"));
}

}  // namespace

namespace {

// At start-up the text cache takes its sizes from the record the master is
// created with (the local record of the first load).
TEST(MasterTextCacheTest, StartUpSizesComeFromTheGivenRecord) {
  fakes::TempDir dir;
  LogCapture log(dir);
  ExitWatcher watcher;
  AppConfig::Config config;
  config.MaxNumberOfSql = 1;
  auto master = agent::NewMaster(dir.File("m.sock"), config, watcher.channel);
  auto link = std::make_shared<FakeLink>();
  master->SetProxy(link);
  master->RecordText(common::TextRecordTypeSql, "a", 1);
  master->RecordText(common::TextRecordTypeSql, "b", 2);  // evicts "a": room for one
  master->RecordText(common::TextRecordTypeSql, "a", 1);
  EXPECT_EQ(link->Texts(), (Texts{{common::TextRecordTypeSql, 1, "a"},
                                  {common::TextRecordTypeSql, 2, "b"},
                                  {common::TextRecordTypeSql, 1, "a"}}));
}

}  // namespace
