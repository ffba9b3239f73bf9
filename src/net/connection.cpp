#include "net/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
common::Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = RemainingMs(deadline);
    int r = ::poll(&p, 1, ms);
    if (r > 0) return common::Status::Ok();
    if (r == 0) return common::Status::Error("i/o timeout");
    if (errno != EINTR) return common::Status::Errorf("poll: {}", std::strerror(errno));
  }
}

common::StatusOr<platform::UniqueFd> DialOne(const addrinfo& ai, Clock::time_point deadline) {
  platform::UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return common::Status::Errorf("socket: {}", std::strerror(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return common::Status::Errorf("connect: {}", std::strerror(errno));
    common::Status waited = WaitFor(fd.get(), POLLOUT, deadline);
    if (!waited.ok()) return waited.Prefixed("connect");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return common::Status::Errorf("connect: {}", std::strerror(err));
  }
  // Back to blocking: the server reader blocks in read until the stream ends.
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Connection::Connection(platform::UniqueFd fd, const platform::Clock& clock)
    : fd_(std::move(fd)), reader_(fd_.get()), clock_(clock) {}

common::StatusOr<std::shared_ptr<Connection>> Connection::Dial(const std::string& host,
                                                               std::uint16_t port,
                                                               std::chrono::milliseconds timeout,
                                                               const platform::Clock& clock) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return common::Status::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  common::Status last = common::Status::Error("no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = DialOne(*ai, deadline);
    if (fd.ok()) {
      ::freeaddrinfo(list);
      return std::make_shared<Connection>(std::move(*fd), clock);
    }
    last = fd.status();
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return last;
}

std::optional<int> Connection::Unacknowledged() const {
  int queued = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

void Connection::NoteDrained() {
  drainedAt_.store(clock_.MonotonicNow().time_since_epoch().count());
}

common::Status Connection::WriteAll(std::span<const std::uint8_t> bytes,
                                    std::chrono::milliseconds idleTimeout) {
  auto deadline = Clock::now() + idleTimeout;
  // While the write waits for room: the bytes the peer had not acknowledged
  // at the last look. Poll alone cannot tell a slow peer from a stopped one:
  // it reports room only once about a third of the send buffer is free, and
  // with an autotuned buffer of megabytes a slow peer takes longer than the
  // bound to free that much. The count falls with every acknowledgement.
  std::optional<int> unacked;
  bool waiting = false;
  while (!bytes.empty()) {
    if (shutdown_.load()) return common::Status::Error("use of closed network connection");
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      deadline = Clock::now() + idleTimeout;
      // Room that was waited for was made by the peer taking bytes; room
      // found at once may only be the local buffer.
      if (waiting) NoteDrained();
      waiting = false;
      unacked.reset();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waiting) unacked = Unacknowledged();
      waiting = true;
      if (Clock::now() >= deadline) return common::Status::Error("write: i/o timeout");
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, RemainingMs(std::min(deadline, Clock::now() + kProgressLook))) < 0 &&
          errno != EINTR) {
        return common::Status::Errorf("write: poll: {}", std::strerror(errno));
      }
      if (std::optional<int> now_unacked = Unacknowledged()) {
        if (unacked && *now_unacked < *unacked) {
          deadline = Clock::now() + idleTimeout;
          NoteDrained();
        }
        unacked = now_unacked;
      }
      // Send again whether or not poll saw room: the buffer may take a
      // little below the level at which poll reports it.
      continue;
    }
    return common::Status::Errorf("write: {}", std::strerror(errno));
  }
  return common::Status::Ok();
}

common::Status Connection::ReadFullWithin(std::span<std::uint8_t> out,
                                          std::chrono::milliseconds timeout) {
  // The receive time-out of each read is what is left of the one deadline,
  // so a peer that trickles its bytes cannot stretch the wait; it is lifted
  // again so that the server reader may wait as long as the stream lives.
  const auto deadline = Clock::now() + timeout;
  bool ok = true;
  for (std::uint8_t& byte : out) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // One byte at a time: a byte already buffered costs no system call, and
    // no read may wait past the deadline for more than the stream holds.
    if (!reader_.ReadFull(&byte, 1).ok()) {
      ok = false;
      break;
    }
  }
  timeval none{};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (!ok) return common::Status::Error("read: short read or time-out");
  return common::Status::Ok();
}

common::Status Connection::ReadFull(std::span<std::uint8_t> out) {
  if (shutdown_.load()) return common::Status::Error("use of closed network connection");
  if (!reader_.ReadFull(out.data(), out.size()).ok()) {
    return common::Status::Error("end of stream");
  }
  return common::Status::Ok();
}

void Connection::Shutdown() {
  if (!shutdown_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::string Connection::LocalHost() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return host;
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return host;
  }
  return "";
}

}  // namespace net
