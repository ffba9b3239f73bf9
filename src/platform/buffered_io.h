#pragma once

// Buffered reading and writing over a connected stream socket, one owner
// thread per object. Both sides are sticky: after the end of the stream or a
// failure every later call fails too, so a reader never resumes in the middle
// of a cut message and a writer never sends the tail of a message whose head
// was lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace platform {

class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(int fd, std::size_t size = kDefaultSize);

  // Reads exactly `n` bytes into `dst`. Fails at the end of the stream or on a
  // read failure, also when part of the bytes arrived. Bytes already
  // buffered are copied; a remainder of at least the buffer's size is read
  // straight into `dst`, with the buffer behind it in the same call for what
  // follows, so a large read costs about one system call.
  common::Status ReadFull(void* dst, std::size_t n);

  // Reads and discards exactly `n` bytes, in steps of at most kSkipStep
  // through a scratch area that lives only for the call. Fails as ReadFull.
  common::Status Skip(std::size_t n);
  static constexpr std::size_t kSkipStep = 64 * 1024;

  // Replaces `out` with exactly `n` bytes of the stream. The string grows as
  // the bytes arrive, so a peer that announces more than it sends costs no
  // more memory than what it sent; a buffer the caller keeps keeps its
  // capacity. Fails as ReadFull (what `out` then holds is of no use).
  common::Status ReadString(std::string& out, std::size_t n);

  // False once the end of the stream or a failure has been met.
  bool ok() const { return status_.ok(); }

  // The number of read system calls made so far.
  std::uint64_t readCalls() const { return readCalls_; }

 private:
  common::Status Fill();

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  common::Status status_;
  std::uint64_t readCalls_ = 0;
};

class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedWriter(int fd, std::size_t size = kDefaultSize);

  // Queues `n` bytes, writing out whenever the buffer fills. After any
  // failure every call returns that failure ("write: Broken pipe").
  common::Status Write(const void* data, std::size_t n);
  // Writes out everything queued.
  common::Status Flush();

  // Until cleared, every write out waits for room in the socket only until
  // `deadline`, however many sends it takes and however little each one
  // moves; past it the write fails with "write: send timed out" (sticky).
  // Without a deadline a send blocks as the socket's own options say.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }

  bool ok() const { return status_.ok(); }

 private:
  common::Status SendAll(const std::uint8_t* data, std::size_t n);
  // Waits until the socket takes more bytes or the deadline passes; false
  // once it has passed.
  bool WaitWritable();

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  common::Status status_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace platform
