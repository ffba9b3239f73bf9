#include "agent/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "agent/exit_channel.h"
#include "agent/exit_watcher.h"
#include "agent/start_agent.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/unix_socket.h"

namespace agent {

namespace {

int FatalStop(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  return 2;
}

// Runs when StartAgent returns or fails, on the main thread.
void FinalCleanUp(const common::Status& status, const std::string& socketPath) {
  if (!status.ok()) common::ProcessLog(status.message());
  platform::RemoveSocketFile(socketPath);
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
  // Kept for the rest of the process: the watcher ends it.
  auto watcher = ExitWatcher::Start(exitChannel, socketPath);
  if (!watcher.ok()) {
    // A start-up fault like an unloadable configuration: the final clean-up
    // logs it and the process ends with status 0, as every end but a bad
    // build or command line does.
    FinalCleanUp(watcher.status(), socketPath);
    return 0;
  }
  static std::unique_ptr<ExitWatcher> exitWatcher = std::move(watcher).value();

  common::DebugMode = std::getenv("DBG_SERVER_ADDRESS") != nullptr;
  common::LogLevel = common::LogLevelError;
  if (const char* level = std::getenv("EKVAR_LOG_LEVEL"))
    common::LogLevel = common::GetLogLevel(level);
  if (argc > 3 && std::string_view(argv[3]) == "debug") common::DebugMode = true;

  common::Status status;
  try {
    status = StartAgent(configPath, socketPath, exitChannel, *exitWatcher);
  } catch (const std::exception& e) {
    status = common::Status::Error(e.what());
  } catch (...) {
    status = common::Status::Error("unknown failure");
  }
  FinalCleanUp(status, socketPath);
  return 0;
}

}  // namespace agent
