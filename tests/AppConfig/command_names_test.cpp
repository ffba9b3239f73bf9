/*
 * Checks how GetCommandName turns a command number and a sub-command number into a pair of
 * printable names, and that CommandTable, the table behind it, has no repeated keys. A command
 * missing from the table yields both numbers as text, even when the sub-command number is listed
 * under another command. A known command with an unlisted sub-command keeps its name and shows the
 * sub-command as a number.
 */
#include "AppConfig/command_names.h"

#include <gtest/gtest.h>

#include <set>

namespace AppConfig {
namespace {

TEST(GetCommandName, NamesAndNumberFallbacks) {
  struct Case {
    CommandKey cmd;
    SubCommandKey sub;
    std::string_view command;
    std::string_view subCommand;
  };
  const Case cases[] = {
      {1, 1, "CommandSession", "CreateAgentSession"},
      {1, 2, "CommandSession", "2"},
      // Command 100 has no name: both numbers, even for a listed sub-command.
      {100, 60, "100", "60"},
      {100, 10, "100", "10"},
      {120, 70, "CommandAgentConfig", "SetTargetGuidExtractionSetting"},
      {120, 71, "CommandAgentConfig", "SetApplyPendingTargetGuidExtractionSetting"},
      {120, 80, "CommandAgentConfig", "SetTargetUserExtractionSetting"},
      {120, 81, "CommandAgentConfig", "SetApplyPendingTargetUserIdExtractionSetting"},
      {120, 102, "CommandAgentConfig", "SetAdvancedConfig"},
      {120, 105, "CommandAgentConfig", "GetAgentOwnConfig"},
      {120, 106, "CommandAgentConfig", "106"},
      {120, 107, "CommandAgentConfig", "SetPendingAdvancedAgentOptions"},
      {140, 30, "CommandAgentModule", "Upload"},
      {150, 10, "CommandAgentCheck", "10"},
      {150, 20, "CommandAgentCheck", "Env"},
      {160, 10, "CommandAgentNowStat", "Files"},
      // A number that names a sub-command only under another command.
      {160, 20, "CommandAgentNowStat", "20"},
      {170, 21, "CommandAgentInfo", "GetPendingUpgradeInfo"},
      {170, 22, "CommandAgentInfo", "GetLogList"},
      {170, 23, "CommandAgentInfo", "GetLog"},
      {170, 26, "CommandAgentInfo", "26"},
      {170, 27, "CommandAgentInfo", "SearchClassFromDirectoryOrFile"},
      {170, 30, "CommandAgentInfo", "IsPendingAdvancedAgentOptions"},
      {170, 31, "CommandAgentInfo", "GetDiskUsageByFileSystem"},
      {170, 32, "CommandAgentInfo", "32"},
      {170, 33, "CommandAgentInfo", "33"},
      {500, 20, "CommandActiveService", "Detail"},
      {721, 1, "CommandAgentTextControl", "ResetTextRecord"},
      {722, 1, "CommandAgentDataPut", "Record"},
      {722, 2, "CommandAgentDataPut", "RawRecord"},
      {999, 1, "999", "1"},
      {-3, 7, "-3", "7"},
      {-32768, 255, "-32768", "255"},
      {32767, 0, "32767", "0"},
  };
  for (const Case& c : cases) {
    // Converted to int so that the trace shows the sub-command as a number.
    SCOPED_TRACE(testing::Message() << c.cmd << "/" << int{c.sub});
    auto [command, subCommand] = GetCommandName(c.cmd, c.sub);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(subCommand, c.subCommand);
  }
}

TEST(CommandTable, TenCommandsThirtyOneSubCommandsNoDuplicates) {
  std::set<CommandKey> commands;
  std::size_t subs = 0;
  for (const CommandEntry& c : CommandTable()) {
    // Command keys must be unique across the whole table.
    EXPECT_TRUE(commands.insert(c.key).second) << c.key;
    // A fresh set for each command: sub-command keys only have to be unique within one command, so
    // 10 and 20 may reappear under other commands.
    std::set<SubCommandKey> seen;
    for (const SubCommandEntry& s : c.subCommands) {
      EXPECT_TRUE(seen.insert(s.key).second) << c.key << "/" << int{s.key};
      ++subs;
    }
  }
  // The totals pin the table's size, so adding or removing an entry means updating these counts.
  EXPECT_EQ(commands.size(), 10u);
  EXPECT_EQ(subs, 31u);
}

}  // namespace
}  // namespace AppConfig
