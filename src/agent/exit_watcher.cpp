#include "agent/exit_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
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
      wake_(std::move(wake)) {
  // Started under stopLock_: a thread that ends the process at once finds the
  // other one's handle complete.
  std::scoped_lock lock(stopLock_);
  signalThread_ = std::jthread([this](std::stop_token stop) { WatchSignals(stop); });
  countThread_ = std::jthread([this](std::stop_token stop) { WatchCounts(stop); });
}

ExitWatcher::~ExitWatcher() { Stop(); }

void ExitWatcher::Stop() {
  State watching = kWatching;
  if (!state_.compare_exchange_strong(watching, kStopped)) {
    // A watcher thread that is ending the process may be joining the other
    // one; this thread waits for the end rather than join either.
    if (watching == kEnding) {
      for (;;) ::pause();
    }
    return;
  }
  signalThread_.request_stop();
  countThread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  exitChannel_.Close();
  signalThread_.join();
  countThread_.join();
}

common::Status ExitWatcher::WhileWatching(const std::function<common::Status()>& create) {
  std::scoped_lock lock(stopLock_);
  if (state_.load() != kWatching) return common::Status::Error("the process is ending");
  return create();
}

void ExitWatcher::SetStopOnExit(std::function<void()> stop) {
  std::scoped_lock lock(stopLock_);
  stopOnExit_ = std::move(stop);
}

void ExitWatcher::EndProcess(const char* reason) {
  State watching = kWatching;
  if (!state_.compare_exchange_strong(watching, kEnding)) return;
  common::ProcessLog(reason);
  // A slave leaving hands its count over under slaveLock; from here on nobody
  // takes it, and the stop below may be joining that very slave's thread.
  exitChannel_.Close();
  std::function<void()> stop;
  std::jthread* other;
  {
    // A socket file being made (WhileWatching) is there once the lock is
    // had, and none is made after.
    std::scoped_lock lock(stopLock_);
    platform::RemoveSocketFile(socketPath_);
    stop = stopOnExit_;
    other = std::this_thread::get_id() == signalThread_.get_id() ? &countThread_ : &signalThread_;
  }
  // A fault here must not keep the process from ending.
  common::LogRecovery("exit watcher stop", [&] {
    if (stop) stop();
    // The other watcher thread ends on the wake-up or on the closed channel.
    // Joined, it is not left behind ended but never joined.
    other->request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    other->join();
  });
  AppConfig::CloseLogStream();
  ::_exit(0);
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
        EndProcess("got SIGTERM");
      }
    }
  });
}

void ExitWatcher::WatchCounts(std::stop_token stop) {
  common::LogRecovery("exit watcher", [&] {
    while (!stop.stop_requested()) {
      auto count = exitChannel_.Receive();
      if (!count.ok()) return;
      if (!common::DebugMode && *count == 0) EndProcess("No python process running.");
    }
  });
  // Nobody takes the counts any more: the master must not wait for them.
  exitChannel_.Close();
}

}  // namespace agent
