#include "agent/exit_watcher.h"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "AppConfig/log_file.h"
#include "common/log.h"
#include "platform/unix_socket.h"

namespace agent {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Both watcher threads end the process through here; the first one wins and
// the other stays blocked until the process is gone.
[[noreturn]] void EndProcess(const char* reason, const std::string& socketPath) {
  static std::mutex ending;
  ending.lock();
  common::ProcessLog(reason);
  platform::RemoveSocketFile(socketPath);
  AppConfig::CloseLogStream();
  ::_exit(0);
}

}  // namespace

void RouteTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void StartExitWatcher(ExitChannel& exitChannel, std::string socketPath) {
  common::ProcessLog("waiting SIGTERM...");
  std::thread([socketPath] {
    common::LogRecovery("signal watcher", [&] {
      sigset_t set = TerminationSignals();
      int signo = 0;
      while (sigwait(&set, &signo) != 0) {
      }
      EndProcess("got SIGTERM", socketPath);
    });
  }).detach();
  std::thread([&exitChannel, socketPath] {
    common::LogRecovery("exit watcher", [&] {
      for (;;) {
        auto count = exitChannel.Receive();
        if (!count.ok()) return;
        if (!common::DebugMode && *count == 0) EndProcess("No python process running.", socketPath);
      }
    });
    // Nobody takes the counts any more: the master must not wait for them.
    exitChannel.Close();
  }).detach();
}

}  // namespace agent
