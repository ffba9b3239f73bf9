#include "agent/listener.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>

#include "agent/master.h"
#include "agent/slave.h"
#include "common/log.h"
#include "platform/unix_socket.h"

namespace agent {

common::Status Listener::Listen() {
  const std::string& path = master_.domainSocketFilePath();
  // A socket file left by an earlier run would make binding fail; a file of
  // another kind is not ours to remove.
  platform::RemoveSocketFile(path);
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "startUnixSocket: {}", path);
  common::StatusOr<platform::UniqueFd> fd = platform::ListenUnix(path);
  if (!fd.ok()) return fd.status().Prefixed("failed to open unix socket");
  // The application's workers run as our user or in our group; nobody else
  // may connect. chmod is not subject to the file-creation mask.
  ::chmod(path.c_str(), 0660);
  std::scoped_lock lock(lock_);
  socket_ = std::move(fd).value();
  return common::Status::Ok();
}

void Listener::Stop() {
  {
    std::scoped_lock rest(restLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  std::scoped_lock lock(lock_);
  if (socket_) platform::StopListening(socket_.get());
}

void Listener::ReapConnections() {
  std::vector<Connection> ended;
  {
    std::scoped_lock lock(connectionsLock_);
    auto first = std::partition(connections_.begin(), connections_.end(),
                                [](const Connection& c) { return !c.done->load(); });
    std::move(first, connections_.end(), std::back_inserter(ended));
    connections_.erase(first, connections_.end());
  }
  // Each has finished its work; joining only collects it.
}

void Listener::StopConnections() {
  // The process may end from two threads at once (the exit watcher and the
  // accept loop's end); the one that comes second must not end the process
  // while the first still joins.
  std::scoped_lock stopping(stopLock_);
  std::vector<Connection> all;
  {
    std::scoped_lock lock(connectionsLock_);
    connectionsStopped_ = true;
    all.swap(connections_);
  }
  for (auto& connection : all) connection.thread.request_stop();
  for (auto& connection : all) {
    // The master (and this listener) may go with the last slave, on that
    // slave's own thread: that thread cannot wait for itself.
    if (connection.thread.get_id() == std::this_thread::get_id()) connection.thread.detach();
  }
  // The rest are joined as `all` goes.
}

void Listener::Admit(platform::UniqueFd conn, const std::string& peer) {
  std::shared_ptr<Slave> slave;
  bool started = false;
  // A fault while taking one connection in (no memory, no thread) ends that
  // connection as a disconnect would; the loop goes on.
  common::LogRecovery("startUnixSocket", [&] {
    slave = NewSlave(master_.shared_from_this(), std::move(conn), master_.slaveSendTimeout());
    master_.addSlave(slave);
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "startUnixSocket: Accepted={}, changed={}", peer,
                          master_.GetSlaveListVersion());
    ReapConnections();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Started under the lock: a thread started after StopConnections took
    // the list would have no owner to join it.
    std::scoped_lock lock(connectionsLock_);
    if (connectionsStopped_) return;
    std::jthread thread([slave, done](std::stop_token stop) mutable {
      common::LogRecovery("Slave.handle", [&] {
        slave->handle(stop);
        slave.reset();
      });
      *done = true;
    });
    connections_.push_back(Connection{std::move(thread), std::move(done)});
    started = true;
  });
  if (slave && !started) master_.RemoveSlave(*slave);
}

void Listener::AcceptLoop() {
  int listenFd;
  {
    std::scoped_lock lock(lock_);
    listenFd = socket_.get();
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "startUnixSocket: listening...");
  common::LogRecovery("startUnixSocket", [&] {
    for (;;) {
      common::StatusOr<platform::AcceptedPeer> conn = platform::AcceptUnix(listenFd);
      const int err = errno;
      if (conn.ok()) {
        Admit(std::move(conn->fd), conn->path);
        continue;
      }
      const std::string& error = conn.message();
      if (stopping_) break;
      if (!platform::IsTransientAcceptError(err)) {
        common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "startUnixSocket: {}", error);
        break;
      }
      // One burst of connections must not take monitoring away from every
      // worker: the refusal is logged (a repeat only counted) and the loop
      // accepts again after a rest.
      common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                            "startUnixSocket: {}; accepting again shortly", error);
      std::unique_lock rest(restLock_);
      stopped_.wait_for(rest, kAcceptRetryDelay, [this] { return stopping_.load(); });
    }
  });
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "startUnixSocket: stopped");
  {
    std::scoped_lock lock(lock_);
    socket_.reset();
  }
  platform::RemoveSocketFile(master_.domainSocketFilePath());
}

}  // namespace agent
