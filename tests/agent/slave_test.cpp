// One slave connection over a socket pair, driven message by message from
// the test's side.

#include "agent/slave.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/json_fields.h"
#include "agent/master.h"
#include "agent/slave_handlers.h"
#include "agent_test_support.h"
#include "fakes/eventually.h"
#include "fakes/slave_client.h"
#include "fakes/temp_dir.h"

namespace {

using agent_test::ExitWatcher;
using agent_test::LogCapture;
using fakes::EncodeSlaveMessage;
using fakes::SlaveClient;

class SlaveTest : public ::testing::Test {
 protected:
  SlaveTest() : log_(dir_) {
    master_ = agent::NewMaster(dir_.File("unused.sock"), AppConfig::Config{}, watcher_.channel);
    std::tie(slave_, peer_) = Pair();
  }

  // Another slave of the same master, with the test's end of its socket.
  std::pair<std::shared_ptr<agent::Slave>, std::unique_ptr<SlaveClient>> Pair(
      std::chrono::milliseconds sendTimeout = agent::kSlaveSendTimeout) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {agent::NewSlave(master_, platform::UniqueFd(fds[0]), sendTimeout),
            std::make_unique<SlaveClient>(platform::UniqueFd(fds[1]))};
  }

  // Sends `name` with a JSON text parameter of exactly `size` bytes.
  static std::string Param(std::size_t size) {
    std::string param = R"({"t":")";
    param += std::string(size - param.size() - 2, 'x') + "\"}";
    return param;
  }

  fakes::TempDir dir_;
  LogCapture log_;
  ExitWatcher watcher_;
  std::shared_ptr<agent::Master> master_;
  std::shared_ptr<agent::Slave> slave_;
  std::unique_ptr<SlaveClient> peer_;
};

// An end_service as Python writes it: the parameter reads whole, every field
// keeps its value and the odd ones read as the repair makes them.
TEST_F(SlaveTest, EndServiceParametersAsPythonWritesThem) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string param;
    std::string sql;
    double bound;
  } cases[] = {
      {"valid", R"({"zoriv_data":{"txid":7},"sql":"select 1","bound":42})", "select 1", 42},
      {"lone surrogate in a text", R"({"zoriv_data":{"txid":7},"sql":"select '\udce9'","bound":1})",
       "select '" + fffd + "'", 1},
      {"raw byte that is not UTF-8",
       "{\"zoriv_data\":{\"txid\":7},\"sql\":\"caf\xE9\",\"bound\":2}", "caf" + fffd, 2},
      {"integer beyond 64 bits",
       R"({"zoriv_data":{"txid":7},"sql":"x","bound":123456789012345678901234567890})", "x",
       123456789012345678901234567890.0},
      {"negative integer beyond 64 bits",
       R"({"zoriv_data":{"txid":7},"sql":"y","bound":-99999999999999999999})", "y",
       -99999999999999999999.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(peer_->Send("end_service", c.param));
    auto name = slave_->readCmd();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "end_service");
    auto value = slave_->readParamValue();
    ASSERT_TRUE(value.ok()) << value.message();
    agent::JsonFields fields(*value);
    auto zoriv = fields.Find("zoriv_data");
    ASSERT_TRUE(zoriv.has_value());
    std::int64_t txid = 0;
    agent::JsonFields(*zoriv).Field("txid", txid);
    std::string sql;
    double bound = 0;
    fields.Field("sql", sql);
    fields.Field("bound", bound);
    EXPECT_TRUE(fields.status().ok()) << fields.status().message();
    EXPECT_EQ(txid, 7);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(bound, c.bound);
  }
  EXPECT_FALSE(log_.Contains("readParam - Failed"));
}

// A large parameter's buffers and parser go once its message is handled; a
// connection's steady state stays small whatever it once received.
TEST_F(SlaveTest, ParameterBuffersAndSlotsAreGivenBackAfterTheMessage) {
  for (std::size_t size : {std::size_t{3} * 1024 * 1024, std::size_t{200}}) {
    SCOPED_TRACE(size);
    // Larger than the socket buffer: sent while the slave reads.
    std::thread sender([&] { EXPECT_TRUE(peer_->Send("end_service", Param(size))); });
    ASSERT_TRUE(slave_->readCmd().ok());
    auto value = slave_->readParamValue();
    sender.join();
    ASSERT_TRUE(value.ok()) << value.message();
    EXPECT_EQ(master_->paramBudget().inUse(), size);
    EXPECT_GE(slave_->heldParamBytes(), size);
    // A long parameter is parsed in one of the master's shared slots.
    const bool isLong = size > agent::kKeepBufferBytes;
    EXPECT_EQ(master_->parseSlots().available(), agent::kParseSlots - (isLong ? 1 : 0));
    slave_->finishMessage();
    EXPECT_LE(slave_->heldParamBytes(), 3 * agent::kKeepBufferBytes);
    EXPECT_EQ(master_->paramBudget().inUse(), 0u);
    EXPECT_EQ(master_->parseSlots().available(), agent::kParseSlots);
  }
}

// A dropped message is skipped without being held, whatever its size.
TEST_F(SlaveTest, ADroppedParameterIsNotBuffered) {
  master_->paramBudget().SetCapacity(10);
  std::thread sender([&] {
    EXPECT_TRUE(peer_->Send("end_service", Param(2 * 1024 * 1024)));
    EXPECT_TRUE(peer_->Send("slave_info", R"({"dynamic_profile_count":1})"));
  });
  ASSERT_TRUE(slave_->readCmd().ok());
  ASSERT_TRUE(slave_->dropParam().ok());
  sender.join();
  EXPECT_LE(slave_->heldParamBytes(), agent::kKeepBufferBytes);
  auto name = slave_->readCmd();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "slave_info");
}

// The budget across slaves: a slave whose parameter does not fit waits with
// its socket unread; one whose parameter fits goes on; the waiting one reads
// its message whole once room is given back.
TEST_F(SlaveTest, ASlaveWaitsForTheBudgetWhileOthersGoOn) {
  auto& budget = master_->paramBudget();
  budget.SetCapacity(1000);
  auto [waiter, waiterPeer] = Pair();
  auto [small, smallPeer] = Pair();

  ASSERT_TRUE(peer_->Send("end_service", Param(800)));
  ASSERT_TRUE(slave_->readCmd().ok());
  ASSERT_TRUE(slave_->readParamValue().ok());  // holds 800 until it is handled

  ASSERT_TRUE(waiterPeer->Send("end_service", Param(500)));
  std::atomic<bool> waiterDone{false};
  std::string waiterText;
  std::thread waiting([&, w = waiter] {
    if (!w->readCmd().ok()) return;
    auto value = w->readParamValue();
    if (value.ok()) agent::JsonFields(*value).Field("t", waiterText);
    waiterDone = true;
  });
  ASSERT_TRUE(fakes::Eventually([&] { return budget.waiting() == 1; }));

  ASSERT_TRUE(smallPeer->Send("end_service", Param(100)));
  ASSERT_TRUE(small->readCmd().ok());
  ASSERT_TRUE(small->readParamValue().ok());
  EXPECT_EQ(budget.inUse(), 900u);
  EXPECT_FALSE(waiterDone.load());

  slave_->finishMessage();
  waiting.join();
  EXPECT_TRUE(waiterDone.load());
  EXPECT_EQ(waiterText.size(), 500u - 8);
  EXPECT_EQ(budget.inUse(), 600u);
  small->finishMessage();
  waiter->finishMessage();
  EXPECT_EQ(budget.inUse(), 0u);
}

// A slave that stops in the middle of a long parameter holds no parse slot:
// as many other slaves as there are slots still have their long messages
// parsed.
TEST_F(SlaveTest, ASlaveStuckInALongParameterHoldsNoParseSlot) {
  const std::string longParam = Param(2 * agent::kKeepBufferBytes);
  // The stuck slave announces the whole parameter and sends half of it.
  std::string frame = fakes::EncodeSlaveMessage("end_service", longParam);
  frame.resize(frame.size() - longParam.size() / 2);
  std::thread stuckSender([&] { EXPECT_TRUE(peer_->SendRaw(frame)); });
  ASSERT_TRUE(slave_->readCmd().ok());
  std::thread stuck([&] { (void)slave_->readParamValue(); });
  stuckSender.join();

  std::vector<std::pair<std::shared_ptr<agent::Slave>, std::unique_ptr<SlaveClient>>> others;
  for (std::size_t i = 0; i < agent::kParseSlots; ++i) {
    others.push_back(Pair());
    auto& [other, otherPeer] = others.back();
    std::thread sender(
        [&, p = otherPeer.get()] { EXPECT_TRUE(p->Send("end_service", longParam)); });
    ASSERT_TRUE(other->readCmd().ok());
    auto value = other->readParamValue();
    sender.join();
    EXPECT_TRUE(value.ok()) << value.message();
  }
  EXPECT_EQ(master_->parseSlots().available(), 0u);
  for (auto& [other, otherPeer] : others) other->finishMessage();
  EXPECT_EQ(master_->parseSlots().available(), agent::kParseSlots);

  // The stuck slave's peer goes away: its read ends and it takes nothing.
  peer_.reset();
  stuck.join();
  EXPECT_EQ(master_->parseSlots().available(), agent::kParseSlots);
}

TEST_F(SlaveTest, AParameterThatIsNotJsonFailsAndTheNextMessageReads) {
  ASSERT_TRUE(peer_->Send("end_service", R"({"sql":"\ud83d)"));
  ASSERT_TRUE(peer_->Send("end_service", R"({"sql":"ok"})"));
  ASSERT_TRUE(slave_->readCmd().ok());
  EXPECT_FALSE(slave_->readParamValue().ok());
  EXPECT_TRUE(log_.Contains("[Diag] readParam - Failed: "));
  ASSERT_TRUE(slave_->readCmd().ok());
  auto value = slave_->readParamValue();
  ASSERT_TRUE(value.ok()) << value.message();
  std::string sql;
  agent::JsonFields(*value).Field("sql", sql);
  EXPECT_EQ(sql, "ok");
}

}  // namespace

namespace {

// A stop (the process on its way out) does not wait for a write to a slave
// that reads nothing: the write fails at once, not at its send time-out.
TEST_F(SlaveTest, AStopEndsAWriteInFlight) {
  auto paired = Pair(std::chrono::minutes(1));
  std::shared_ptr<agent::Slave> stuck = paired.first;
  stuck->pid = 71;
  const std::string big = "\"" + std::string(8 * 1024 * 1024, 'x') + "\"";
  common::Status written;
  std::thread writer([&] { written = stuck->RequestSlaveAgent("agent_control_gc", big); });
  // The first bytes have arrived and the rest cannot fit: the write waits.
  EXPECT_TRUE(fakes::Eventually([&] {
    int pending = 0;
    return ::ioctl(paired.second->fd(), FIONREAD, &pending) == 0 && pending > 0;
  }));
  stuck->Shutdown();
  writer.join();
  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.message(), "write: send timed out");
  EXPECT_TRUE(log_.Contains("slave(pid: 71) agent_control_gc failed: write: "));
}

TEST(SlaveHandlersTest, EveryMessageOfTheProtocolHasAHandler) {
  for (const char* name :
       {"slave_info", "startup_info", "start_service", "end_service", "mid_profile", "record_text",
        "record_warning", "record_metric", "active_service_list", "active_detail", "agentcheck_env",
        "agentcheck_jar", "agent_control_service_dump",
        "agent_info_search_child_loaded_class_nodes"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(agent::FindSlaveHandler(name).ok());
  }
  for (const char* name : {"", "talvoren", "connected", "END_SERVICE", "end_service "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(agent::FindSlaveHandler(name).ok());
  }
}

}  // namespace
