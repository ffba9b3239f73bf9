/*
 * Implements the sticky buffered reader and writer over a socket descriptor. The reader keeps
 * unread bytes in buf_[begin_, end_) and refills the buffer with read, or with readv for large
 * requests; Skip and ReadString build on ReadFull. The writer gathers bytes in buf_[0, used_) and
 * sends them with SendAll. When a deadline is set, SendAll sends without blocking and polls
 * between sends. The first failure is kept in status_ and returned by every later call.
 */
#include "platform/buffered_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/growing_read.h"

namespace platform {

BufferedReader::BufferedReader(int fd, std::size_t size) : fd_(fd), buf_(size) {}

namespace {

// Why a read that returned `got` (0 or below) ended the stream.
common::Status ReadFailure(ssize_t got, int err) {
  if (got == 0) return common::Status::Error("end of stream");
  return common::Status::Error(std::string("read: ") + std::strerror(err));
}

}  // namespace

common::Status BufferedReader::Fill() {
  if (!status_.ok()) return status_;
  for (;;) {
    ++readCalls_;
    // Fill runs only once the buffer is drained, so the new bytes overwrite it from the start.
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return common::Status::Ok();
    }
    if (got < 0 && errno == EINTR) continue;
    status_ = ReadFailure(got, errno);
    return status_;
  }
}

common::Status BufferedReader::ReadFull(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    if (begin_ < end_) {
      std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(out, buf_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
      continue;
    }
    if (!status_.ok()) return status_;
    // A smaller remainder goes through a fill: with a 4096-byte buffer, a 10-byte read makes one
    // read of up to 4096 bytes and keeps the rest.
    if (n < buf_.size()) {
      if (common::Status filled = Fill(); !filled.ok()) return filled;
      continue;
    }
    // The buffer is drained: the rest goes straight to its destination and
    // what follows it into the buffer, in one call.
    iovec parts[2] = {{out, n}, {buf_.data(), buf_.size()}};
    ++readCalls_;
    ssize_t got = ::readv(fd_, parts, 2);
    if (got > 0) {
      auto count = static_cast<std::size_t>(got);
      // Example: n is 5000, the buffer is 4096 and readv returns 6000, so dst gets 5000 and the
      // buffer holds the next 1000 from offset 0.
      if (count <= n) {
        out += count;
        n -= count;
      } else {
        begin_ = 0;
        end_ = count - n;
        n = 0;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    status_ = ReadFailure(got, errno);
    return status_;
  }
  return common::Status::Ok();
}

common::Status BufferedReader::Skip(std::size_t n) {
  std::size_t buffered = std::min(n, end_ - begin_);
  begin_ += buffered;
  n -= buffered;
  if (n == 0) return common::Status::Ok();
  std::size_t step = std::min(n, kSkipStep);
  // The scratch area is sized to what is left, up to kSkipStep.
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[step]);
  while (n > 0) {
    std::size_t now = std::min(n, step);
    if (common::Status read = ReadFull(scratch.get(), now); !read.ok()) return read;
    n -= now;
  }
  return common::Status::Ok();
}

common::Status BufferedReader::ReadString(std::string& out, std::size_t n) {
  out.clear();
  return AppendAsArriving(
      out, n, [this](std::uint8_t* dst, std::size_t len) { return ReadFull(dst, len); });
}

BufferedWriter::BufferedWriter(int fd, std::size_t size) : fd_(fd), buf_(size) {}

bool BufferedWriter::WaitWritable() {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    // ceil turns any time left, however small, into at least 1 ms, so poll is never given 0 for a
    // deadline not yet passed.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (ready > 0) return true;
    // A poll error counts as writable so that the next send fails with its own errno; a poll
    // time-out loops and then finds no time left.
    if (ready < 0 && errno != EINTR) return true;  // the next send reports the cause
  }
}

common::Status BufferedWriter::SendAll(const std::uint8_t* data, std::size_t n) {
  // With a deadline the sends never block; the waits between them are
  // bounded by what is left of it.
  const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that has gone is a failed write, not a signal that
    // ends the process.
    ssize_t sent = ::send(fd_, data, n, flags);
    if (sent > 0) {
      data += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    const int err = errno;
    if (sent < 0 && err == EINTR) continue;
    // Without a deadline, an EAGAIN from the socket is reported as a time-out at once.
    if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (deadline_ && WaitWritable()) continue;
      status_ = common::Status::Error("write: send timed out");
    } else if (sent < 0) {
      status_ = common::Status::Error(std::string("write: ") + std::strerror(err));
    } else {
      status_ = common::Status::Error("write: nothing written");
    }
    return status_;
  }
  return common::Status::Ok();
}

common::Status BufferedWriter::Write(const void* data, std::size_t n) {
  if (!status_.ok()) return status_;
  if (n == 0) return common::Status::Ok();
  const auto* in = static_cast<const std::uint8_t*>(data);
  // Example with a 4096-byte buffer holding 4000: 200 bytes flush the 4000 and are then copied in;
  // 5000 bytes flush and then go straight out.
  if (used_ + n > buf_.size()) {
    if (common::Status flushed = Flush(); !flushed.ok()) return flushed;
    if (n >= buf_.size()) return SendAll(in, n);
  }
  std::memcpy(buf_.data() + used_, in, n);
  used_ += n;
  return common::Status::Ok();
}

common::Status BufferedWriter::Flush() {
  if (!status_.ok()) return status_;
  if (used_ == 0) return common::Status::Ok();
  common::Status sent = SendAll(buf_.data(), used_);
  // used_ is reset even when the send fails; since the failure is sticky, the dropped bytes are
  // never followed by a tail.
  used_ = 0;
  return sent;
}

}  // namespace platform
