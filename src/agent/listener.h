#pragma once

// The Unix-socket listener: binds the master's socket path, accepts slaves
// and starts one connection thread for each, which it owns. The accept loop
// runs on the thread that calls AcceptLoop (the main thread in the process)
// until Stop; the connection threads run until their slaves leave or until
// StopConnections, which the process runs on its way out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "platform/unique_fd.h"

namespace agent {

class Master;

// How long the accept loop rests after a failure that passes by itself
// (descriptors or memory exhausted) before it accepts again. Connections
// wait in the socket's backlog meanwhile.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

class Listener {
 public:
  explicit Listener(Master& master) : master_(master) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { StopConnections(); }

  // Replaces a stale socket file, listens and makes the file rw-rw----.
  // Fails with "failed to open unix socket: <cause>".
  common::Status Listen();

  // Accepts slaves until Stop (or until the listening socket itself fails),
  // then removes the socket file. Failures that pass by themselves (no
  // descriptor, no memory) are logged and waited out: the loop goes on.
  void AcceptLoop();

  // Ends the accept loop; any thread.
  void Stop();

  // Shuts every slave connection down and waits for its thread to end. A
  // slave accepted afterwards gets no thread: its connection is closed at
  // once. Any thread; a second call returns once the first has joined
  // everything.
  void StopConnections();

 private:
  // Takes one accepted connection in: a slave in the master's list and a
  // thread of its own.
  void Admit(platform::UniqueFd conn, const std::string& peer);

  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
  };
  // Joins the threads of connections that have ended.
  void ReapConnections();

  Master& master_;
  std::mutex stopLock_;  // held for the whole of StopConnections; before connectionsLock_
  std::mutex connectionsLock_;
  std::vector<Connection> connections_;  // under connectionsLock_
  bool connectionsStopped_ = false;      // under connectionsLock_
  std::mutex lock_;                      // guards the descriptor's closing against Stop
  platform::UniqueFd socket_;
  std::atomic<bool> stopping_{false};
  std::mutex restLock_;
  std::condition_variable stopped_;  // wakes a resting loop on Stop
};

}  // namespace agent
