#include "platform/buffered_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/growing_read.h"

namespace platform {

BufferedReader::BufferedReader(int fd, std::size_t size) : fd_(fd), buf_(size) {}

bool BufferedReader::Fill() {
  if (!ok_) return false;
  for (;;) {
    ++readCalls_;
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    ok_ = false;
    return false;
  }
}

bool BufferedReader::ReadFull(void* dst, std::size_t n) {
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
    if (!ok_) return false;
    if (n < buf_.size()) {
      if (!Fill()) return false;
      continue;
    }
    // The buffer is drained: the rest goes straight to its destination and
    // what follows it into the buffer, in one call.
    iovec parts[2] = {{out, n}, {buf_.data(), buf_.size()}};
    ++readCalls_;
    ssize_t got = ::readv(fd_, parts, 2);
    if (got > 0) {
      auto count = static_cast<std::size_t>(got);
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
    ok_ = false;
    return false;
  }
  return true;
}

bool BufferedReader::Skip(std::size_t n) {
  std::size_t buffered = std::min(n, end_ - begin_);
  begin_ += buffered;
  n -= buffered;
  if (n == 0) return true;
  std::size_t step = std::min(n, kSkipStep);
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[step]);
  while (n > 0) {
    std::size_t now = std::min(n, step);
    if (!ReadFull(scratch.get(), now)) return false;
    n -= now;
  }
  return true;
}

bool BufferedReader::ReadString(std::string& out, std::size_t n) {
  out.clear();
  return AppendAsArriving(
      out, n, [this](std::uint8_t* dst, std::size_t len) { return ReadFull(dst, len); });
}

BufferedWriter::BufferedWriter(int fd, std::size_t size) : fd_(fd), buf_(size) {}

bool BufferedWriter::SendAll(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that has gone is a failed write, not a signal that
    // ends the process.
    ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      n -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_ = "write: send timed out";
    } else if (sent < 0) {
      error_ = std::string("write: ") + std::strerror(errno);
    } else {
      error_ = "write: nothing written";
    }
    return false;
  }
  return true;
}

bool BufferedWriter::Write(const void* data, std::size_t n) {
  if (!ok()) return false;
  if (n == 0) return true;
  const auto* in = static_cast<const std::uint8_t*>(data);
  if (used_ + n > buf_.size()) {
    if (!Flush()) return false;
    if (n >= buf_.size()) return SendAll(in, n);
  }
  std::memcpy(buf_.data() + used_, in, n);
  used_ += n;
  return true;
}

bool BufferedWriter::Flush() {
  if (!ok()) return false;
  if (used_ == 0) return true;
  bool sent = SendAll(buf_.data(), used_);
  used_ = 0;
  return sent;
}

}  // namespace platform
