/*
 * Routes each data-server request to its handler by its (command, sub-command) pair through one
 * fixed constexpr table, and turns the handler's outcome into the reply to send.
 * ProcessAgentHandler looks up the pair with handler::FindRoute and runs the handler on an empty
 * result buffer with the master. Unless the handler answers Later, it wraps that buffer in a
 * response to the same request. DispatchTable hands out the same rows read-only.
 */
#include "net/dispatch.h"

#include <array>

#include "AppConfig/command_names.h"
#include "common/log.h"
#include "handler/active_detail.h"
#include "handler/agent_check.h"
#include "handler/agent_info.h"
#include "handler/config_commands.h"
#include "handler/file_status.h"
#include "handler/module_upload.h"
#include "handler/service_dump.h"

namespace net {
namespace {

using handler::CommandRoute;
using namespace AppConfig;  // the command constants

// Two handlers have a second overload for tests; the table takes the one of
// the dispatch signature.
constexpr handler::CommandHandler kServiceDump = &handler::AgentControlServiceDump;
// Naming the CommandHandler type selects the overload with the dispatch signature; the bare
// address of an overloaded function in a CommandRoute initializer would be ambiguous.
constexpr handler::CommandHandler kActiveServiceDetail = &handler::ActiveServiceDetail;

// The element type and count are deduced from the rows. Each row pairs a command constant and a
// sub-command constant with a pointer to the handler that serves them.
constexpr std::array kRoutes = {
    CommandRoute{CommandAgentControl, SubCommandAgentControlGc, &handler::AgentControlGc},
    CommandRoute{CommandAgentControl, SubCommandAgentControlServiceDump, kServiceDump},
    CommandRoute{CommandAgentControl, SubCommandAgentControlServiceDumpList,
                 &handler::AgentControlServiceDumpList},
    CommandRoute{CommandAgentControl, SubCommandAgentControlServiceDumpGet,
                 &handler::AgentControlServiceDumpGet},
    CommandRoute{CommandAgentControl, SubCommandAgentControlServiceDumpDelete,
                 &handler::AgentControlServiceDumpDelete},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigSetTargetGuidExtractionSetting,
                 &handler::AgentConfigSetTargetGuidExtractionSetting},
    CommandRoute{CommandAgentConfig,
                 SubCommandAgentConfigSetApplyPendingTargetGuidExtractionSetting,
                 &handler::AgentConfigSetApplyPendingTargetGuidExtractionSetting},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigSetTargetUserIdExtractionSetting,
                 &handler::AgentConfigSetTargetUserIdExtractionSetting},
    CommandRoute{CommandAgentConfig,
                 SubCommandAgentConfigSetApplyPendingTargetUserIdExtractionSetting,
                 &handler::AgentConfigSetApplyPendingTargetUserIdExtractionSetting},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigSetAdvancedConfig,
                 &handler::AgentConfigSetAdvancedConfig},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigGetAgentOwnConfig,
                 &handler::AgentConfigGetAgentOwnConfig},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigGetAppliedConfig,
                 &handler::AgentConfigGetAppliedConfig},
    CommandRoute{CommandAgentConfig, SubCommandAgentConfigSetPendingAdvancedAgentOptions,
                 &handler::AgentConfigSetPendingAdvancedAgentOptions},
    CommandRoute{CommandAgentModule, SubCommandAgentModuleUpload, &handler::AgentModuleUpload},
    CommandRoute{CommandAgentCheck, SubCommandAgentCheckJar, &handler::AgentCheckJar},
    CommandRoute{CommandAgentCheck, SubCommandAgentCheckEnv, &handler::AgentCheckEnv},
    CommandRoute{CommandAgentNowStat, SubCommandAgentNowStatFiles, &handler::AgentNowStatFiles},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetPendingUpgradeInfo,
                 &handler::GetPendingUpgradeInfo},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetLogList, &handler::AgentInfoGetLogList},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetLog, &handler::AgentInfoGetLog},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoSearchChildLoadedClassNodes,
                 &handler::AgentInfoSearchChildLoadedClassNodes},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoSearchClassFromDirectoryOrFile,
                 &handler::AgentInfoSearchClassFromDirectoryOrFile},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoIsPendingAdvancedAgentOptions,
                 &handler::AgentInfoIsPendingAdvancedAgentOptions},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetDiskUsageByFileSystem,
                 &handler::AgentInfoGetDiskUsageByFileSystem},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetConfigFileList,
                 &handler::AgentInfoGetConfigFileList},
    CommandRoute{CommandAgentInfo, SubCommandAgentInfoGetConfigFile,
                 &handler::AgentInfoGetConfigFile},
    CommandRoute{CommandActiveService, SubCommandActiveServiceDetail, kActiveServiceDetail},
    CommandRoute{CommandAgentTextControl, SubCommandAgentTextControlResetTextRecord,
                 &handler::AgentTextControlReset},
};
// Adding or removing a row without changing this count stops the build, so the count and the table
// must change together.
static_assert(kRoutes.size() == 28, "one row per pair the master answers");

}  // namespace

// The span refers to the static table, so it stays valid for the life of the program.
std::span<const handler::CommandRoute> DispatchTable() { return kRoutes; }

std::optional<ProtocolExtension::InputPacketData> ProcessAgentHandler(
    const ProtocolExtension::InputPacketData& p, common::IMasterAgent& master) {
  // The buffer starts empty, so an unhandled pair is answered with no body.
  common::ByteBuffer result;
  const CommandRoute* route = handler::FindRoute(kRoutes, p.CmdKey, p.SubKey);
  if (route == nullptr) {
    // The names serve only the log line; the answer itself does not depend on them.
    auto [cmd, sub] = AppConfig::GetCommandName(p.CmdKey, p.SubKey);
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "NOT IMPL Command: {}:{}", cmd,
                          sub);
    // An unknown pair is still answered, under its request, so the requester is not left waiting
    // on it.
    return p.CreateResponse(std::move(result));
  }
  // Later means the handler has left the answer to a slave or to the must-get-response queue.
  // Nothing is sent now, and whatever the handler wrote to result is discarded.
  if (route->handler(result, p, master) == handler::Answer::Later) return std::nullopt;
  return p.CreateResponse(std::move(result));
}

}  // namespace net
