#pragma once

// The command and sub-command numbers of the data-server protocol and the
// names that log lines show for them. Every request carries one pair; a
// sub-command number means something only under its command.
//
// CommandTable() is the one list of the pairs: the dispatcher's routes and
// the log lines both name commands through it. Stateless; any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/enums.h"

namespace AppConfig {

using common::CommandKey;
using common::SubCommandKey;

inline constexpr CommandKey CommandSession = 1;
inline constexpr SubCommandKey SubCommandSessionCreateAgentSession = 1;

inline constexpr CommandKey CommandAgentControl = 100;
inline constexpr SubCommandKey SubCommandAgentControlGc = 10;
inline constexpr SubCommandKey SubCommandAgentControlServiceDump = 60;
inline constexpr SubCommandKey SubCommandAgentControlServiceDumpList = 61;
inline constexpr SubCommandKey SubCommandAgentControlServiceDumpGet = 62;
inline constexpr SubCommandKey SubCommandAgentControlServiceDumpDelete = 63;

inline constexpr CommandKey CommandAgentConfig = 120;
inline constexpr SubCommandKey SubCommandAgentConfigSetTargetGuidExtractionSetting = 70;
inline constexpr SubCommandKey SubCommandAgentConfigSetApplyPendingTargetGuidExtractionSetting = 71;
inline constexpr SubCommandKey SubCommandAgentConfigSetTargetUserIdExtractionSetting = 80;
inline constexpr SubCommandKey SubCommandAgentConfigSetApplyPendingTargetUserIdExtractionSetting =
    81;
inline constexpr SubCommandKey SubCommandAgentConfigSetAdvancedConfig = 102;
inline constexpr SubCommandKey SubCommandAgentConfigGetAgentOwnConfig = 105;
inline constexpr SubCommandKey SubCommandAgentConfigGetAppliedConfig = 106;
inline constexpr SubCommandKey SubCommandAgentConfigSetPendingAdvancedAgentOptions = 107;

inline constexpr CommandKey CommandAgentModule = 140;
inline constexpr SubCommandKey SubCommandAgentModuleUpload = 30;

inline constexpr CommandKey CommandAgentCheck = 150;
inline constexpr SubCommandKey SubCommandAgentCheckJar = 10;
inline constexpr SubCommandKey SubCommandAgentCheckEnv = 20;

inline constexpr CommandKey CommandAgentNowStat = 160;
inline constexpr SubCommandKey SubCommandAgentNowStatFiles = 10;

inline constexpr CommandKey CommandAgentInfo = 170;
inline constexpr SubCommandKey SubCommandAgentInfoGetPendingUpgradeInfo = 21;
inline constexpr SubCommandKey SubCommandAgentInfoGetLogList = 22;
inline constexpr SubCommandKey SubCommandAgentInfoGetLog = 23;
inline constexpr SubCommandKey SubCommandAgentInfoSearchChildLoadedClassNodes = 26;
inline constexpr SubCommandKey SubCommandAgentInfoSearchClassFromDirectoryOrFile = 27;
inline constexpr SubCommandKey SubCommandAgentInfoIsPendingAdvancedAgentOptions = 30;
inline constexpr SubCommandKey SubCommandAgentInfoGetDiskUsageByFileSystem = 31;
inline constexpr SubCommandKey SubCommandAgentInfoGetConfigFileList = 32;
inline constexpr SubCommandKey SubCommandAgentInfoGetConfigFile = 33;

inline constexpr CommandKey CommandActiveService = 500;
inline constexpr SubCommandKey SubCommandActiveServiceDetail = 20;

inline constexpr CommandKey CommandAgentTextControl = 721;
inline constexpr SubCommandKey SubCommandAgentTextControlResetTextRecord = 1;

inline constexpr CommandKey CommandAgentDataPut = 722;
inline constexpr SubCommandKey SubCommandAgentDataPutRecord = 1;
inline constexpr SubCommandKey SubCommandAgentDataPutRawRecord = 2;

// One sub-command under its command. An empty name: log lines show the
// number.
struct SubCommandEntry {
  SubCommandKey key;
  std::string_view name;
};

// One command with its sub-commands. An empty name: log lines show the
// numbers of the command and of every sub-command under it.
struct CommandEntry {
  CommandKey key;
  std::string_view name;
  std::span<const SubCommandEntry> subCommands;
};

// Every command the protocol knows, in ascending number.
std::span<const CommandEntry> CommandTable();

// The display names of a pair: the command's name and the sub-command's name
// under it, each replaced by its decimal number where the table gives no
// name (a command without a name shows both numbers).
std::pair<std::string, std::string> GetCommandName(CommandKey cmdKey, SubCommandKey subKey);

}  // namespace AppConfig
