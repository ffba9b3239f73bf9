// The demo data server: listens on 127.0.0.1, serves one master connection
// at a time, answers the protocol banner and the session request, and prints
// one line for each record the master sends (see record_printer.h). It keeps
// nothing: it is a window on the wire, not a data server.
//
//   talvoren-demo-server [--port N] [--port-file PATH]
//
// Port 0 (the default) lets the system choose one; the port in use is
// printed and, with --port-file, written to PATH (whole, by a rename) so
// that a script can point a master at it.

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "ProtocolExtension/input_packet_data.h"
#include "base/status.h"
#include "net/frame_reader.h"
#include "net/network_manager.h"
#include "platform/unique_fd.h"
#include "record_printer.h"

namespace {

using common::Status;
using common::StatusOr;

// A master that stops reading costs the demo no more than this per write.
constexpr int kSendTimeoutSeconds = 5;
// The instance id handed to a master that asks for one (inst_id -1).
constexpr std::int16_t kAssignedInstanceId = 1;

// Flushes after every line, so a script reading the output through a pipe sees each record as it
// arrives.
void Print(std::string_view line) {
  std::printf("[data server] %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// Feeds the frame reader from a socket. ReadFull either fills the whole span or fails.
class FdSource final : public net::IByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Status ReadFull(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      // A short read is normal on a stream socket, so the loop continues from the bytes already
      // received.
      ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A return of 0 means the peer closed the connection; any other failure reports errno.
        return Status::Error(n == 0 ? "end of stream" : std::strerror(errno));
      }
    }
    return Status::Ok();
  }

 private:
  int fd_;
};

// Sends the whole span, retrying after short writes and after interrupts.
Status WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also ends the loop, so it cannot spin forever without progress.
    if (n <= 0) return Status::Errorf("write: {}", std::strerror(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// Binds to the loopback address only, so no other host can connect.
StatusOr<platform::UniqueFd> Listen(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::Errorf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Status::Errorf("bind 127.0.0.1:{}: {}", port, std::strerror(errno));
  }
  // The backlog of 4 holds masters waiting while an earlier connection is being served.
  if (::listen(fd.get(), 4) != 0) return Status::Errorf("listen: {}", std::strerror(errno));
  return fd;
}

// Asks the kernel for the port actually bound. This is needed when port 0 let the system choose
// one.
StatusOr<std::uint16_t> BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Status::Errorf("getsockname: {}", std::strerror(errno));
  }
  return ntohs(addr.sin_port);
}

// Writes to PATH.partial first and then renames it, so a reader sees either no file or the
// complete port line.
Status WritePortFile(const std::string& path, std::uint16_t port) {
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << port << "\n";
    // The flush is checked before the rename, so a failed write never replaces the file with a
    // partial one.
    if (!out.flush()) return Status::Errorf("cannot write {}", partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    return Status::Errorf("cannot rename {} to {}: {}", partial, path, std::strerror(errno));
  }
  return Status::Ok();
}

// Answers the session request: success, and an instance id when the master
// asks for one.
Status AnswerSession(int fd, const ProtocolExtension::InputPacketData& request, std::string& line) {
  // An instance id is assigned only when the request's map decodes and holds a SHORT "inst_id"
  // equal to -1; anything else gets a plain success.
  std::optional<std::int16_t> assigned;
  ProtocolExtension::Decoded<ProtocolExtension::TMAP> map = request.GetDataAsTMAP();
  if (map.ok()) {
    const auto* inst = dynamic_cast<const ProtocolExtension::SHORT*>((*map)->Find("inst_id"));
    if (inst && inst->Data == -1) assigned = kAssignedInstanceId;
  }
  ProtocolExtension::InputPacketData answer = ProtocolExtension::InputPacketDataCreateForResponse(
      request.RequestKey, common::CommandResultSuccessWithInfo,
      ProtocolExtension::InputPacketDefaultTimeOut);
  answer.Write(demo::SessionAnswer(assigned));
  common::ByteBuffer frames;
  answer.GetPacketContents(frames);
  // The outcome is added to the line before the write, so the caller prints the session line even
  // if sending the answer fails.
  line += assigned ? fmt::format(" -> SUCCESS, assigned instance {}", *assigned) : " -> SUCCESS";
  return WriteAll(fd, frames);
}

// One master connection, from the banner to its end.
Status Serve(int fd) {
  FdSource source(fd);
  // The banner must arrive whole and match byte for byte before any packet is read.
  std::uint8_t banner[net::kBanner.size()];
  if (Status s = source.ReadFull(banner); !s.ok()) return s.Prefixed("banner");
  if (std::string_view(reinterpret_cast<const char*>(banner), sizeof banner) != net::kBanner) {
    return Status::Error("the peer did not send the protocol banner");
  }
  // The server echoes the same banner back before the master sends packets.
  Status sent = WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(net::kBanner.data()),
                                       net::kBanner.size()));
  if (!sent.ok()) return sent;
  Print("master connected, banner exchanged");

  demo::RecordPrinter printer;
  net::PacketReader reader(source);
  while (true) {
    StatusOr<net::ReadResult> read = net::ToObject(reader);
    if (!read.ok()) return read.status();
    // A packet that spans several frames yields nothing until its last frame is read.
    if (read->hasMorePacket) continue;
    // No packet and no error means the stream ended cleanly between packets.
    if (!read->protocolPacket) return Status::Ok();  // the master closed
    const ProtocolExtension::InputPacketData& packet = *read->protocolPacket;
    std::optional<std::string> line = printer.Describe(packet);
    // A session request needs an answer; other packets are only printed.
    if (packet.Type == ProtocolExtension::PacketType_Request && packet.IsSessionResponse()) {
      std::string session = line.value_or("session");
      Status answered = AnswerSession(fd, packet, session);
      // The line is printed before an answer failure is returned, so the request still shows in
      // the output.
      Print(session);
      if (!answered.ok()) return answered;
      continue;
    }
    if (line) Print(*line);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: talvoren-demo-server [--port N] [--port-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Port 0, the default, asks the system for a free port.
  long port = 0;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      // Rejects trailing characters, empty text and values outside 0 to 65535. For example, "80x"
      // or "70000" prints usage and exits with 2.
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
    } else if (arg == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else {
      return Usage();
    }
  }

  // The cast cannot lose bits because the range was checked above.
  StatusOr<platform::UniqueFd> listener = Listen(static_cast<std::uint16_t>(port));
  if (!listener.ok()) {
    std::fprintf(stderr, "talvoren-demo-server: %s\n", listener.message().c_str());
    return 1;
  }
  StatusOr<std::uint16_t> bound = BoundPort(listener->get());
  if (!bound.ok()) {
    std::fprintf(stderr, "talvoren-demo-server: %s\n", bound.message().c_str());
    return 1;
  }
  Print(fmt::format("listening on 127.0.0.1:{}", *bound));
  if (!portFile.empty()) {
    if (Status s = WritePortFile(portFile, *bound); !s.ok()) {
      std::fprintf(stderr, "talvoren-demo-server: %s\n", s.message().c_str());
      return 1;
    }
  }

  while (true) {
    // Connections are accepted and served one at a time; a second master waits in the backlog
    // until the first ends.
    int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted or aborted accept is retried; any other error ends the server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "talvoren-demo-server: accept: %s\n", std::strerror(errno));
      return 1;
    }
    platform::UniqueFd conn(fd);
    // The send timeout keeps a master that stops reading from holding the server for more than 5
    // seconds per write.
    timeval timeout{kSendTimeoutSeconds, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    Status ended = Status::Ok();
    try {
      // Exceptions from decoding are caught here, so one bad connection only ends that connection
      // and the server goes back to accepting.
      ended = Serve(conn.get());
    } catch (const std::exception& e) {
      ended = Status::Error(e.what());
    }
    Print(ended.ok() ? "master disconnected"
                     : fmt::format("connection dropped: {}", ended.message()));
  }
}
