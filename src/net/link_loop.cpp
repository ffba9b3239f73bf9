/*
 * Runs the link thread. Each LinkLoop is one run: it builds a NetworkManager that shares the
 * process-wide ServerReaders, hands it to the master, and RunPass performs one pass of about a
 * second. RunNetworkManager starts runs one after another until a stop is requested, pausing for
 * the retry interval only after a run that faulted. NetworkLink owns the jthread and keeps each
 * run's manager under currentLock_. A Halt that comes before a run starts is applied to that run's
 * manager before its first pass.
 */
#include "net/link_loop.h"

#include <condition_variable>

#include "AppConfig/app_config.h"
#include "common/log.h"

namespace net {

namespace {

constexpr char kDiag[] = "Diag";
// A full pass sleeps off whatever time its work left. For example, 300 ms of work leaves a 700 ms
// sleep. Work longer than 1000 ms gives a wait that is zero or negative, which Sleep skips.
constexpr std::int64_t kPassLengthMs = 1000;

std::int64_t WholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The predicate is never true, so this returns only at the timeout or once stop is requested.
void RealSleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

LinkLoop::LinkLoop(common::IMasterAgent& master, std::string configPath, const LinkOptions& options,
                   LinkProcessState& process, std::stop_token stop)
    : master_(master),
      configPath_(std::move(configPath)),
      options_(options),
      process_(process),
      stop_(std::move(stop)),
      clock_(*options.manager.clock) {
  NetworkManager::Options managerOptions = options_.manager;
  // When the caller gives no readers, the first run creates the process-wide set, and every later
  // run reuses it, including one that follows a fault.
  if (!managerOptions.readers) {
    if (!process_.readers) {
      process_.readers = std::make_shared<ServerReaders>(managerOptions.maxServerReaders);
    }
    managerOptions.readers = process_.readers;
  }
  manager_ = std::make_shared<NetworkManager>(master_, configPath_, managerOptions);
  if (options_.requestHandler) manager_->SetRequestHandler(options_.requestHandler);
  master_.SetProxy(manager_);
  if (options_.resetCollectors) options_.resetCollectors();
}

LinkLoop::~LinkLoop() { manager_->Shutdown(); }

void LinkLoop::Sleep(std::int64_t ms) {
  if (ms <= 0) return;
  if (options_.sleep) {
    options_.sleep(stop_, std::chrono::milliseconds(ms));
  } else {
    RealSleep(stop_, std::chrono::milliseconds(ms));
  }
}

PassEnd LinkLoop::RunPass() {
  const auto start = clock_.MonotonicNow();
  const auto wall_start = clock_.WallNow();
  // Timers are expired at the start of the pass, before any dial or sleep can make them late.
  options_.manager.waitTable->Expire(start);

  NetworkManager& m = *manager_;
  if (!m.IsConnected()) {
    // A pass that connects returns without sleeping, so the next pass starts at once. Its retry
    // interval is reset for the next failure.
    if (m.connect().ok()) {
      m.StartServerReader();
      process_.retryConnectionTimeInterval.store(DefaultRetryConnectionTimeInterval);
      return PassEnd::Connected;
    }
    Sleep(process_.retryConnectionTimeInterval.load());
    return PassEnd::ConnectFailed;
  }

  if (m.IsSessionEstablished()) {
    if (options_.statisticsPass) options_.statisticsPass(m);
    if (!m.IsEchoValid()) {
      m.Close();
      return PassEnd::EchoLapsed;
    }
  }

  if (process_.midnight.DayChanged(wall_start)) AppConfig::OnDayChanged();

  // Only passes that reach this point are counted. Starting at 0, the counter hits 5 on the sixth
  // such pass, so the first keep-alive goes then. After that it goes every fifth counted pass (the
  // 11th, the 16th, and so on).
  if (counter_ >= 5) {
    m.SendKeepAlive();
    counter_ = 0;
  }
  ++counter_;

  // A connection still in FaceChecked after CheckSocketDuration ms never got its session opened.
  if (m.networkState() == ManagerNetworkStateFaceChecked &&
      WholeMs(start - m.lastStateChanged()) > CheckSocketDuration) {
    common::WriteAgentLog(kDiag, "FaceChecked expired");
    m.Close();
    Sleep(process_.retryConnectionTimeInterval.load());
    return PassEnd::FaceCheckExpired;
  }

  common::StatusOr<AppConfig::RefreshResult> refreshed =
      AppConfig::RefreshConfiguration(configPath_);
  // A failed refresh is ignored here; only a changed file triggers the reload.
  if (refreshed.ok() && refreshed->changed) {
    common::WriteAgentLog(kDiag, "conf file changed");
    master_.SendCommandToSlave(false, "reload_config", "", std::nullopt);
    master_.ResetText();
    if (refreshed->needToReconnect) {
      m.Close();
      Sleep(process_.retryConnectionTimeInterval.load());
      return PassEnd::Reconnect;
    }
  }

  Sleep(kPassLengthMs - WholeMs(clock_.MonotonicNow() - start));
  m.CheckMustGetResponse();
  return PassEnd::Full;
}

void RunNetworkManager(common::IMasterAgent& master, const std::string& configPath,
                       std::stop_token stop, const LinkOptions& options, LinkProcessState& process,
                       const std::function<void(std::shared_ptr<NetworkManager>)>& onRun) {
  while (!stop.stop_requested()) {
    // This stays true when LogRecovery caught a fault, because the inner loop ends normally only
    // on a stop.
    bool faulted = true;
    common::LogRecovery("RunNetworkManager", [&] {
      LinkLoop loop(master, configPath, options, process, stop);
      if (onRun) onRun(loop.manager());
      while (!stop.stop_requested()) loop.RunPass();
      faulted = false;
    });
    if (faulted && !stop.stop_requested()) {
      const auto pause = std::chrono::milliseconds(process.retryConnectionTimeInterval.load());
      if (options.sleep) {
        options.sleep(stop, pause);
      } else {
        RealSleep(stop, pause);
      }
    }
  }
}

NetworkLink::NetworkLink(common::IMasterAgent& master, std::string configPath, LinkOptions options)
    : master_(master), configPath_(std::move(configPath)), options_(std::move(options)) {}

void NetworkLink::Start() {
  // Start does nothing while a thread is already running.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    common::LogRecovery("RunNetworkManager", [&] {
      RunNetworkManager(master_, configPath_, stop, options_, process_,
                        [this](std::shared_ptr<NetworkManager> m) {
                          bool halted = false;
                          {
                            // Setting current_ and reading halted_ under the same lock means a
                            // concurrent Halt either finds this manager or is seen here.
                            std::scoped_lock lock(currentLock_);
                            current_ = m;
                            halted = halted_;
                          }
                          // Before this run's first pass: it never dials.
                          if (halted) m->Halt();
                        });
    });
  });
}

void NetworkLink::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Wake a pass that waits on the network.
  if (auto m = Current()) m->Dispose();
  thread_.join();
}

void NetworkLink::Halt() {
  std::shared_ptr<NetworkManager> current;
  {
    std::scoped_lock lock(currentLock_);
    halted_ = true;
    current = current_;
  }
  // The manager is halted outside the lock, because Halt may wait on the manager's own locks.
  if (current) current->Halt();
}

std::shared_ptr<NetworkManager> NetworkLink::Current() const {
  std::scoped_lock lock(currentLock_);
  return current_;
}

}  // namespace net
