#pragma once

// A scripted in-process agent for tests: connects to the master's Unix
// socket, greets, sends any message (well-formed or not) and reads what the
// master sends, message by message or byte by byte.
//
// Reads wait at most a generous safety limit so that a test facing a master
// that never answers fails instead of hanging; no test depends on that limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace fakes {

// One message in the slave protocol's framing: 1-byte name length, name,
// 4-byte big-endian parameter length, parameter.
std::string EncodeSlaveMessage(std::string_view name, std::string_view param);

// The greeting's parameter text with the given values, keys in protocol order.
std::string GreetingParam(std::int32_t pid, std::int64_t protocolVersion = 2,
                          std::string_view appDir = "/srv/app",
                          std::string_view agentVersion = "1.2.3");

class SlaveClient {
 public:
  struct Message {
    std::string name;
    std::string param;
  };

  // Connects to the socket at `path`; connected() tells whether it worked.
  explicit SlaveClient(const std::string& path);
  // Takes over an already connected socket (one end of a socket pair).
  explicit SlaveClient(platform::UniqueFd fd);

  bool connected() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  int fd() const { return fd_.get(); }

  // Sends bytes as they are.
  bool SendRaw(std::string_view bytes);
  // Sends one whole message.
  bool Send(std::string_view name, std::string_view param = {});
  // Sends the greeting "talvoren" with GreetingParam(...).
  bool Greet(std::int32_t pid, std::int64_t protocolVersion = 2);

  // Reads exactly n bytes; none on the end of the stream or a failure.
  std::optional<std::string> ReadBytes(std::size_t n);
  // Reads one whole message; none on the end of the stream (also when it ends
  // inside a message) or a failure.
  std::optional<Message> Read();
  // True when the master has closed the connection: the next read finds the
  // end of the stream (any bytes still pending are skipped).
  bool ReadUntilClosed();

  // Stops sending (the master reads the end of the stream) but keeps reading.
  void ShutdownWrite();
  // Closes the connection.
  void Close();

 private:
  platform::UniqueFd fd_;
  std::string error_;
};

}  // namespace fakes
