/*
 * Checks that FindRoute picks a route only when both its command and its sub-command match.
 */
#include "handler/handler.h"

#include <gtest/gtest.h>

namespace handler {
namespace {

// Two handlers with distinct addresses, so the returned route shows which entry matched.
Answer Replies(common::ByteBuffer& result, const ProtocolExtension::InputPacketData&,
               common::IMasterAgent&) {
  result.push_back(1);
  return Answer::Reply;
}

Answer Forwards(common::ByteBuffer&, const ProtocolExtension::InputPacketData&,
                common::IMasterAgent&) {
  return Answer::Later;
}

// A sub-command number is looked up only under its own command.
TEST(FindRoute, MatchesTheWholePair) {
  const CommandRoute routes[] = {
      {AppConfig::CommandAgentCheck, AppConfig::SubCommandAgentCheckEnv, Forwards},
      {AppConfig::CommandAgentNowStat, AppConfig::SubCommandAgentNowStatFiles, Replies},
  };
  struct Case {
    common::CommandKey cmd;
    common::SubCommandKey sub;
    CommandHandler want;
  };
  // The numbers equal the constants in routes. 150/20 and 160/10 hit, while each command paired
  // with the other's sub-command, or an unknown command, gives no route.
  const Case cases[] = {
      {150, 20, Forwards}, {160, 10, Replies}, {160, 20, nullptr},
      {150, 10, nullptr},  {999, 20, nullptr},
  };
  for (const Case& c : cases) {
    // int{} makes the sub-command print as a number.
    SCOPED_TRACE(testing::Message() << c.cmd << "/" << int{c.sub});
    const CommandRoute* route = FindRoute(routes, c.cmd, c.sub);
    EXPECT_EQ(route ? route->handler : nullptr, c.want);
  }
}

}  // namespace
}  // namespace handler
