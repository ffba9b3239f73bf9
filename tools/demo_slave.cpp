// A sample slave for the demo: speaks the agents' side of the Unix-socket
// protocol the way an in-process Python agent does. It greets the master,
// names its service, sends three transactions one second apart, then one
// transaction every five seconds, each followed by garbage-collector and
// database-connection metrics, until it is stopped (SIGINT, SIGTERM) or the
// master closes the connection.
//
//   talvoren-demo-slave <socket path> <transaction file>
//
// The transaction file holds one "end_service" parameter (a "zoriv_data"
// and a "profile_data" object, as bench/data/end_service.json); each
// transaction sent is that one with a transaction id and end time of its own.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/status.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"

namespace {

using common::Status;
using common::StatusOr;
using Json = nlohmann::ordered_json;

// How long the master may take to open its socket after the demo starts it.
constexpr auto kConnectPatience = std::chrono::seconds(15);
// A master that neither reads nor answers within this fails the write or read.
constexpr int kIoTimeoutSeconds = 5;
// The transaction file and any one message from the master are at most this.
constexpr std::size_t kMaxTransactionFile = 16u << 20;
constexpr std::uint32_t kMaxMessageParam = 1u << 20;
// Three transactions at start, then one every this many seconds.
constexpr int kInitialTransactions = 3;
constexpr int kTransactionPeriodSeconds = 5;

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

void Print(const std::string& line) {
  std::printf("[slave] %s\n", line.c_str());
  std::fflush(stdout);
}

StatusOr<Json> LoadTransaction(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Errorf("cannot open {}", path);
  std::string text(kMaxTransactionFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxTransactionFile) {
    return Status::Errorf("{} is larger than {} bytes", path, kMaxTransactionFile);
  }
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Status::Errorf("{} is not JSON", path);
  if (!parsed.is_object() || !parsed.contains("zoriv_data") || !parsed["zoriv_data"].is_object() ||
      !parsed.contains("profile_data") || !parsed["profile_data"].is_object()) {
    return Status::Errorf("{} has no \"zoriv_data\" and \"profile_data\" objects", path);
  }
  return parsed;
}

class Connection {
 public:
  explicit Connection(platform::UniqueFd fd) : fd_(std::move(fd)) {
    timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }

  int fd() const { return fd_.get(); }

  // One message: name length, name, parameter length (big-endian), parameter.
  Status Send(std::string_view name, const Json& param) {
    std::string text = param.is_null() ? std::string() : param.dump();
    std::string bytes;
    bytes.push_back(static_cast<char>(name.size()));
    bytes.append(name);
    auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    bytes.append(text);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::Errorf("send {}: {}", name, std::strerror(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::Ok();
  }

  struct Message {
    std::string name;
    std::string param;
  };

  StatusOr<Message> Read() {
    Message m;
    StatusOr<std::string> length = ReadBytes(1);
    if (!length.ok()) return length.status();
    StatusOr<std::string> name = ReadBytes(static_cast<std::uint8_t>((*length)[0]));
    if (!name.ok()) return name.status();
    StatusOr<std::string> size = ReadBytes(4);
    if (!size.ok()) return size.status();
    std::uint32_t n = 0;
    for (char c : *size) n = (n << 8) | static_cast<std::uint8_t>(c);
    if (n > kMaxMessageParam) return Status::Errorf("a parameter of {} bytes", n);
    StatusOr<std::string> param = ReadBytes(n);
    if (!param.ok()) return param.status();
    m.name = std::move(*name);
    m.param = std::move(*param);
    return m;
  }

 private:
  StatusOr<std::string> ReadBytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      ssize_t got = ::recv(fd_.get(), bytes.data() + have, n - have, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) return Status::Error("the master closed the connection");
      if (got < 0) return Status::Errorf("read: {}", std::strerror(errno));
      have += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  platform::UniqueFd fd_;
};

StatusOr<Connection> Connect(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  std::string error;
  while (!stopRequested) {
    auto fd = platform::ConnectUnix(path);
    if (fd.ok()) return Connection(std::move(*fd));
    error = fd.message();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Status::Errorf("cannot connect to {}: {}", path, error);
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class DemoSlave {
 public:
  DemoSlave(Connection connection, Json transaction)
      : conn_(std::move(connection)), transaction_(std::move(transaction)) {}

  Status Greet() {
    char cwd[4096] = ".";
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, ".");
    Json greeting = {{"app_dir", cwd},
                     {"protocol_version", 2},
                     {"agent_version", "demo"},
                     {"pid", static_cast<std::int32_t>(::getpid())}};
    if (Status s = conn_.Send("talvoren", greeting); !s.ok()) return s;
    StatusOr<Connection::Message> reply = conn_.Read();
    if (!reply.ok()) return reply.status().Prefixed("greeting");
    if (reply->name != "connected") {
      return Status::Errorf("the master answered the greeting with \"{}\"", reply->name);
    }
    Print(fmt::format("greeted as pid {}; the master answered connected {}", ::getpid(),
                      reply->param));
    // Names the service of the bundled transaction, as an agent does once.
    Json service = {{"type", 4},
                    {"text", "POST /shop/checkout"},
                    {"text_hash", transaction_["zoriv_data"].value("service_hash", 0)}};
    return conn_.Send("record_text", service);
  }

  // One pass a second until stopped or disconnected.
  Status Run() {
    for (int second = 0; !stopRequested; ++second) {
      if (second < kInitialTransactions || second % kTransactionPeriodSeconds == 0) {
        if (Status s = SendTransaction(); !s.ok()) return s;
        if (Status s = SendMetrics(); !s.ok()) return s;
      }
      if (Status s = WaitASecond(); !s.ok()) return s;
    }
    return Status::Ok();
  }

 private:
  Status SendTransaction() {
    ++sent_;
    Json end = transaction_;
    std::int64_t txid = end["zoriv_data"].value("txid", std::int64_t{0}) + sent_;
    end["zoriv_data"]["txid"] = txid;
    end["zoriv_data"]["end_time"] = NowMillis();
    end["profile_data"]["txid"] = txid;
    if (Status s = conn_.Send("start_service", Json{{"txid", txid}}); !s.ok()) return s;
    if (Status s = conn_.Send("end_service", end); !s.ok()) return s;
    Print(fmt::format("sent transaction {} (txid {})", sent_, txid));
    return Status::Ok();
  }

  Status SendMetrics() {
    Json metric = {{"gc_time", 7 * sent_},
                   {"gc_count", 3 * sent_},
                   {"gc_gen_time", {0.5, 0.25, 0.0, 0.0}},
                   {"db_connection", {4, 1 + sent_ % 3}},
                   {"uncollectable_count", 0}};
    return conn_.Send("record_metric", metric);
  }

  // Waits one second for the master; what it sends meanwhile is shown.
  Status WaitASecond() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stopRequested) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Ok();
      pollfd p{conn_.fd(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return Status::Errorf("poll: {}", std::strerror(errno));
      if (ready <= 0) continue;
      StatusOr<Connection::Message> m = conn_.Read();
      if (!m.ok()) return m.status();
      Print(fmt::format("the master sent {}{}{}", m->name, m->param.empty() ? "" : " ", m->param));
    }
    return Status::Ok();
  }

  Connection conn_;
  Json transaction_;
  std::int64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: talvoren-demo-slave <socket path> <transaction file>\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  StatusOr<Json> transaction = LoadTransaction(argv[2]);
  if (!transaction.ok()) {
    std::fprintf(stderr, "talvoren-demo-slave: %s\n", transaction.message().c_str());
    return 1;
  }
  StatusOr<Connection> connection = Connect(argv[1]);
  if (!connection.ok()) {
    std::fprintf(stderr, "talvoren-demo-slave: %s\n", connection.message().c_str());
    return 1;
  }
  DemoSlave slave(std::move(*connection), std::move(*transaction));
  Status ended = slave.Greet();
  if (ended.ok()) ended = slave.Run();
  if (!ended.ok() && !stopRequested) {
    Print(ended.message());
    return 1;
  }
  Print("stopped");
  return 0;
}
