#pragma once

// One TCP connection with the data server and its reading side, published
// and cleared whole by the link (NetworkManager) through a shared_ptr.
//
// Every thread that uses a Connection holds its own shared_ptr for as long
// as it uses it, so a disposal on another thread never destroys it under a
// reader or a writer: Shutdown() only ends the stream (which wakes a blocked
// reader and fails every later write); the descriptor is closed when the
// last holder lets go.
//
// Threads: the reader (ReadFull) belongs to one thread at a time: the link
// thread during the banner exchange, then the connection's server reader.
// Writes are serialised by the caller (NetworkManager's writeLock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/status.h"
#include "net/frame_reader.h"
#include "platform/buffered_io.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace net {

// How often a write that waits for room looks at what the peer has
// acknowledged. A peer acknowledges as its receive window reopens, which on
// loopback (64 KiB segments) comes in steps of about 64 KiB to 96 KiB.
inline constexpr std::chrono::milliseconds kProgressLook{250};

class Connection final : public IByteSource {
 public:
  // `clock` stamps the times the peer took bytes (DrainedAt); it must
  // outlive the connection.
  explicit Connection(platform::UniqueFd fd,
                      const platform::Clock& clock = platform::SystemClock());
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials `host`:`port` over TCP; gives up after `timeout` (name resolution
  // aside). Connection refused, unreachable and time-out are failures.
  static common::StatusOr<std::shared_ptr<Connection>> Dial(
      const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
      const platform::Clock& clock = platform::SystemClock());

  // Writes all of `bytes` or fails. The bound is on progress: the write
  // gives up once the peer has taken no byte for `idleTimeout`, so a peer
  // that stops reading costs that long, while a slow but live one gets the
  // whole. While it waits for room the write looks every kProgressLook at
  // what the peer has acknowledged (SIOCOUTQ); each acknowledgement it sees,
  // and each send that moves bytes after waiting, is progress and stamps
  // DrainedAt.
  common::Status WriteAll(std::span<const std::uint8_t> bytes,
                          std::chrono::milliseconds idleTimeout);

  // Reads exactly `out.size()` bytes, waiting at most `timeout` in all, however
  // the bytes are spread. Used for the banner, before the server reader
  // starts.
  common::Status ReadFullWithin(std::span<std::uint8_t> out, std::chrono::milliseconds timeout);

  // IByteSource: blocking read for the server reader; fails at the end of the
  // stream, on a read error, and once Shutdown() was called.
  common::Status ReadFull(std::span<std::uint8_t> out) override;

  // When the peer last took bytes while a write waited for room, on the
  // connection's clock (a steady time_since_epoch count; 0: never). Such a
  // peer is alive even while its own keep-alives wait unread behind a long
  // reply that this side is writing. Stamped at every acknowledgement the
  // waiting write sees, not once per write, so a peer that acknowledges
  // within the keep-alive time-out is seen alive all along, while one that
  // takes nothing leaves the stamp where it was.
  std::int64_t DrainedAt() const { return drainedAt_.load(); }

  // Set once the session answer on this connection opened the session:
  // records are written only to a connection whose own session stands.
  void MarkSessionOpened() { sessionOpened_.store(true); }
  bool SessionOpened() const { return sessionOpened_.load(); }

  // Ends both directions; idempotent; any thread.
  void Shutdown();
  bool IsShutdown() const { return shutdown_.load(); }

  // The local host address as text (no port): what the session request
  // names as the agent's address. Empty when it cannot be read.
  std::string LocalHost() const;

  int fd() const { return fd_.get(); }

 private:
  // Bytes written and not yet acknowledged by the peer; none when the
  // socket cannot tell.
  std::optional<int> Unacknowledged() const;
  void NoteDrained();

  platform::UniqueFd fd_;
  platform::BufferedReader reader_;
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> sessionOpened_{false};
  const platform::Clock& clock_;
  std::atomic<std::int64_t> drainedAt_{0};
};

}  // namespace net
