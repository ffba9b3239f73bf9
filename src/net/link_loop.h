#pragma once

// The link thread: builds a NetworkManager, hands it to the master and runs
// the link loop pass by pass for the life of the process. One pass lasts
// about a second: it connects when there is no connection, runs the
// statistics pass while the session stands, watches the server's keep-alive
// and the time the session takes to open, sends the system's keep-alive
// every fifth counted pass, cleans and reopens the agent log at local
// midnight, reloads the configuration when the file changed, fires the
// response-wait timers and expires the must-get-response queue (which the
// manager's answer timer also does near each deadline, so that a pass that
// sleeps or dials does not make them late). Nothing it waits for depends on
// a server command's handler: a new connection's reader starts at once, and
// a run that faulted is followed by a new one without waiting for the
// readers of the old, which share the link's ServerReaders with it.
//
// NetworkLink owns the thread (start, stop, join), so a test can run a link
// in-process. Time comes from the clock and the sleep function of
// LinkOptions; a test that gives a sleep that moves a fake clock runs passes
// without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "AppConfig/log_file.h"
#include "common/interfaces.h"
#include "net/network_manager.h"

namespace net {

struct LinkOptions {
  NetworkManager::Options manager;
  // Pauses the link thread; returns early once a stop is requested. None:
  // a real sleep.
  std::function<void(std::stop_token, std::chrono::milliseconds)> sleep;
  // Run once per pass while the session stands (the statistics pass).
  std::function<void(common::IEkvarCommunicator&)> statisticsPass;
  // Run each time a link run starts (resets the collectors' carried state).
  std::function<void()> resetCollectors;
  // Handles server requests; none: they are logged and dropped.
  NetworkManager::RequestHandler requestHandler;
};

// Values of the link that outlive a restart of its run.
struct LinkProcessState {
  std::atomic<std::int64_t> retryConnectionTimeInterval{DefaultRetryConnectionTimeInterval};
  AppConfig::MidnightCheck midnight;  // link thread only
  // The server readers of every run, made by the first run (link thread)
  // with its options' bound and joined when this state goes.
  std::shared_ptr<ServerReaders> readers;
};

// How a pass ended.
enum class PassEnd {
  Connected,         // connected; the next pass follows at once
  ConnectFailed,     // paused for the retry interval
  EchoLapsed,        // the server's keep-alive lapsed; dropped, no pause
  FaceCheckExpired,  // the session did not open in time; dropped and paused
  Reconnect,         // a configuration change asked for a new connection
  Full,              // a whole pass
};

// One run of the link: its manager and its keep-alive pass counter.
class LinkLoop {
 public:
  // Creates the manager, hands it to the master and resets the collectors.
  LinkLoop(common::IMasterAgent& master, std::string configPath, const LinkOptions& options,
           LinkProcessState& process, std::stop_token stop);
  // Disposes the run's connection and stops the manager's threads; its
  // server readers are left to the link's ServerReaders.
  ~LinkLoop();
  LinkLoop(const LinkLoop&) = delete;
  LinkLoop& operator=(const LinkLoop&) = delete;

  PassEnd RunPass();

  const std::shared_ptr<NetworkManager>& manager() const { return manager_; }
  std::int64_t keepAliveCounter() const { return counter_; }

 private:
  void Sleep(std::int64_t ms);

  common::IMasterAgent& master_;
  const std::string configPath_;
  const LinkOptions& options_;
  LinkProcessState& process_;
  std::stop_token stop_;
  const platform::Clock& clock_;
  std::shared_ptr<NetworkManager> manager_;
  std::int64_t counter_ = 0;
};

// Body of the link thread: runs passes until a stop is requested. A fault in
// a run is logged by the guard ("(recover) RunNetworkManager Failed: %v\n"),
// followed by the retry pause and a new run with a new manager. `onRun` is
// told each run's manager.
void RunNetworkManager(common::IMasterAgent& master, const std::string& configPath,
                       std::stop_token stop, const LinkOptions& options, LinkProcessState& process,
                       const std::function<void(std::shared_ptr<NetworkManager>)>& onRun = {});

// Owns the link thread.
class NetworkLink {
 public:
  NetworkLink(common::IMasterAgent& master, std::string configPath, LinkOptions options = {});
  ~NetworkLink() { Stop(); }
  NetworkLink(const NetworkLink&) = delete;
  NetworkLink& operator=(const NetworkLink&) = delete;

  void Start();
  // Stops and joins the thread; the current manager is shut down.
  void Stop();
  // Cuts the data-server connection and keeps every run of the link, this
  // one and any that follows a fault, from connecting again, without waiting
  // for the link thread (which may be dialing). The process's way out; any
  // thread.
  void Halt();
  // The manager of the current run; null before the first run.
  std::shared_ptr<NetworkManager> Current() const;

 private:
  common::IMasterAgent& master_;
  const std::string configPath_;
  const LinkOptions options_;
  LinkProcessState process_;
  mutable std::mutex currentLock_;
  std::shared_ptr<NetworkManager> current_;  // under currentLock_
  bool halted_ = false;                      // under currentLock_
  std::jthread thread_;
};

}  // namespace net
