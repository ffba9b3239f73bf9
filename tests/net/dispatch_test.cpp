#include "net/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AppConfig/command_names.h"
#include "common/log.h"
#include "fakes/fake_master.h"
#include "fakes/temp_dir.h"

namespace net {
namespace {

ProtocolExtension::InputPacketData Request(common::CommandKey cmd, common::SubCommandKey sub,
                                           std::uint32_t key) {
  auto p = ProtocolExtension::MakeInputPacketData();
  p.Type = ProtocolExtension::PacketType_Request;
  p.RequestKey = key;
  p.CmdKey = cmd;
  p.SubKey = sub;
  return p;
}

TEST(DispatchTable, EveryPairHasOneRowAndAHandler) {
  std::set<std::pair<common::CommandKey, common::SubCommandKey>> seen;
  for (const handler::CommandRoute& route : DispatchTable()) {
    SCOPED_TRACE(testing::Message() << route.cmdKey << "/" << int{route.subKey});
    EXPECT_TRUE(seen.emplace(route.cmdKey, route.subKey).second) << "pair listed twice";
    EXPECT_NE(route.handler, nullptr);
  }
  EXPECT_EQ(seen.size(), 28u);
}

TEST(ProcessAgentHandler, PairsWithoutAHandlerAreAnsweredEmptyAndLogged) {
  fakes::TempDir dir;
  const std::string log = dir.File("process.log");
  ASSERT_TRUE(common::OpenProcessLogFile(log).ok());
  struct Case {
    common::CommandKey cmd;
    common::SubCommandKey sub;
  };
  // Sub-commands of a known command that have no handler, an unknown
  // command, and the data-put pair that only the master sends.
  const Case cases[] = {{170, 24}, {170, 25}, {170, 28}, {170, 29}, {999, 7}, {722, 1}, {100, 0}};
  fakes::FakeMaster master;  // no slaves
  std::uint32_t key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmd << "/" << int{c.sub});
    auto reply = ProcessAgentHandler(Request(c.cmd, c.sub, ++key), master);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Type, ProtocolExtension::PacketType_Response);
    EXPECT_EQ(reply->RequestKey, key);
    EXPECT_EQ(reply->CommandResult, common::CommandResultSuccessWithNoInfo);
    EXPECT_TRUE(reply->GetData().empty());
    common::LogDeduplicate("(test: next case)");
  }
  common::CloseProcessLogFile();
  std::string text = fakes::TempDir::Read(log);
  auto [cmd, sub] = AppConfig::GetCommandName(170, 24);
  EXPECT_NE(text.find("[Diag] NOT IMPL Command: " + cmd + ":" + sub), std::string::npos) << text;
  EXPECT_TRUE(master.Commands().empty());
}

TEST(ProcessAgentHandler, AnswersNowOrLeavesTheAnswerToTheSlaves) {
  fakes::FakeMaster master;  // no slaves
  // 170/30 is answered by the dispatcher's row alone: BYTE 0, result 1.
  auto pending = ProcessAgentHandler(Request(170, 30, 7), master);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->RequestKey, 7u);
  EXPECT_EQ(pending->CommandResult, common::CommandResultSuccessWithInfo);
  EXPECT_EQ(pending->GetData(), (common::ByteBuffer{0x01, 0x00}));

  // The text reset answers BYTE 1 and resets the master's texts.
  auto reset = ProcessAgentHandler(Request(721, 1, 8), master);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->GetData(), (common::ByteBuffer{0x01, 0x01}));
  EXPECT_EQ(master.resetTextCount.load(), 1);

  // The detail request is always answered later, through the queue.
  EXPECT_FALSE(ProcessAgentHandler(Request(500, 20, 9), master).has_value());
  // The service dump too: the slaves write it and the server gets no answer.
  EXPECT_FALSE(ProcessAgentHandler(Request(100, 60, 10), master).has_value());
}

}  // namespace
}  // namespace net
