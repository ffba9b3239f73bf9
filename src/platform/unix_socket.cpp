/*
 * Wraps the Unix-domain stream socket calls with Status results. ListenUnix and ConnectUnix both
 * go through NewUnixSocket, which checks the path with FillAddress before it creates the socket.
 * AcceptUnix retries the errors that are expected while waiting for a connection and leaves any
 * other cause in errno for IsTransientAcceptError. StopListening and ShutdownBoth are thin
 * shutdown calls.
 */
#include "platform/unix_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace platform {
namespace {

// Plain string building, not fmt: this runs where descriptors have run out
// (accept's EMFILE), and under the sanitizers fmt's first use of a buffer
// type can need one to be checked.
common::Status ErrnoStatus(std::string_view what, int err) {
  return common::Status::Error(std::string(what) + ": " + std::strerror(err));
}

common::Status FillAddress(const std::string& path, sockaddr_un& addr) {
  // The memset leaves sun_path zeroed, so a path shorter than sun_path is already terminated after
  // the memcpy.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must keep its terminating zero for the path to mean what it says.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return common::Status::Error("invalid socket path \"" + path + "\"");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return common::Status::Ok();
}

// A stream socket and the address of `path`, for listening or connecting.
common::StatusOr<UniqueFd> NewUnixSocket(const std::string& path, sockaddr_un& addr) {
  if (common::Status filled = FillAddress(path, addr); !filled.ok()) return filled;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoStatus("socket", errno);
  return fd;
}

}  // namespace

bool IsSocketFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void RemoveSocketFile(const std::string& path) {
  if (IsSocketFile(path)) ::unlink(path.c_str());
}

common::StatusOr<UniqueFd> ListenUnix(const std::string& path) {
  sockaddr_un addr;
  common::StatusOr<UniqueFd> fd = NewUnixSocket(path, addr);
  if (!fd.ok()) return fd;
  // bind creates the socket file; an existing file at `path` makes bind fail.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ErrnoStatus("bind " + path, errno);
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) {
    common::Status failed = ErrnoStatus("listen " + path, errno);
    ::unlink(path.c_str());
    return failed;
  }
  return fd;
}

common::StatusOr<AcceptedPeer> AcceptUnix(int listenFd) {
  for (;;) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      AcceptedPeer peer{UniqueFd(fd), {}};
      // An unnamed peer reports only the family, so len stays at the offset and path stays empty.
      // strnlen bounds the read because sun_path need not be terminated.
      if (len > offsetof(sockaddr_un, sun_path)) {
        std::size_t n = len - offsetof(sockaddr_un, sun_path);
        peer.path.assign(addr.sun_path, ::strnlen(addr.sun_path, n));
      }
      return peer;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Saved before the status is built, because strerror and the string allocations may change
    // errno; it is restored for the caller.
    const int err = errno;
    common::StatusOr<AcceptedPeer> failed = ErrnoStatus("accept", err);
    errno = err;
    return failed;
  }
}

// AcceptUnix already retries EINTR and ECONNABORTED itself, so of this list its callers mostly see
// the exhaustion errors.
bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void StopListening(int listenFd) { ::shutdown(listenFd, SHUT_RDWR); }

common::StatusOr<UniqueFd> ConnectUnix(const std::string& path) {
  sockaddr_un addr;
  common::StatusOr<UniqueFd> fd = NewUnixSocket(path, addr);
  if (!fd.ok()) return fd;
  int rc;
  // connect is retried for as long as a signal interrupts it; any other error ends the attempt.
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ErrnoStatus("connect " + path, errno);
  return fd;
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace platform
