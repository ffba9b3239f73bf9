#include "agent/exit_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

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

common::StatusOr<std::unique_ptr<ExitWatcher>> ExitWatcher::Start(ExitChannel& exitChannel,
                                                                  std::string socketPath) {
  // The signals stay blocked (RouteTerminationSignals), so they wait for the
  // descriptor to be read instead of being delivered.
  sigset_t set = TerminationSignals();
  platform::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return common::Status::Errorf("signalfd: {}", std::strerror(errno));
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return common::Status::Errorf("eventfd: {}", std::strerror(errno));
  common::ProcessLog("waiting SIGTERM...");
  return std::unique_ptr<ExitWatcher>(
      new ExitWatcher(exitChannel, std::move(socketPath), std::move(signals), std::move(wake)));
}

ExitWatcher::ExitWatcher(ExitChannel& exitChannel, std::string socketPath,
                         platform::UniqueFd signals, platform::UniqueFd wake)
    : exitChannel_(exitChannel),
      socketPath_(std::move(socketPath)),
      signals_(std::move(signals)),
      wake_(std::move(wake)),
      signalThread_([this](std::stop_token stop) { WatchSignals(stop); }),
      countThread_([this](std::stop_token stop) { WatchCounts(stop); }) {}

ExitWatcher::~ExitWatcher() {
  signalThread_.request_stop();
  countThread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  exitChannel_.Close();
  // The jthreads join as they are destroyed, before the descriptors close.
}

void ExitWatcher::WatchSignals(std::stop_token stop) {
  common::LogRecovery("signal watcher", [&] {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        EndProcess("got SIGTERM", socketPath_);
      }
    }
  });
}

void ExitWatcher::WatchCounts(std::stop_token stop) {
  common::LogRecovery("exit watcher", [&] {
    while (!stop.stop_requested()) {
      auto count = exitChannel_.Receive();
      if (!count.ok()) return;
      if (!common::DebugMode && *count == 0) EndProcess("No python process running.", socketPath_);
    }
  });
  // Nobody takes the counts any more: the master must not wait for them.
  exitChannel_.Close();
}

}  // namespace agent
