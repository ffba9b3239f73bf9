// One slave connection over a socket pair, driven message by message from
// the test's side.

#include "agent/slave.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "agent/json_fields.h"
#include "agent/master.h"
#include "agent/slave_handlers.h"
#include "agent_test_support.h"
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
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    master_ = agent::NewMaster(dir_.File("unused.sock"), AppConfig::Config{}, watcher_.channel);
    slave_ = agent::NewSlave(master_, platform::UniqueFd(fds[0]));
    peer_ = std::make_unique<SlaveClient>(platform::UniqueFd(fds[1]));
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
