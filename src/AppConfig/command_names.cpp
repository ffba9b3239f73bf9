/*
 * Holds the fixed table of protocol command and sub-command numbers with the names that log lines
 * show, and turns a pair of numbers into display names. Each command entry holds a span over its
 * own array of sub-commands. CommandTable hands out the command array, and GetCommandName walks
 * it, falling back to decimal numbers wherever a name is empty or a number is unknown.
 * Compile-time checks fix the counts at 10 commands and 31 sub-commands.
 */
#include "AppConfig/command_names.h"

#include <fmt/format.h>

namespace AppConfig {

namespace {

constexpr SubCommandEntry kSession[] = {
    {SubCommandSessionCreateAgentSession, "CreateAgentSession"},
};

// The data server knows these by number only.
constexpr SubCommandEntry kAgentControl[] = {
    {SubCommandAgentControlGc, ""},
    {SubCommandAgentControlServiceDump, ""},
    {SubCommandAgentControlServiceDumpList, ""},
    {SubCommandAgentControlServiceDumpGet, ""},
    {SubCommandAgentControlServiceDumpDelete, ""},
};

constexpr SubCommandEntry kAgentConfig[] = {
    {SubCommandAgentConfigSetTargetGuidExtractionSetting, "SetTargetGuidExtractionSetting"},
    {SubCommandAgentConfigSetApplyPendingTargetGuidExtractionSetting,
     "SetApplyPendingTargetGuidExtractionSetting"},
    // Shown without "Id", unlike its pending counterpart.
    {SubCommandAgentConfigSetTargetUserIdExtractionSetting, "SetTargetUserExtractionSetting"},
    {SubCommandAgentConfigSetApplyPendingTargetUserIdExtractionSetting,
     "SetApplyPendingTargetUserIdExtractionSetting"},
    {SubCommandAgentConfigSetAdvancedConfig, "SetAdvancedConfig"},
    {SubCommandAgentConfigGetAgentOwnConfig, "GetAgentOwnConfig"},
    {SubCommandAgentConfigGetAppliedConfig, ""},
    {SubCommandAgentConfigSetPendingAdvancedAgentOptions, "SetPendingAdvancedAgentOptions"},
};

constexpr SubCommandEntry kAgentModule[] = {
    {SubCommandAgentModuleUpload, "Upload"},
};

constexpr SubCommandEntry kAgentCheck[] = {
    {SubCommandAgentCheckJar, ""},
    {SubCommandAgentCheckEnv, "Env"},
};

constexpr SubCommandEntry kAgentNowStat[] = {
    {SubCommandAgentNowStatFiles, "Files"},
};

constexpr SubCommandEntry kAgentInfo[] = {
    {SubCommandAgentInfoGetPendingUpgradeInfo, "GetPendingUpgradeInfo"},
    {SubCommandAgentInfoGetLogList, "GetLogList"},
    {SubCommandAgentInfoGetLog, "GetLog"},
    {SubCommandAgentInfoSearchChildLoadedClassNodes, ""},
    {SubCommandAgentInfoSearchClassFromDirectoryOrFile, "SearchClassFromDirectoryOrFile"},
    {SubCommandAgentInfoIsPendingAdvancedAgentOptions, "IsPendingAdvancedAgentOptions"},
    {SubCommandAgentInfoGetDiskUsageByFileSystem, "GetDiskUsageByFileSystem"},
    {SubCommandAgentInfoGetConfigFileList, ""},
    {SubCommandAgentInfoGetConfigFile, ""},
};

constexpr SubCommandEntry kActiveService[] = {
    {SubCommandActiveServiceDetail, "Detail"},
};

constexpr SubCommandEntry kAgentTextControl[] = {
    {SubCommandAgentTextControlResetTextRecord, "ResetTextRecord"},
};

constexpr SubCommandEntry kAgentDataPut[] = {
    {SubCommandAgentDataPutRecord, "Record"},
    {SubCommandAgentDataPutRawRecord, "RawRecord"},
};

// Kept in ascending command number, as CommandTable's callers expect; each sub-command array binds
// to the entry's span by its array size.
constexpr CommandEntry kCommands[] = {
    {CommandSession, "CommandSession", kSession},
    {CommandAgentControl, "", kAgentControl},
    {CommandAgentConfig, "CommandAgentConfig", kAgentConfig},
    {CommandAgentModule, "CommandAgentModule", kAgentModule},
    {CommandAgentCheck, "CommandAgentCheck", kAgentCheck},
    {CommandAgentNowStat, "CommandAgentNowStat", kAgentNowStat},
    {CommandAgentInfo, "CommandAgentInfo", kAgentInfo},
    {CommandActiveService, "CommandActiveService", kActiveService},
    {CommandAgentTextControl, "CommandAgentTextControl", kAgentTextControl},
    {CommandAgentDataPut, "CommandAgentDataPut", kAgentDataPut},
};

// Evaluated at compile time over every span, so the static_assert below stops the build when a
// sub-command is added or removed without changing the count (1+5+8+1+2+1+9+1+1+2 = 31).
constexpr std::size_t CountSubCommands() {
  std::size_t n = 0;
  for (const CommandEntry& c : kCommands) n += c.subCommands.size();
  return n;
}
static_assert(std::size(kCommands) == 10);
static_assert(CountSubCommands() == 31);

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommands; }

// Starts from both numbers in decimal and replaces each one where the table has a name. For
// example, (170, 32) gives "CommandAgentInfo" and "32", because that sub-command's name is empty;
// (100, 10) gives "100" and "10"; an unknown command keeps both numbers.
std::pair<std::string, std::string> GetCommandName(CommandKey cmdKey, SubCommandKey subKey) {
  std::pair<std::string, std::string> names{fmt::format("{}", cmdKey), fmt::format("{}", subKey)};
  for (const CommandEntry& command : kCommands) {
    if (command.key != cmdKey) continue;
    // An unnamed command leaves the sub-command as a number as well, whatever its entry says.
    if (command.name.empty()) break;
    names.first = command.name;
    for (const SubCommandEntry& sub : command.subCommands) {
      // Sub-command keys are distinct within each array, so at most one entry matches and the loop
      // needs no break.
      if (sub.key == subKey && !sub.name.empty()) names.second = sub.name;
    }
    // Command keys are distinct, so the first match is the only one.
    break;
  }
  return names;
}

}  // namespace AppConfig
