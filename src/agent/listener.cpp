#include "agent/listener.h"

#include <sys/stat.h>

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
  std::string error;
  platform::UniqueFd fd = platform::ListenUnix(path, error);
  if (!fd) return common::Status::Error("failed to open unix socket: " + error);
  // The application's workers run as our user or in our group; nobody else
  // may connect. chmod is not subject to the file-creation mask.
  ::chmod(path.c_str(), 0660);
  std::scoped_lock lock(lock_);
  socket_ = std::move(fd);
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
    std::thread([slave] { slave->handle(); }).detach();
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
    std::string peer;
    std::string error;
    for (;;) {
      platform::UniqueFd conn = platform::AcceptUnix(listenFd, peer, error);
      const int err = errno;
      if (conn) {
        Admit(std::move(conn), peer);
        continue;
      }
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
