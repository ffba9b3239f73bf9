/*
 * Plays the agent side of the master's Unix-socket protocol for tests. EncodeSlaveMessage and
 * GreetingParam build the bytes, and SlaveClient owns one connected socket: it sends with SendRaw,
 * Send and Greet, and reads with ReadBytes, which Read uses to take one framed message apart. Both
 * constructors set a receive timeout, so a read from a silent master fails after
 * kReadSafetySeconds instead of blocking. A client whose connect failed holds no socket and keeps
 * the reason in error_.
 */
#include "fakes/slave_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/unix_socket.h"

namespace fakes {
namespace {

// Only a guard against a hung test.
constexpr int kReadSafetySeconds = 60;

}  // namespace

// The name's length byte is the low 8 bits of name.size(). Example: name "ab" with param "xyz"
// gives 02 'a' 'b' 00 00 00 03 'x' 'y' 'z'.
std::string EncodeSlaveMessage(std::string_view name, std::string_view param) {
  std::string bytes;
  bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(name.size())));
  bytes.append(name);
  auto length = static_cast<std::uint32_t>(param.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  bytes.append(param);
  return bytes;
}

std::string GreetingParam(std::int32_t pid, std::int64_t protocolVersion, std::string_view appDir,
                          std::string_view agentVersion) {
  // ordered_json keeps insertion order, so dump() writes the keys in the order listed.
  nlohmann::ordered_json greeting = {{"app_dir", appDir},
                                     {"protocol_version", protocolVersion},
                                     {"agent_version", agentVersion},
                                     {"pid", pid}};
  return greeting.dump();
}

namespace {

void SetReadSafetyLimit(int fd) {
  // With SO_RCVTIMEO set, a recv that waits this long fails, so ReadBytes returns nullopt and
  // ReadUntilClosed returns false.
  timeval tv{kReadSafetySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

SlaveClient::SlaveClient(const std::string& path) {
  common::StatusOr<platform::UniqueFd> fd = platform::ConnectUnix(path);
  if (!fd.ok()) {
    error_ = fd.message();
    return;
  }
  fd_ = std::move(fd).value();
  SetReadSafetyLimit(fd_.get());
}

SlaveClient::SlaveClient(platform::UniqueFd fd) : fd_(std::move(fd)) {
  if (fd_) SetReadSafetyLimit(fd_.get());
}

bool SlaveClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a failed send instead of
    // SIGPIPE, and empty input returns true without sending.
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SlaveClient::Send(std::string_view name, std::string_view param) {
  return SendRaw(EncodeSlaveMessage(name, param));
}

bool SlaveClient::Greet(std::int32_t pid, std::int64_t protocolVersion) {
  return Send("talvoren", GreetingParam(pid, protocolVersion));
}

std::optional<std::string> SlaveClient::ReadBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    // With n of 0 the loop never runs and an empty string comes back.
    ssize_t got = ::recv(fd_.get(), bytes.data() + have, n - have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    have += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<SlaveClient::Message> SlaveClient::Read() {
  auto nameLength = ReadBytes(1);
  if (!nameLength) return std::nullopt;
  Message message;
  // The cast to uint8_t keeps name lengths of 128–255 from turning negative.
  auto name = ReadBytes(static_cast<std::uint8_t>((*nameLength)[0]));
  if (!name) return std::nullopt;
  message.name = *name;
  auto lengthBytes = ReadBytes(4);
  if (!lengthBytes) return std::nullopt;
  std::uint32_t length = 0;
  // Folds the bytes big-endian; for example, 00 00 01 02 gives 258.
  for (char c : *lengthBytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  auto param = ReadBytes(length);
  if (!param) return std::nullopt;
  message.param = *param;
  return message;
}

bool SlaveClient::ReadUntilClosed() {
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    // 0 is the end of the stream; a reset connection is closed too. A read
    // that ran into the safety limit is not.
    return got == 0 || errno == ECONNRESET;
  }
}

void SlaveClient::ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

// Resetting the descriptor closes the socket, and connected() then returns false.
void SlaveClient::Close() { fd_.reset(); }

}  // namespace fakes
