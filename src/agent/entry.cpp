#include "agent/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "agent/exit_channel.h"
#include "agent/exit_watcher.h"
#include "agent/start_agent.h"
#include "common/log.h"
#include "common/settings.h"

namespace agent {

namespace {

int FatalStop(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

// Runs when StartAgent returns or fails, on the main thread.
void FinalCleanUp(const std::optional<std::string>& failure, const std::string& socketPath) {
  if (failure) common::ProcessLog(*failure);
  RemoveSocketFile(socketPath);
  common::ProcessLog("agent stop");
}

}  // namespace

int RunMain(int argc, const char* const* argv, std::string_view version) {
  if (version == "x.x.x.x") return FatalStop("PRODUCT_VERSION is not set!");
  common::SetProxyVersion(std::string(version));
  if (argc < 3) return FatalStop("-1");

  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "start agent > pid: {}, ppid: {}",
                        ::getpid(), ::getppid());

  // Lives as long as the process: the watcher and the master keep using it
  // after this function has gone on.
  static ExitChannel& exitChannel = *new ExitChannel;
  const std::string configPath = argv[1];
  const std::string socketPath = argv[2];

  ::setenv("PYTHONPATH", "", 1);
  RouteTerminationSignals();
  StartExitWatcher(exitChannel, socketPath);

  common::DebugMode = std::getenv("DBG_SERVER_ADDRESS") != nullptr;
  common::LogLevel = common::LogLevelError;
  if (const char* level = std::getenv("EKVAR_LOG_LEVEL"))
    common::LogLevel = common::GetLogLevel(level);
  if (argc > 3 && std::string_view(argv[3]) == "debug") common::DebugMode = true;

  std::optional<std::string> failure;
  try {
    failure = StartAgent(configPath, socketPath, exitChannel);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  FinalCleanUp(failure, socketPath);
  return 0;
}

}  // namespace agent
