#include "platform/unix_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

bool FillAddress(const std::string& path, sockaddr_un& addr, std::string& error) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must keep its terminating zero for the path to mean what it says.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    error = "invalid socket path \"" + path + "\"";
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A stream socket and the address of `path`, for listening or connecting.
UniqueFd NewUnixSocket(const std::string& path, sockaddr_un& addr, std::string& error) {
  if (!FillAddress(path, addr, error)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) error = ErrnoText("socket", errno);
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

UniqueFd ListenUnix(const std::string& path, std::string& error) {
  sockaddr_un addr;
  UniqueFd fd = NewUnixSocket(path, addr, error);
  if (!fd) return UniqueFd();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = ErrnoText(("bind " + path).c_str(), errno);
    return UniqueFd();
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = ErrnoText(("listen " + path).c_str(), errno);
    ::unlink(path.c_str());
    return UniqueFd();
  }
  return fd;
}

UniqueFd AcceptUnix(int listenFd, std::string& peer, std::string& error) {
  for (;;) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.clear();
      if (len > offsetof(sockaddr_un, sun_path)) {
        std::size_t n = len - offsetof(sockaddr_un, sun_path);
        peer.assign(addr.sun_path, ::strnlen(addr.sun_path, n));
      }
      return UniqueFd(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    const int err = errno;
    error = ErrnoText("accept", err);
    errno = err;
    return UniqueFd();
  }
}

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

UniqueFd ConnectUnix(const std::string& path, std::string& error) {
  sockaddr_un addr;
  UniqueFd fd = NewUnixSocket(path, addr, error);
  if (!fd) return UniqueFd();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = ErrnoText(("connect " + path).c_str(), errno);
    return UniqueFd();
  }
  return fd;
}

bool SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace platform
