// What a large request from the data server costs the real master binary:
// peak RSS above its level before the request, RSS after the answer, and
// the time to the answer. A scripted data server on loopback sends each
// request once; the master under test is the binary named on the command
// line (default: the one built beside this program), so that an older
// build can be measured the same way.
//
// Requests (as the probes of the release binary sent them):
//   120/70  a 60 MiB TLIST of BYTEs
//   140/30  a 60 MiB TMAP (5.7 million entries)
//   120/102 a TMAP of 2 million unknown keys (22 MB)
//   140/30  a 64 MiB TMAP of the smallest distinct entries (the most keys
//           per byte: the heaviest map to make)
// Each figure is set against the request's size: the target is a peak of
// at most 3 times the size plus 16 MiB, and RSS back within 16 MiB of its
// level before. In the same run, the decode alone of each body in this
// process (check, make, walk every element) against a plain byte scan of
// the same bytes, with the peak RSS it adds as a share of the body's size
// (the body itself is held already; Decode of bytes it does not own copies
// a list or map, which the master's shared bodies do not).
//
// Usage: request_cost [path-to-talvoren-proxy [part of a request's name]]

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/typed_value.h"
#include "fakes/proxy_process.h"
#include "fakes/scripted_data_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace PE = ProtocolExtension;

constexpr double kMiB = 1024.0 * 1024.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/<pid>/status in kB, as bytes.
double StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

// Resets the peak RSS (VmHWM) to the current RSS.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// The master under test on a configuration in `dir`, pointed at `port`.
class Master {
 public:
  Master(const std::string& binary, const fs::path& dir, std::uint16_t port)
      : process_(dir.string(), {WriteConfig(dir, port), (dir / "proxy.sock").string()}, {},
                 {"DBG_SERVER_ADDRESS", "EKVAR_LOG_LEVEL", "AGENT_PY_DBG", "APP_DIR_ROOT",
                  "TALVOREN_CONFIG_FILE"},
                 binary) {}
  pid_t pid() const { return process_.pid(); }
  bool Alive() const { return process_.started() && ::kill(process_.pid(), 0) == 0; }

 private:
  static std::string WriteConfig(const fs::path& dir, std::uint16_t port) {
    std::string config = (dir / "talvoren.ini").string();
    std::ofstream(config) << "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " << port
                          << "\ndomain_id = 3\ninst_id = 4\nlog_dir = " << (dir / "logs").string()
                          << "\nservice_dump_dir = " << (dir / "dumps").string() << "\n";
    return config;
  }

  fakes::ProxyProcess process_;
};

// The answer to the request with `key`, within `limit`.
std::optional<fakes::ScriptedDataServer::Received> AnswerTo(fakes::ScriptedDataServer& server,
                                                            std::uint32_t key,
                                                            Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    for (auto& p : server.Packets()) {
      if (p.type == PE::PacketType_Response && p.requestKey == key) return p;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

bool Probe(fakes::ScriptedDataServer& server, Clock::duration limit) {
  auto key = server.SendRequest(170, 30);
  return key && AnswerTo(server, *key, limit).has_value();
}

// ---- request bodies

common::ByteBuffer Head(std::uint8_t code, std::uint32_t count) {
  common::ByteBuffer out = {code};
  ByteOrder::WriteInt32(out, static_cast<std::int32_t>(count));
  return out;
}

common::ByteBuffer ListOfBytes(std::size_t bytes) {
  const auto n = static_cast<std::uint32_t>((bytes - 5) / 2);
  common::ByteBuffer out = Head(0x31, n);
  out.reserve(5 + 2 * static_cast<std::size_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) out.insert(out.end(), {0x01, static_cast<std::uint8_t>(i)});
  return out;
}

// Entries of an 8-character key and a BYTE: 11 bytes each.
common::ByteBuffer MapOfKeys(std::uint32_t n) {
  common::ByteBuffer out = Head(0x32, n);
  out.reserve(5 + 11 * static_cast<std::size_t>(n));
  char key[16];
  for (std::uint32_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof(key), "u%07u", i);
    ByteOrder::WriteTinyString(out, key);
    out.insert(out.end(), {0x01, 1});
  }
  return out;
}

// Entries of a 3-byte key and a BYTE (6 bytes each), every key distinct.
common::ByteBuffer MapOfShortestKeys(std::size_t bytes) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>((bytes - 5) / 6, 1u << 24));
  common::ByteBuffer out = Head(0x32, n);
  out.reserve(5 + 6 * static_cast<std::size_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    out.insert(out.end(), {3, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i), 0x01, 1});
  }
  return out;
}

struct Request {
  const char* name;
  common::CommandKey cmd;
  common::SubCommandKey sub;
  std::function<common::ByteBuffer()> body;
};

// Decodes the body in this process and reads every element once.
void DecodeAndWalk(const common::ByteBuffer& body) {
  auto decoded = PE::Decode(body);
  if (!decoded.ok() || *decoded == nullptr) std::abort();
  std::size_t seen = 0;
  if (auto* list = dynamic_cast<const PE::TLIST*>(decoded->get())) {
    for (const auto& element : list->Data) seen += element ? 1 : 0;
  } else if (auto* map = dynamic_cast<const PE::TMAP*>(decoded->get())) {
    for (const auto& [key, value] : map->Data) seen += value ? key.size() + 1 : 0;
  }
  if (seen == 0) std::abort();
}

template <typename F>
double Best(F f, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : TALVOREN_PROXY_BINARY;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / ("request_cost_" + std::to_string(::getpid()));
  fs::create_directories(dir / "logs");
  fs::create_directories(dir / "dumps");

  const Request requests[] = {
      {"120/70 TLIST of BYTEs, 60 MiB", 120, 70, [] { return ListOfBytes(60u << 20); }},
      {"140/30 TMAP, 60 MiB", 140, 30, [] { return MapOfKeys((60u << 20) / 11); }},
      {"120/102 2 million unknown keys", 120, 102, [] { return MapOfKeys(2000000); }},
      {"140/30 TMAP of 3-byte keys, 64 MiB", 140, 30,
       [] { return MapOfShortestKeys((64u << 20) - 64); }},
  };

  std::printf("master: %s\n", binary.c_str());
  std::printf("%-36s %9s %9s %9s %7s %9s %9s %8s %s\n", "request", "size MiB", "RSS0 MiB",
              "peak+MiB", "peak/sz", "after+MiB", "probe+MiB", "answer s", "target");
  bool all_met = true;
  for (const Request& r : requests) {
    if (std::string(r.name).find(only) == std::string::npos) continue;
    common::ByteBuffer body = r.body();
    fakes::ScriptedDataServer server;
    server.SetSessionScript(
        [](const PE::InputPacketData&) { return fakes::ScriptedDataServer::SuccessAnswer(60000); });
    Master master(binary, dir, server.port());
    bool session = false;
    for (int i = 0; i < 100 && !session && master.Alive(); ++i) {
      if (server.SessionRequests() == 0) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      session = Probe(server, 500ms);
    }
    if (!session) {
      std::printf("%-36s no session\n", r.name);
      return 1;
    }
    // A few small requests first, so that the level before is settled.
    for (int i = 0; i < 5; ++i) Probe(server, 5s);
    std::this_thread::sleep_for(300ms);
    const pid_t pid = master.pid();
    const double before = StatusBytes(pid, "VmRSS");
    if (!ResetPeak(pid)) std::printf("(cannot reset the peak: it counts from the start)\n");

    const auto start = Clock::now();
    auto key = server.SendRequest(r.cmd, r.sub, body);
    auto answer = key ? AnswerTo(server, *key, 300s) : std::nullopt;
    const double answered = Seconds(Clock::now() - start);
    const double peak = StatusBytes(pid, "VmHWM");
    std::this_thread::sleep_for(200ms);
    const double after = StatusBytes(pid, "VmRSS");
    const bool probed = Probe(server, 30s);
    std::this_thread::sleep_for(200ms);
    const double after_probe = StatusBytes(pid, "VmRSS");

    const double size = static_cast<double>(body.size());
    const bool met = answer && probed && peak - before <= 3 * size + 16 * kMiB &&
                     after_probe - before <= 16 * kMiB;
    all_met = all_met && met;
    std::printf("%-36s %9.1f %9.1f %9.1f %7.2f %9.1f %9.1f %8.2f %s%s\n", r.name, size / kMiB,
                before / kMiB, (peak - before) / kMiB, (peak - before) / size,
                (after - before) / kMiB, (after_probe - before) / kMiB, answered,
                met ? "met" : "MISSED", answer ? "" : " (no answer)");
  }

  std::printf("\ndecode in this process (check, make, read every element once), best of 3\n");
  std::printf("%-36s %10s %10s %10s %10s\n", "body", "decode s", "MB/s", "x scan", "peak/sz");
  const pid_t self = ::getpid();
  for (const Request& r : requests) {
    if (std::string(r.name).find(only) == std::string::npos) continue;
    common::ByteBuffer body = r.body();
    // What earlier rows freed would otherwise serve this one unseen.
    ::malloc_trim(0);
    const double rss = StatusBytes(self, "VmRSS");
    ResetPeak(self);
    DecodeAndWalk(body);
    const double peak = (StatusBytes(self, "VmHWM") - rss) / static_cast<double>(body.size());
    const double decode = Best([&] { DecodeAndWalk(body); }, 3);
    volatile unsigned sink = 0;
    const double scan = Best([&] { sink = std::accumulate(body.begin(), body.end(), 0u); }, 3);
    (void)sink;
    std::printf("%-36s %10.3f %10.1f %10.1f %10.2f\n", r.name, decode, body.size() / decode / 1e6,
                decode / scan, peak);
  }
  fs::remove_all(dir);
  std::printf("\n%s\n", all_met ? "every target met" : "a target MISSED");
  return all_met ? 0 : 1;
}
