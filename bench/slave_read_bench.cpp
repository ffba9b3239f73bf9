// The master's cost to take in a slave's messages, against a raw read() of
// the same bytes from the same kind of socket in the same run. A peer thread
// keeps each socket full of 20 KB "end_service" messages; the figures are
// the reading thread's CPU time, so the peer's writing does not count.
//
// Counters: reads_per_msg (read system calls per message), and for
// BM_IngestVsRawRead the ratio of the master's CPU per message to the raw
// reader's.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig/config.h"
#include "agent/exit_channel.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "common/log.h"
#include "platform/unique_fd.h"

namespace {

constexpr std::size_t kParamBytes = 20 * 1024;

// An end_service parameter of kParamBytes: a transaction point and a profile
// of many small elements, as an agent writes them.
std::string EndServiceParam() {
  std::string json = R"({"zoriv_data":{"txid":123456789,"service_hash":-42,"elapsed":17},)"
                     R"("profile_data":{"txid":123456789,"service_hash":-42,"profiles":[)";
  for (int i = 0; json.size() < kParamBytes - 200; ++i) {
    if (i > 0) json += ',';
    json += R"({"type":3,"start_time":)" + std::to_string(1700000000000 + i) + R"(,"elapsed":)" +
            std::to_string(i % 97) +
            R"(,"sql":"select a, b from t where id = ? and name = 'x'","hash":)" +
            std::to_string(i * 7919) + "}";
  }
  json += "]}}";
  json += std::string(kParamBytes - json.size(), ' ');
  return json;
}

std::string Message() {
  std::string param = EndServiceParam();
  std::string bytes;
  bytes.push_back(static_cast<char>(11));
  bytes += "end_service";
  auto n = static_cast<std::uint32_t>(param.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(n >> shift));
  return bytes + param;
}

// A socket pair whose far end a thread keeps writing `message` into, back to
// back, until the feed ends.
class Feed {
 public:
  explicit Feed(const std::string& message) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    near_ = platform::UniqueFd(fds[0]);
    far_ = platform::UniqueFd(fds[1]);
    std::string block;
    for (int i = 0; i < 16; ++i) block += message;
    writer_ = std::thread([this, block] {
      while (!stop_) {
        std::size_t off = 0;
        while (off < block.size()) {
          ssize_t sent = ::send(far_.get(), block.data() + off, block.size() - off, MSG_NOSIGNAL);
          if (sent <= 0) return;
          off += static_cast<std::size_t>(sent);
        }
      }
    });
  }
  ~Feed() {
    stop_ = true;
    ::shutdown(far_.get(), SHUT_RDWR);
    ::shutdown(near_.get(), SHUT_RDWR);
    writer_.join();
  }
  platform::UniqueFd TakeNear() { return std::move(near_); }
  int near() const { return near_.get(); }

 private:
  platform::UniqueFd near_;
  platform::UniqueFd far_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The master side of one slave connection fed by a Feed.
struct Ingest {
  explicit Ingest(Feed& feed)
      : master(agent::NewMaster("/nonexistent/bench.sock", AppConfig::Config{}, channel)),
        slave(agent::NewSlave(master, feed.TakeNear())) {}
  // One message through the slave's handler table (which reads it whole and
  // drops it, as every handler does today; no link is needed for that).
  bool Route() {
    auto name = slave->readCmd();
    if (!name.ok()) return false;
    bool ok = slave->routeCommand(*name).ok();
    slave->finishMessage();
    return ok;
  }
  // One message read and parsed, as a handler that decodes it will.
  bool Parse() {
    auto name = slave->readCmd();
    if (!name.ok()) return false;
    bool ok = slave->readParamValue().ok();
    slave->finishMessage();
    return ok;
  }
  agent::ExitChannel channel;
  std::shared_ptr<agent::Master> master;
  std::shared_ptr<agent::Slave> slave;
};

// The baseline: the same bytes taken with plain read() calls into one
// buffer, with no framing and no copy.
struct RawReader {
  explicit RawReader(int fd, std::size_t messageBytes)
      : fd(fd), messageBytes(messageBytes), buffer(64 * 1024) {}
  bool ReadMessage() {
    std::size_t left = messageBytes;
    while (left > 0) {
      ++calls;
      ssize_t got = ::read(fd, buffer.data(), std::min(left, buffer.size()));
      if (got <= 0) return false;
      left -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd;
  std::size_t messageBytes;
  std::vector<char> buffer;
  std::uint64_t calls = 0;
};

double ThreadCpuNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void Quiet() {
  static const bool quiet = common::OpenProcessLogFile("/dev/null").ok();
  (void)quiet;
}

// Arg 0: the message dropped, 1: parsed.
void BM_SlaveIngest(benchmark::State& state) {
  Quiet();
  const bool parse = state.range(0) == 1;
  std::string message = Message();
  Feed feed(message);
  Ingest ingest(feed);
  for (auto _ : state) {
    if (!(parse ? ingest.Parse() : ingest.Route())) state.SkipWithError("stream ended");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  state.counters["reads_per_msg"] =
      static_cast<double>(ingest.slave->reader().readCalls()) / state.iterations();
}
BENCHMARK(BM_SlaveIngest)->Arg(0)->Arg(1);

void BM_RawRead(benchmark::State& state) {
  std::string message = Message();
  Feed feed(message);
  RawReader raw(feed.near(), message.size());
  for (auto _ : state) {
    if (!raw.ReadMessage()) state.SkipWithError("stream ended");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  state.counters["reads_per_msg"] = static_cast<double>(raw.calls) / state.iterations();
}
BENCHMARK(BM_RawRead);

// Both readers in turn, batch by batch, so that the ratio compares them
// under the same conditions. Arg 0: the message dropped, 1: parsed.
void BM_IngestVsRawRead(benchmark::State& state) {
  Quiet();
  const bool parse = state.range(0) == 1;
  constexpr int kBatch = 64;
  std::string message = Message();
  Feed slaveFeed(message);
  Feed rawFeed(message);
  Ingest ingest(slaveFeed);
  RawReader raw(rawFeed.near(), message.size());
  double slaveNs = 0;
  double rawNs = 0;
  std::int64_t messages = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuNs();
    for (int i = 0; i < kBatch; ++i) {
      if (!(parse ? ingest.Parse() : ingest.Route())) state.SkipWithError("stream ended");
    }
    double t1 = ThreadCpuNs();
    for (int i = 0; i < kBatch; ++i) {
      if (!raw.ReadMessage()) state.SkipWithError("stream ended");
    }
    double t2 = ThreadCpuNs();
    slaveNs += t1 - t0;
    rawNs += t2 - t1;
    messages += kBatch;
  }
  state.counters["master_ns_per_msg"] = slaveNs / messages;
  state.counters["raw_ns_per_msg"] = rawNs / messages;
  state.counters["ratio"] = slaveNs / rawNs;
  state.counters["reads_per_msg"] =
      static_cast<double>(ingest.slave->reader().readCalls()) / messages;
  state.counters["raw_reads_per_msg"] = static_cast<double>(raw.calls) / messages;
}
BENCHMARK(BM_IngestVsRawRead)->Arg(0)->Arg(1);

}  // namespace
