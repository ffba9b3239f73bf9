// Sending packets to the data server over loopback: the link's whole send
// path (frame cutting into a reused buffer, the write lock, one write of all
// frames of a packet) against the baseline of writing the same frame bytes
// with bare send() calls. A thread on the other end reads and discards.
// Compare the bytes per second of the two at the same body size: the ratio is
// what the link adds to the kernel's own cost.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "fakes/null_master.h"
#include "net/network_manager.h"

namespace {

namespace PE = ProtocolExtension;

// Accepts one connection, answers the banner and discards everything else.
class DrainServer {
 public:
  DrainServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~DrainServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (peer_ >= 0) ::close(peer_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Run() {
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ < 0) return;
    char banner[17];
    std::size_t got = 0;
    while (got < sizeof banner) {
      ssize_t n = ::recv(peer_, banner + got, sizeof banner - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    ::send(peer_, "Talvoren5Protocol", 17, MSG_NOSIGNAL);
    std::vector<char> sink(1 << 20);
    while (::recv(peer_, sink.data(), sink.size(), 0) > 0) {
    }
  }

  int listener_ = -1;
  std::atomic<int> peer_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Link {
  fakes::NullMaster master;
  DrainServer server;
  std::string dir;
  std::shared_ptr<net::NetworkManager> manager;

  Link() {
    std::string pattern = (std::filesystem::temp_directory_path() / "link-bench-XXXXXX");
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir + "/talvoren.ini")
        << "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " << server.port()
        << "\ndomain_id = 1\ninst_id = 1\n"
        << "log_dir = " << dir << "\n";
    manager = std::make_shared<net::NetworkManager>(master, dir + "/talvoren.ini");
    if (!manager->connect().ok()) std::abort();
  }
  ~Link() {
    manager->Shutdown();
    AppConfig::CloseLogStream();
    std::filesystem::remove_all(dir);
  }
};

PE::InputPacketData Packet(std::size_t bodySize) {
  PE::InputPacketData p = PE::InputPacketDataCreateForRequest(722, 2, 4000);
  p.Write(common::ByteBuffer(bodySize, 0x5a));
  return p;
}

void BM_SendToServer(benchmark::State& state) {
  Link link;
  PE::InputPacketData packet = Packet(static_cast<std::size_t>(state.range(0)));
  common::ByteBuffer frames;
  packet.GetPacketContents(frames);
  for (auto _ : state) {
    if (!link.manager->SendToServer(packet, false, false).ok()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}

// The same bytes with one send() per packet and no link in between.
void BM_RawSendBaseline(benchmark::State& state) {
  Link link;
  PE::InputPacketData packet = Packet(static_cast<std::size_t>(state.range(0)));
  common::ByteBuffer frames;
  packet.GetPacketContents(frames);
  const int fd = link.manager->connection()->fd();
  for (auto _ : state) {
    std::size_t sent = 0;
    while (sent < frames.size()) {
      ssize_t n = ::send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      sent += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}

BENCHMARK(BM_SendToServer)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawSendBaseline)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
