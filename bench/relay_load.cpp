// The whole relay under load: the real master binary between slave threads
// on its Unix socket and a sink data server on loopback, both in this
// program. The sink answers the banner and the session, decodes every frame
// and counts records; the transaction record (the last one the master sends
// for an end_service) carries the transaction id, from which it acknowledges
// the slave and takes the latency.
//
// Default mode, per message size (1 KB, 20 KB, 200 KB):
//   closed loop: each slave keeps at most kWindow transactions unacknowledged
//                by the sink; the rate is the maximum the relay sustains.
//   open loop:   half that rate, paced per slave; master CPU per 1000
//                transactions and per GB, and the latency from the slave's
//                write to the sink's receipt of the transaction record.
// and once: idle RSS and CPU (session open, no slaves), peak RSS after 64
// slaves at 200 KB. In the same run it measures a raw Unix-socket message
// rate and a bare simdjson parse of the same messages, and prints the
// master's figures as ratios to them.
//
// Soak mode (--soak=SECONDS): 64 slaves at half the 20 KB rate while the
// sink drops the connection, stalls reading and answers slowly at random;
// it accounts for every record the slaves caused.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "fakes/slave_client.h"
#include "net/frame_reader.h"

// The spawned master gets this process's environment, minus the names the Master constructor
// filters out.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWindow = 4;  // closed loop: unacknowledged transactions per slave
// Bounds the slave index that a transaction id can carry. It sizes every per-slave array in Sink
// and SlaveStats, and main clamps --slaves and --soak-slaves to it.
constexpr int kMaxSlaves = 256;
// The high 16 bits hold this marker, bits 32 to 47 the slave index and the low 32 bits the
// sequence number. For example, slave 3 and sequence 5 give 0x54A1000300000005. The marker alone
// already needs 19 decimal digits, and the lower fields are too small to add a twentieth, so every
// id has the same decimal length.
constexpr std::uint64_t kTxMagic = 0x54A1ull << 48;  // txid = magic | slave << 32 | seq
// Each slave's send times go into a ring with this many slots, indexed by sequence modulo the
// size. Sequences 65536 apart share a slot.
constexpr std::size_t kLatencyRing = 1 << 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: the baselines are rated per second of
// their own CPU, as the master is, so that a busy machine changes both alike.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// Steady-clock nanoseconds, comparable across threads. Latency is taken as the sink's NowNs minus
// the slave's stored NowNs, and the sink treats a slot value of 0 as never written.
std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

// Exits with status 2 on any unreadable file. This includes the /proc files of a master that has
// already gone, so a sample taken after the master ends stops the whole program.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ------------------------------------------------------------ messages

// One end_service message whose two "txid" values can be rewritten in place
// (19 digits: every id this program makes has that many).
struct Payload {
  std::string label;
  std::string param;  // the JSON text
  std::string message;
  std::vector<std::size_t> txidAt;  // offsets of the digits in `message`

  // Reads the JSON and replaces each "txid" value with the 19-digit marker as a placeholder. It
  // wraps the result as an end_service slave message and records where each placeholder's digits
  // sit inside that message.
  static Payload Load(const std::string& label, const std::string& path) {
    Payload p;
    p.label = label;
    std::string json = ReadFile(path);
    // Only this exact spelling, with one space after the colon, is found. Ids written any other
    // way stay as they are in the file.
    const std::string key = "\"txid\": ";
    std::string digits = std::to_string(kTxMagic);  // 19 digits
    std::string out;
    std::vector<std::size_t> at;
    std::size_t pos = 0;
    // Copies the text between matches unchanged and records each value's position in `out`, not in
    // `json`. The old value can have a different length from the 19 placeholder digits.
    for (std::size_t k; (k = json.find(key, pos)) != std::string::npos;) {
      std::size_t v = k + key.size();
      std::size_t end = v;
      // Skips the old value: digits and minus signs up to the first other character.
      while (end < json.size() &&
             (std::isdigit(static_cast<unsigned char>(json[end])) || json[end] == '-'))
        ++end;
      out.append(json, pos, v - pos);
      at.push_back(out.size());
      out += digits;
      pos = end;
    }
    out.append(json, pos, std::string::npos);
    p.param = out;
    p.message = fakes::EncodeSlaveMessage("end_service", out);
    // The length of whatever the encoding puts before the parameter, taken as a size difference.
    // This assumes the parameter text ends the message, and it turns offsets into `out` into
    // offsets into `message`.
    std::size_t head = p.message.size() - out.size();
    for (std::size_t a : at) p.txidAt.push_back(head + a);
    return p;
  }

  // Overwrites the digits in place, so the message length never changes. This relies on every id
  // having exactly as many digits as the placeholder.
  static void SetTxid(std::string& message, const std::vector<std::size_t>& at, std::uint64_t id) {
    char digits[32];
    int n = std::snprintf(digits, sizeof digits, "%" PRIu64, id);
    for (std::size_t a : at) std::memcpy(message.data() + a, digits, static_cast<std::size_t>(n));
  }
};

// Loops over partial sends until all bytes are written and retries on EINTR. It returns false on
// an error or a zero-byte send; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Same loop for reads. End of stream, returning 0, counts as failure, so a short message is never
// reported as read.
bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ------------------------------------------------------------ /proc

struct ProcSample {
  // Clock ticks from /proc converted to seconds. The resolution is one tick, which is why the idle
  // figure uses ThreadsRunNs instead.
  double cpuSeconds = 0;  // utime + stime from /proc/<pid>/stat
  // Both values come from the VmRSS and VmHWM lines of /proc/<pid>/status, in KiB.
  long rssKb = 0, hwmKb = 0;
  int fds = 0;
};

// utime + stime, or one of them.
enum class CpuPart { All, User, System };
// Parses fields 14 (utime) and 15 (stime) of /proc/<pid>/stat and divides the ticks by
// _SC_CLK_TCK. For example, 250 ticks at 100 ticks per second is 2.5 s.
double CpuSeconds(pid_t pid, CpuPart part = CpuPart::All) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 is in parentheses and may itself contain spaces or ')'. Parsing
  // therefore resumes two characters after the last ')', at field 3.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counts fields from 3 so the index matches the field numbers in /proc/<pid>/stat. The loop
  // stops at 15 or at the end of the text.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  unsigned long long ticks = part == CpuPart::User     ? utime
                             : part == CpuPart::System ? stime
                                                       : utime + stime;
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Run time of every live thread in ns (schedstat): finer than the clock
// ticks of /proc/<pid>/stat, for the idle figure.
std::uint64_t ThreadsRunNs(pid_t pid) {
  // Sums the first schedstat field, the nanoseconds on CPU, of each thread directory. A thread
  // that ends between two calls drops out of the sum.
  std::uint64_t sum = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path() / "schedstat");
    std::uint64_t ns = 0;
    // A thread that exits while the directory is being walked gives an unreadable file. It is
    // simply left out.
    if (in >> ns) sum += ns;
  }
  return sum;
}

// One snapshot of the master: CPU seconds, current and peak RSS, and the number of open
// descriptors.
ProcSample Sample(pid_t pid) {
  ProcSample s;
  s.cpuSeconds = CpuSeconds(pid);
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // atol skips the spaces after the colon and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  // With the error code, an unreadable fd directory yields a count of 0 instead of an exception.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); ++it) {
    ++s.fds;
  }
  return s;
}

// ------------------------------------------------------------ the sink

// Reads the connection through a large buffer so that the sink's own reads
// are not what limits the relay.
class BufferedSource final : public net::IByteSource {
 public:
  BufferedSource(int fd, const std::atomic<bool>& stalled)
      : fd_(fd), stalled_(stalled), buf_(1 << 20) {}
  // Fills `out` completely or fails. It calls recv only when the buffer is empty, so one large
  // recv serves many small frame reads.
  common::Status ReadFull(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      if (pos_ == end_) {
        while (stalled_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(5ms);
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // An error or end of stream fails the read. PacketReader's caller then sees a failed
        // result, and Serve ends the connection.
        if (n <= 0) return common::Status::Error("end of stream");
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        bytes += static_cast<std::uint64_t>(n);
      }
      // Takes the smaller of what is still wanted and what is buffered, so one ReadFull may use
      // several recv calls.
      std::size_t take = std::min(out.size() - got, end_ - pos_);
      std::memcpy(out.data() + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return common::Status::Ok();
  }
  // Total bytes received on this connection. Serve adds the growth to Sink::bytes after each
  // complete packet.
  std::uint64_t bytes = 0;

 private:
  int fd_;
  const std::atomic<bool>& stalled_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// A fake data server on loopback. It accepts connections on its own thread and serves each on a
// thread of its own, answering banner and session. It counts profile, transaction and other
// records, and acknowledges transactions to the slave threads through `acked`. Its fault switches
// (`stalled`, `sessionDelayMs`, DropConnection) are set from the soak's main thread while the
// serving threads read them.
class Sink {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname
  // for the master's configuration.
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (auto& a : acked) a.store(0);
    // One ring of send times per possible slave, allocated up front. Slave threads store and the
    // sink loads them without locks.
    for (auto& s : sentAt) s = std::make_unique<std::atomic<std::int64_t>[]>(kLatencyRing);
    accept_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  }
  // Shutting the listener down makes the blocked accept fail, so AcceptLoop returns and the join
  // finishes. DropConnection then wakes the serving thread's recv.
  ~Sink() {
    accept_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    accept_.join();
    DropConnection();
    std::vector<std::jthread> servers;
    {
      std::scoped_lock lock(mutex_);
      // The serving threads are moved out under the lock and joined outside it. Serve locks mutex_
      // as it ends, so joining while holding the lock would wait forever.
      servers.swap(servers_);
    }
    servers.clear();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Chaos for the soak.
  void DropConnection() {
    {
      std::scoped_lock lock(trackMutex);
      // Opens a down window with end 0. Serve fills in the end when it answers the next session,
      // and RunSoak closes any window still open at its own end.
      downWindows.push_back({NowNs(), 0});
    }
    std::scoped_lock lock(mutex_);
    // Only the newest connection is dropped. The serving thread's read fails, and it closes the
    // descriptor itself.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  // Set and cleared by the soak's fault loop; BufferedSource polls it before each recv.
  std::atomic<bool> stalled{false};
  // Milliseconds Serve sleeps before answering a session request; 0 means no delay.
  std::atomic<int> sessionDelayMs{0};

  // Latency sampling: slaves store their write times, the sink adds the
  // latency of each transaction record while `sampling` holds.
  std::atomic<bool> sampling{false};
  // Returns the samples gathered so far and leaves the list empty. OpenLoop calls it once to throw
  // away warm-up samples before it turns `sampling` on.
  std::vector<double> TakeLatencies() {
    std::scoped_lock lock(latMutex_);
    std::vector<double> out;
    out.swap(latencies_);
    return out;
  }

  // Per slave, a count of transaction records received. Closed-loop senders wait on it, and Count
  // notifies it after each increment.
  std::atomic<std::uint64_t> acked[kMaxSlaves];
  // Written by slave i before each write, read by the sink when that transaction's record arrives.
  std::unique_ptr<std::atomic<std::int64_t>[]> sentAt[kMaxSlaves];

  // Soak: every transaction received, by slave and sequence number, and the
  // times the link was down (from a drop to the next session answer).
  std::atomic<bool> tracking{false};
  std::mutex trackMutex;
  // Indexed by sequence number: 1 where the transaction record arrived. Guarded by trackMutex and
  // filled only while `tracking` holds.
  std::vector<std::uint8_t> received[kMaxSlaves];
  std::vector<std::pair<std::int64_t, std::int64_t>> downWindows;

  // Totals over the whole run and all connections. Phases subtract a value read at their start.
  std::atomic<std::uint64_t> transactions{0}, profiles{0}, otherRecords{0}, bytes{0};
  std::atomic<int> sessions{0}, connections{0};
  // True from the first session answer on a connection until that connection's serving thread
  // ends.
  std::atomic<bool> sessionUp{false};

 private:
  // Each accepted connection gets its own thread. A new connection after a drop is served while
  // the old thread may still be finishing.
  void AcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Any other accept error, including the one caused by shutting the listener in the
        // destructor, ends the loop.
        return;
      }
      connections.fetch_add(1);
      std::scoped_lock lock(mutex_);
      servers_.emplace_back([this, fd](std::stop_token s) { Serve(fd, s); });
    }
  }

  void Serve(int fd, std::stop_token stop) {
    {
      std::scoped_lock lock(mutex_);
      // The newest connection becomes the one that DropConnection shuts.
      current_ = fd;
    }
    BufferedSource source(fd, stalled);
    std::uint8_t banner[17];
    // Reads the 17-byte banner and sends the same bytes back before any packet. If the banner does
    // not arrive, the connection is closed without a session.
    if (source.ReadFull(banner).ok()) {
      WriteAll(fd, reinterpret_cast<const char*>(banner), sizeof banner);
      net::PacketReader reader(source);
      std::uint64_t counted = 0;
      while (!stop.stop_requested()) {
        auto read = net::ToObject(reader);
        // A failed read, or a result with neither a pending frame nor a packet, ends the
        // connection.
        if (!read.ok() || (!read->hasMorePacket && !read->protocolPacket)) break;
        // Only part of a multi-frame packet has arrived; the loop reads on until the packet is
        // whole.
        if (read->hasMorePacket) continue;
        const auto& p = *read->protocolPacket;
        // Bytes are credited per complete packet, as the growth of this connection's counter since
        // the last packet.
        bytes.fetch_add(source.bytes - counted, std::memory_order_relaxed);
        counted = source.bytes;
        // The session request gets an answer, optionally late. It also marks the link up and
        // closes the open down window, so a window spans from a drop to the next session answer.
        if (p.Type == ProtocolExtension::PacketType_Request && p.IsSessionResponse()) {
          if (int ms = sessionDelayMs.load(); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          AnswerSession(fd, p.RequestKey);
          sessions.fetch_add(1);
          sessionUp.store(true);
          {
            std::scoped_lock lock(trackMutex);
            // Only a window whose end is still 0 is closed, so a second session on the same link
            // leaves earlier windows as they were.
            if (!downWindows.empty() && downWindows.back().second == 0) {
              downWindows.back().second = NowNs();
            }
          }
          continue;
        }
        // Only requests with command key 722 carry records; everything else the master sends is
        // read and ignored.
        if (p.Type != ProtocolExtension::PacketType_Request || p.CmdKey != 722) continue;
        Count(p.GetData());
      }
    }
    // Any end of the loop marks the link down. current_ is reset only if it still names this
    // descriptor, since a newer connection may have replaced it.
    sessionUp.store(false);
    std::scoped_lock lock(mutex_);
    if (current_ == fd) current_ = -1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Sends a successful response with the session's request key, holding a map with a result, a
  // version text and keepAliveTimeout 0.
  void AnswerSession(int fd, std::uint32_t requestKey) {
    ProtocolExtension::StreamTMAP m;
    m.AppendString("result", "SUCCESS");
    m.AppendString("dataServerVersionOrEmpty", "9.9.9");
    m.AppendInt32("keepAliveTimeout", 0);
    common::ByteBuffer body;
    m.WriteStream(body);
    auto answer = ProtocolExtension::InputPacketDataCreateForResponse(
        requestKey, common::CommandResultSuccessWithInfo,
        ProtocolExtension::InputPacketDefaultTimeOut);
    answer.Write(body);
    common::ByteBuffer frames;
    answer.GetPacketContents(frames);
    WriteAll(fd, reinterpret_cast<const char*>(frames.data()), frames.size());
  }

  // Classifies one record body by its first four bytes, read big-endian: 7 counts as a profile, 6
  // as a transaction, anything else (or a body under four bytes) as other. For a transaction it
  // finds the id and uses it to acknowledge the slave, mark the sequence received and take a
  // latency sample.
  void Count(const common::ByteBuffer& body) {
    if (body.size() < 4) {
      otherRecords.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // For example, bytes 00 00 00 06 give kind 6.
    std::uint32_t kind = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                         (std::uint32_t{body[2]} << 8) | body[3];
    if (kind == 7) {
      profiles.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (kind != 6) {
      otherRecords.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    transactions.fetch_add(1, std::memory_order_relaxed);
    // The id is an 8-byte item: length 8, then big-endian.
    static const std::uint8_t mark[3] = {0x08, 0x54, 0xA1};
    // Searches for the length byte 8 followed by the marker's top two bytes. This finds an id made
    // by this program no matter where in the record it sits.
    auto it = std::search(body.begin(), body.end(), mark, mark + 3);
    // Covers a missing id, where `it` equals end and the distance is 0, and an id cut short by the
    // end of the body. The record still counts as a transaction but acknowledges no one.
    if (body.end() - it < 9) return;
    std::uint64_t id = 0;
    for (int i = 1; i < 9; ++i) id = (id << 8) | it[i];
    // Decodes the id: for example, 0x54A1000300000005 gives slave 3 and sequence 5.
    auto slave = static_cast<int>((id >> 32) & 0xFFFF);
    auto seq = static_cast<std::uint32_t>(id);
    if (slave >= kMaxSlaves) return;
    // The increment and notify wake a closed-loop sender of slave `slave` that waits for room in
    // its window.
    acked[slave].fetch_add(1);
    acked[slave].notify_one();
    if (tracking.load(std::memory_order_relaxed)) {
      std::scoped_lock lock(trackMutex);
      auto& r = received[slave];
      // Grows the bitmap to at least seq + 1 entries and at least double its size, so the slave's
      // rising sequence numbers resize it only rarely.
      if (r.size() <= seq) r.resize(std::max<std::size_t>(seq + 1, r.size() * 2), 0);
      r[seq] = 1;
    }
    if (sampling.load(std::memory_order_relaxed)) {
      // A slot value of 0 means nothing was stored, and no sample is taken. Latency is recorded in
      // microseconds: nanoseconds divided by 1000.
      std::int64_t sent = sentAt[slave][seq % kLatencyRing].load(std::memory_order_relaxed);
      if (sent > 0) {
        std::scoped_lock lock(latMutex_);
        latencies_.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  // Descriptor of the newest served connection, or -1. Guarded by mutex_.
  int current_ = -1;
  std::vector<std::jthread> servers_;
  std::jthread accept_;
  std::mutex latMutex_;
  std::vector<double> latencies_;
};

// ------------------------------------------------------------ the master

class Master {
 public:
  // Writes a configuration pointing at the sink's port, with logs in dir/logs, and starts the
  // binary with the config path and a Unix socket path as its arguments. stdin comes from
  // /dev/null, and stdout and stderr go to files in dir.
  Master(const std::string& binary, const fs::path& dir, std::uint16_t port) : dir_(dir) {
    socket_ = (dir / "proxy.sock").string();
    logDir_ = (dir / "logs").string();
    std::string config = (dir / "talvoren.ini").string();
    std::ofstream(config) << "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " << port
                          << "\ndomain_id = 3\ninst_id = 4\nlog_dir = " << logDir_ << "\n";
    std::vector<std::string> args = {binary, config, socket_};
    std::vector<std::string> envs;
    // Copies the environment but leaves out the listed variable names, so they cannot change how
    // the spawned master runs.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (name == "DBG_SERVER_ADDRESS" || name == "EKVAR_LOG_LEVEL" || name == "AGENT_PY_DBG" ||
          name == "APP_DIR_ROOT" || name == "TALVOREN_CONFIG_FILE") {
        continue;
      }
      envs.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = (dir / "stdout.txt").string(), err = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions apply in the child only. The benchmark's own standard streams stay as they
    // are.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn does not search PATH, so `binary` must be a path that works as given. A failure
    // to start ends the program with status 2.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", binary.c_str());
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asks the master to stop with SIGTERM and polls for up to 100 × 50 ms = 5 s. It then kills it
  // with SIGKILL and waits, so no child is left behind. It does nothing if Alive already reaped
  // it.
  ~Master() {
    if (exited_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // False, after saying how it ended, once the master has exited.
  bool Alive() {
    // Once waitpid has reaped the child, its pid may not be waited on again, so the flag answers
    // every later call.
    if (exited_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs, so any result other than the pid means it is still
    // alive.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    std::fprintf(stderr, "the master ended (%s %d); its output is in %s\n",
                 WIFSIGNALED(status) ? "signal" : "exit status",
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), dir_.c_str());
    return false;
  }

  // Records dropped with a log line, from the agent log. A line that
  // repeats the last one within 5 s is not written; the next line written
  // carries, as "(<n>)", how many were left out, and they count for the
  // message of the line before it.
  struct Drops {
    long queueFull = 0, queuedLinkDown = 0, notSent = 0;
    long Total() const { return queueFull + queuedLinkDown + notSent; }
  };
  // Reads every file in the log directory as one text and adds up, per kind of message, the
  // records each line reports dropped, counting the lines left out as repeats too. RunSoak takes
  // the difference of two calls to get the soak's own drops.
  Drops CountDrops() const {
    std::string all;
    std::error_code ec;
    // A missing or unreadable directory yields no text and all counts 0.
    for (const auto& e : fs::directory_iterator(logDir_, ec)) all += ReadFile(e.path().string());
    Drops d;
    auto add = [&](const std::string& message, long times) {
      if (message.find("send queue full") != std::string::npos) {
        // A transaction's two records are refused together, in one line.
        long records = 1;
        // Without the phrase, a queue-full line counts one record. With it, the count is the
        // number just before the phrase: for example, "… 2 records of a transaction dropped"
        // counts 2, times `times`.
        if (auto at = message.find(" records of a transaction dropped"); at != std::string::npos) {
          // Searches backwards from just before the space that starts the phrase, to the space
          // before the number. The number then starts one character later, or at the start of the
          // text if there is no space.
          std::size_t from = message.rfind(' ', at - 1);
          from = from == std::string::npos ? 0 : from + 1;
          records = std::atol(message.c_str() + from);
        }
        d.queueFull += times * records;
      }
      if (message.find("record not sent, link down") != std::string::npos) d.notSent += times;
      // Same extraction for link-down drops: "… 12 queued records dropped, link down" adds 12 ×
      // times.
      if (auto at = message.find(" queued records dropped, link down"); at != std::string::npos) {
        std::size_t from = message.rfind(' ', at - 1);
        from = from == std::string::npos ? 0 : from + 1;
        d.queuedLinkDown += times * std::atol(message.c_str() + from);
      }
    };
    std::istringstream in(all);
    std::string previous;
    for (std::string line; std::getline(in, line);) {
      // Lines without the "](n) " form are skipped and do not change `previous`.
      std::size_t open = line.find("](");
      if (open == std::string::npos) continue;
      std::size_t close = line.find(") ", open);
      if (close == std::string::npos) continue;
      // For example, a line holding "](3) record not sent, link down" adds 3 to the message of the
      // line before it, then 1 to its own message. A count of 0 adds nothing to the previous
      // message.
      long repeats = std::atol(line.c_str() + open + 2);
      if (repeats > 0) add(previous, repeats);
      previous = line.substr(close + 2);
      add(previous, 1);
    }
    return d;
  }

 private:
  fs::path dir_;
  std::string socket_, logDir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// ------------------------------------------------------------ slaves

struct SlaveStats {
  // Soak: each slave's write times, by sequence number (index 0 unused).
  bool logSends = false;
  // Written only by slave i's sender thread and read after the group is gone. Index seq holds the
  // write time of that sequence.
  std::vector<std::int64_t> sendLog[kMaxSlaves];
  // Counts only messages written completely to the master's socket.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> failed{0};
};

// `n` slave threads replaying `payload`: closed loop (rate 0: at most
// kWindow unacknowledged transactions each) or paced to `rate` transactions
// per second in total. Each slave also drains what the master sends it.
class SlaveGroup {
 public:
  // Starts the slaves in index order. A slave that cannot connect or greet is counted in `failed`
  // and skipped, but its index is still used up, so indexes can have gaps.
  SlaveGroup(const Master& master, Sink& sink, const Payload& payload, int n, double rate,
             SlaveStats& stats)
      : sink_(sink) {
    for (int i = 0; i < n; ++i) {
      fakes::SlaveClient client(master.socket());
      // Greets with this process's pid, so all slaves in a group present the same pid.
      if (!client.connected() || !client.Greet(::getpid())) {
        stats.failed.fetch_add(1);
        continue;
      }
      // The group keeps its own copy of the descriptor. It can shut down and close it in its
      // destructor whatever the moved client does with the original.
      int fd = ::dup(client.fd());
      fds_.push_back(fd);
      // The master's replies to the slave are read and thrown away, so they never fill the socket
      // and block the master.
      drainers_.emplace_back([fd] {
        std::vector<char> buf(64 * 1024);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
      });
      senders_.emplace_back([this, fd, i, n, rate, &payload, &stats](std::stop_token stop) {
        std::string message = payload.message;
        // Acknowledgements of the same slave index from an earlier group are already in the
        // counter. Starting from its current value makes the window count this group's
        // transactions.
        std::uint64_t base = sink_.acked[i].load();
        Clock::duration interval{};
        auto next = Clock::now();
        if (rate > 0) {
          // With pacing, each slave sends every n/rate seconds. For example, 16 slaves at 1000
          // tx/s in total give 16 ms per slave.
          interval =
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
          // Staggers the slaves' first writes across one interval: in the example above, slave i
          // starts i ms later, so the writes do not all arrive at once.
          next += interval * i / n;
        }
        for (std::uint32_t seq = 1; !stop.stop_requested(); ++seq) {
          if (rate > 0) {
            // Deadlines advance by whole intervals from the start, so a late wake-up does not
            // shift later sends. A slave that falls behind sends back to back until it catches up.
            std::this_thread::sleep_until(next);
            next += interval;
          } else {
            for (;;) {
              std::uint64_t a = sink_.acked[i].load();
              // Late acknowledgements of an earlier group count as room.
              if (seq - 1 < (a - base) + kWindow || stop.stop_requested()) break;
              // Blocks until the counter differs from `a`. Count's notify or the destructor's
              // waker ends the wait, and the loop then checks the window and the stop again.
              sink_.acked[i].wait(a);
            }
            if (stop.stop_requested()) break;
          }
          // The first transaction of slave 2 has id 0x54A1000200000001; sequence numbers start at
          // 1.
          std::uint64_t id = kTxMagic | (std::uint64_t(i) << 32) | seq;
          Payload::SetTxid(message, payload.txidAt, id);
          std::int64_t now = NowNs();
          // Stored before the write, so the latency includes the time spent writing the message to
          // the master.
          sink_.sentAt[i][seq % kLatencyRing].store(now, std::memory_order_relaxed);
          if (stats.logSends) {
            auto& log = stats.sendLog[i];
            // Index 0 is a placeholder, so log[seq] holds the time of sequence seq.
            if (log.empty()) log.push_back(0);
            log.push_back(now);
          }
          // A failed write means the master closed the socket or it was shut down. The sender
          // stops sending.
          if (!WriteAll(fd, message.data(), message.size())) break;
          stats.sent.fetch_add(1, std::memory_order_relaxed);
        }
      });
      clients_.push_back(std::move(client));
    }
  }
  // The senders must all stop before the descriptors are closed. A sender may be waiting on
  // `acked` or blocked in a write, so both kinds of waits are woken.
  ~SlaveGroup() {
    for (auto& s : senders_) s.request_stop();
    // Wake closed-loop waiters until they have all seen the stop.
    std::atomic<bool> done{false};
    // A single notify could arrive between a waiter's stop check and its wait. Notifying every
    // millisecond until the senders have joined wakes each one eventually.
    std::jthread waker([&] {
      while (!done) {
        for (auto& a : sink_.acked) a.notify_all();
        std::this_thread::sleep_for(1ms);
      }
    });
    // Shutting the sockets down fails blocked writes, and makes the drainers' reads return 0 so
    // their loops end.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Destroying the jthreads joins every sender, after which `done` lets the waker end.
    senders_.clear();
    done = true;
    for (auto& d : drainers_) d.join();
    // Closed only after all threads using them have ended, so no thread reads a descriptor that
    // has been closed and possibly reused.
    for (int fd : fds_) ::close(fd);
  }

 private:
  Sink& sink_;
  std::vector<fakes::SlaveClient> clients_;
  std::vector<int> fds_;
  std::vector<std::jthread> senders_;
  std::vector<std::thread> drainers_;
};

// ------------------------------------------------------------ baselines

// Messages per second of the reader's CPU through one Unix socket pair, the reader reading each
// message as the master's framing needs it (header, then the parameter).
double RawSocketRate(const Payload& p, double seconds) {
  // One writer thread repeats a block of whole messages into a socket pair. This thread reads
  // message after message with two reads each, and the rate is divided by this thread's CPU time,
  // not the wall clock.
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::atomic<bool> stop{false};
  std::string block;
  while (block.size() < 256 * 1024) block += p.message;
  // The block holds at least 256 KiB of back-to-back messages, so each write call carries many
  // messages.
  std::jthread writer([&] {
    while (!stop) {
      if (!WriteAll(fds[1], block.data(), block.size())) return;
    }
  });
  std::vector<char> buf(p.message.size());
  std::uint64_t n = 0;
  // Only the reader's CPU is counted; the writer's thread is not.
  double cpu0 = ThreadCpuSeconds();
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // The clock is read once per 64 messages, so reading it costs little next to the reads.
    for (int k = 0; k < 64; ++k) {
      // The fixed header length for an "end_service" message, whose name is 11 characters. The
      // parameter follows, and its size is known from the payload.
      std::size_t nameLen = 1 + 11 + 4;
      if (!ReadAll(fds[0], buf.data(), nameLen)) break;
      if (!ReadAll(fds[0], buf.data(), p.param.size())) break;
      ++n;
    }
  }
  // Shutting the reading end down fails the writer's next write, so it returns and can be joined.
  double rate = static_cast<double>(n) / (ThreadCpuSeconds() - cpu0);
  stop = true;
  ::shutdown(fds[0], SHUT_RDWR);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return rate;
}

// Walks every node of a parsed document so that on-demand parsing does all its work. It returns
// the node count plus the sizes of keys and strings, plus one per positive number and per true
// value.
std::uint64_t Visit(simdjson::ondemand::value v) {
  std::uint64_t n = 1;
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        n += field.unescaped_key().value().size();
        n += Visit(field.value());
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto e : v.get_array()) n += Visit(e.value());
      break;
    case simdjson::ondemand::json_type::string:
      n += v.get_string().value().size();
      break;
    case simdjson::ondemand::json_type::number: {
      double d = v.get_double().value();
      n += d > 0;
      break;
    }
    case simdjson::ondemand::json_type::boolean:
      n += v.get_bool().value();
      break;
    case simdjson::ondemand::json_type::null:
      break;
  }
  return n;
}

// Parses per second of CPU on one thread, every field visited.
double SimdjsonRate(const Payload& p, double seconds) {
  // The parser and the padded copy are reused for every parse, so the loop measures parsing alone.
  simdjson::ondemand::parser parser;
  simdjson::padded_string json(p.param);
  std::uint64_t n = 0, sink = 0;
  double cpu0 = ThreadCpuSeconds();
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    // The clock is checked once per 16 parses.
    for (int k = 0; k < 16; ++k) {
      auto doc = parser.iterate(json);
      sink += Visit(doc.get_value().value());
      ++n;
    }
  }
  // Uses the sum of the visits, so the walks' results are not unused.
  if (sink == 0) std::puts("");
  return static_cast<double>(n) / (ThreadCpuSeconds() - cpu0);
}

// ------------------------------------------------------------ phases

struct Options {
  // The path of the master binary, settable with --binary=.
  std::string binary = TALVOREN_PROXY_BINARY;
  int slaves = 16;
  double seconds = 5;
  double idleSeconds = 60;  // the idle CPU is taken over a minute
  // A positive value selects soak mode for this many seconds; 0 runs the benchmark.
  double soakSeconds = 0;
  int soakSlaves = 64;
  std::string sizes = "1,20,200";  // which message sizes the load phases run, in KB
};

// Reorders `v` in part and returns the element at rank floor(q × size), clamped to the last
// element. For example, 1000 samples at q = 0.99 give the 991st smallest, at index 990. An empty
// vector gives 0.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Polls the condition every 10 ms; returns false if it still fails after `limit`.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits for the master's socket and its session with the sink; where they do
// not come, says where the master's logs are.
bool SessionOpened(const Sink& sink, const Master& master, const fs::path& dir) {
  // Both must hold: the sink has answered at least one session, and the master's Unix socket
  // exists for slaves to connect to.
  if (WaitFor([&] { return sink.sessions.load() > 0 && fs::exists(master.socket()); }, 30s)) {
    return true;
  }
  std::fprintf(stderr, "the master opened no session; see %s\n", dir.c_str());
  return false;
}

struct ClosedResult {
  double tps = 0, cpuPerSec = 0, systemShare = 0;
};

// Runs slaves with at most kWindow unacknowledged transactions each. After a 500 ms warm-up it
// measures transaction records at the sink per wall second, and the master's CPU per wall second
// along with the share of that CPU spent in the kernel.
ClosedResult ClosedLoop(Master& m, Sink& sink, const Payload& p, int slaves, double seconds) {
  SlaveStats stats;
  SlaveGroup group(m, sink, p, slaves, 0, stats);
  std::this_thread::sleep_for(500ms);  // warm-up
  std::uint64_t t0 = sink.transactions.load();
  double c0 = CpuSeconds(m.pid()), s0 = CpuSeconds(m.pid(), CpuPart::System);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = Seconds(Clock::now() - start);
  ClosedResult r;
  double cpu = CpuSeconds(m.pid()) - c0;
  // The kernel share is system CPU over total CPU for the window; it is 0 if the master used no
  // measurable CPU.
  r.systemShare = cpu > 0 ? (CpuSeconds(m.pid(), CpuPart::System) - s0) / cpu : 0;
  r.tps = static_cast<double>(sink.transactions.load() - t0) / wall;
  r.cpuPerSec = (CpuSeconds(m.pid()) - c0) / wall;
  return r;
}

struct OpenResult {
  double tps = 0, cpuMsPer1000 = 0, cpuSecPerGB = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;
  std::size_t samples = 0;
};

// Paces the slaves to `rate` in total and measures throughput, the master's CPU per transaction
// and per byte sent to the sink, and write-to-receipt latency percentiles over the window.
OpenResult OpenLoop(Master& m, Sink& sink, const Payload& p, int slaves, double rate,
                    double seconds) {
  SlaveStats stats;
  SlaveGroup group(m, sink, p, slaves, rate, stats);
  std::this_thread::sleep_for(500ms);
  // Drops samples left over from earlier phases before sampling starts.
  sink.TakeLatencies();
  sink.sampling = true;
  std::uint64_t t0 = sink.transactions.load(), b0 = sink.bytes.load();
  double c0 = CpuSeconds(m.pid());
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = Seconds(Clock::now() - start);
  double cpu = CpuSeconds(m.pid()) - c0;
  std::uint64_t tx = sink.transactions.load() - t0, bytes = sink.bytes.load() - b0;
  sink.sampling = false;
  std::vector<double> lat = sink.TakeLatencies();
  OpenResult r;
  r.tps = static_cast<double>(tx) / wall;
  // Milliseconds of CPU per thousand transactions. For example, 0.9 s over 20 000 transactions
  // gives 900 ms / 20 = 45.
  r.cpuMsPer1000 = tx ? cpu * 1000.0 / (static_cast<double>(tx) / 1000.0) : 0;
  // CPU seconds per 10^9 bytes the sink received.
  r.cpuSecPerGB = bytes ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
  r.samples = lat.size();
  r.p50 = Percentile(lat, 0.50);
  r.p99 = Percentile(lat, 0.99);
  r.p999 = Percentile(lat, 0.999);
  r.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  return r;
}

// Message files are read from bench/data under the source directory.
Payload LoadPayload(const std::string& label, const std::string& file) {
  return Payload::Load(label, std::string(TALVOREN_SOURCE_DIR) + "/bench/data/" + file);
}

// Measures the baselines first, while no master runs. It then starts the master, measures its idle
// cost, runs the closed and open loop per chosen message size, and runs one 64-slave 200 KB load
// for peak memory. It returns 1 if the session never opens or the master ends early.
int RunBenchmark(const Options& o) {
  std::vector<Payload> payloads = {LoadPayload("1 KB", "end_service_1k.json"),
                                   LoadPayload("20 KB", "end_service.json"),
                                   LoadPayload("200 KB", "end_service_200k.json")};
  std::printf("relay benchmark: %d slaves, %.0f s per phase, closed-loop window %d; %ld cores\n",
              o.slaves, o.seconds, kWindow, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("\n== baselines (same run, one thread each, per second of that thread's CPU)\n");
  // One entry per payload, in payload order. The load results are divided by the entry at the same
  // index.
  std::vector<double> raw, parse;
  for (const auto& p : payloads) {
    raw.push_back(RawSocketRate(p, 1.0));
    parse.push_back(SimdjsonRate(p, 1.0));
    std::printf(
        "%-7s message %7zu B: raw Unix socket read %10.0f msg/s (%6.2f GB/s), simdjson "
        "visit-all %9.0f/s\n",
        p.label.c_str(), p.message.size(), raw.back(),
        raw.back() * static_cast<double>(p.message.size()) / 1e9, parse.back());
  }

  // The directory name includes this process's pid, so runs side by side do not share files.
  fs::path dir = fs::temp_directory_path() / ("relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Sink sink;
  {
    Master master(o.binary, dir, sink.port());
    if (!SessionOpened(sink, master, dir)) return 1;
    // Lets start-up work settle before the idle sample.
    std::this_thread::sleep_for(2s);
    ProcSample idle = Sample(master.pid());
    // Idle CPU is the growth in all threads' run time over the idle period, divided by its wall
    // time, so 1.0 means one full core.
    std::uint64_t n0 = ThreadsRunNs(master.pid());
    auto i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
    double idleCpu =
        static_cast<double>(ThreadsRunNs(master.pid()) - n0) / 1e9 / Seconds(Clock::now() - i0);
    std::printf("\n== idle (session open, no slaves)\n");
    std::printf("RSS %ld KiB (%.2f MiB; target <= 6 MiB)  fds %d\n", idle.rssKb,
                idle.rssKb / 1024.0, idle.fds);
    std::printf("CPU %.4f %% over %.0f s (thread run time from schedstat; target <= 0.1 %%)\n",
                idleCpu * 100, o.idleSeconds);

    // The master ends when its last slave leaves: one silent slave stays
    // connected across the phases.
    fakes::SlaveClient anchor(master.socket());
    if (!anchor.Greet(::getpid())) return 1;
    std::printf("\n== load (%d slaves)\n", o.slaves);
    struct Targets {
      double perCore, cpu1000, p50, p99;
    };
    // Targets per payload index, for 1 KB, 20 KB and 200 KB; a zero means none is printed for that
    // figure.
    const Targets targets[] = {{150000, 0, 0, 0}, {22000, 45, 50, 200}, {2500, 0, 0, 0}};
    const char* const sizeNames[] = {"1", "20", "200"};
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      const Payload& p = payloads[k];
      // Commas around both sides make the match exact: "1,200" becomes ",1,200,", which holds
      // ",1," and ",200," but not ",20,".
      if (("," + o.sizes + ",").find("," + std::string(sizeNames[k]) + ",") == std::string::npos) {
        continue;
      }
      if (!master.Alive()) return 1;
      ClosedResult c = ClosedLoop(master, sink, p, o.slaves, o.seconds);
      double perCore = c.cpuPerSec > 0 ? c.tps / c.cpuPerSec : 0;
      if (!master.Alive()) return 1;
      // The open loop runs at half the rate the closed loop reached for the same size.
      OpenResult h = OpenLoop(master, sink, p, o.slaves, c.tps / 2, o.seconds);
      std::printf("%s:\n", p.label.c_str());
      std::printf(
          "  closed loop   %9.0f tx/s, master CPU %.2f cores -> %9.0f tx/s per core"
          " (target >= %.0f: %.2fx)\n",
          c.tps, c.cpuPerSec, perCore, targets[k].perCore, perCore / targets[k].perCore);
      std::printf(
          "                per core: %.1f %% of the raw socket read rate (target >= 10 %%),"
          " %.1f %% of the simdjson parse rate; %.0f %% of the master's CPU in the kernel\n",
          100 * perCore / raw[k], 100 * perCore / parse[k], 100 * c.systemShare);
      std::printf(
          "  open loop     %9.0f tx/s (half): master CPU %.1f ms per 1000 tx%s; all its CPU"
          " per GB written to the sink %.2f s (target for sending alone <= 0.5)\n",
          h.tps, h.cpuMsPer1000, targets[k].cpu1000 > 0 ? (" (target <= 45)") : "", h.cpuSecPerGB);
      std::printf(
          "  latency       write -> sink receipt of the transaction record, %zu samples:"
          " p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us%s\n",
          h.samples, h.p50, h.p99, h.p999, h.max,
          targets[k].p50 > 0 ? " (targets p50 <= 50, p99 <= 200)" : "");
    }
    {
      SlaveStats stats;
      // Closed loop, 64 slaves, largest message. The group ends at the end of the block, before
      // memory is sampled.
      SlaveGroup group(master, sink, payloads[2], 64, 0, stats);
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    }
    // Gives the master time to send off what it still holds before the sample.
    std::this_thread::sleep_for(1s);
    if (!master.Alive()) return 1;
    ProcSample after = Sample(master.pid());
    std::printf("\n== memory\n");
    std::printf(
        "peak RSS (VmHWM) after 64 slaves at 200 KB: %ld KiB (%.2f MiB; target <= 32 MiB);"
        " RSS now %ld KiB, fds %d\n",
        after.hwmKb, after.hwmKb / 1024.0, after.rssKb, after.fds);
    // Drops over the whole benchmark, read from the logs before the master is stopped.
    Master::Drops drops = master.CountDrops();
    std::printf(
        "records dropped with a log line: send queue full %ld, queued dropped on link down"
        " %ld, not sent %ld\n",
        drops.queueFull, drops.queuedLinkDown, drops.notSent);
  }
  fs::remove_all(dir);
  return 0;
}

// Finds a rate with a 3-second closed loop, then runs the soak at half of it while injecting a
// random fault every 2 to 8 s. It accounts for each record the slaves caused, as received, logged
// as dropped, or missing, and prints the master's RSS and descriptors every 10 s with a trend
// after the warm-up.
int RunSoak(const Options& o) {
  Payload p = LoadPayload("20 KB", "end_service.json");
  fs::path dir = fs::temp_directory_path() / ("relay-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Sink sink;
  Master master(o.binary, dir, sink.port());
  if (!SessionOpened(sink, master, dir)) return 1;
  fakes::SlaveClient anchor(master.socket());
  if (!anchor.Greet(::getpid())) return 1;
  // The anchor connects before this run, so the master keeps a slave while the rate-finding group
  // comes and goes.
  ClosedResult c = ClosedLoop(master, sink, p, o.soakSlaves, 3);
  double rate = c.tps / 2;
  std::printf(
      "soak: %d slaves, 20 KB, %.0f tx/s (half the closed-loop %.0f), %.0f s,"
      " sink faults at random every 2-8 s\n",
      o.soakSlaves, rate, c.tps, o.soakSeconds);
  // Baselines taken after the rate-finding run, so only records and drops from here on count.
  std::uint64_t tx0 = sink.transactions.load(), pr0 = sink.profiles.load();
  Master::Drops before = master.CountDrops();
  SlaveStats stats;
  stats.logSends = true;
  std::this_thread::sleep_for(1s);  // the warm-up's last records
  // Only transactions acknowledged from here on are marked received. They are matched against the
  // soak group's send log, which starts with the new group at sequence 1.
  sink.tracking = true;
  std::vector<ProcSample> samples;
  // A fixed seed gives the same sequence of faults and durations on every run.
  std::mt19937 rng(14);
  long drops = 0, stalls = 0, slows = 0;
  {
    SlaveGroup group(master, sink, p, o.soakSlaves, rate, stats);
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(o.soakSeconds));
    auto nextSample = start;
    // The first fault comes 2 s into the soak.
    auto nextFault = start + 2s;
    std::printf("%6s %10s %10s %8s %6s\n", "t(s)", "RSS KiB", "HWM KiB", "fds", "sess");
    while (Clock::now() < end) {
      if (Clock::now() >= nextSample) {
        samples.push_back(Sample(master.pid()));
        std::printf("%6.0f %10ld %10ld %8d %6d\n", Seconds(Clock::now() - start),
                    samples.back().rssKb, samples.back().hwmKb, samples.back().fds,
                    sink.sessions.load());
        std::fflush(stdout);
        // Sample times advance by exactly 10 s from the start, so a late sample does not shift the
        // following ones.
        nextSample += 10s;
      }
      if (Clock::now() >= nextFault) {
        // Three faults, equally likely: drop the connection; stall reading for 0.5 to 3 s; or drop
        // and delay the next session answer by 0.5 to 3 s.
        switch (rng() % 3) {
          case 0:
            ++drops;
            sink.DropConnection();
            break;
          case 1:
            ++stalls;
            sink.stalled = true;
            // The main loop sleeps through the stall, so a sample due in it is taken late.
            std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2500));
            sink.stalled = false;
            break;
          case 2:
            // The next session is answered late: drop, then delay the answer.
            ++slows;
            sink.sessionDelayMs = 500 + static_cast<int>(rng() % 2500);
            sink.DropConnection();
            // Waits up to 30 s for a session to stand before clearing the delay.
            WaitFor([&] { return sink.sessionUp.load(); }, 30s);
            sink.sessionDelayMs = 0;
            break;
        }
        // The next fault is timed from the end of this one, 2 to 8 s later.
        nextFault = Clock::now() + std::chrono::milliseconds(2000 + rng() % 6000);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Let the master finish what it holds.
  std::uint64_t last = 0;
  // Waits while the transaction count still grows from one check to the next, 200 ms apart, for at
  // most 50 checks (10 s).
  for (int i = 0; i < 50 && sink.transactions.load() != last; ++i) {
    last = sink.transactions.load();
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  samples.push_back(Sample(master.pid()));
  // Each transaction the sink never saw, by when the slave wrote it: inside
  // a window when the link was down (from the drop, less 100 ms for what
  // was on its way, to the session answer, plus 100 ms for the master to
  // take it in) or outside all of them.
  long missingDown = 0, missingUp = 0;
  {
    std::scoped_lock lock(sink.trackMutex);
    auto windows = sink.downWindows;
    for (auto& w : windows) {
      // A window still open at the end is closed now, so writes after the last drop count as
      // written while the link was down.
      if (w.second == 0) w.second = NowNs();
      // For example, a drop at t = 10.000 s and an answer at t = 11.500 s give the window 9.900 s
      // to 11.600 s.
      w.first -= 100'000'000;
      w.second += 100'000'000;
    }
    for (int i = 0; i < kMaxSlaves; ++i) {
      const auto& log = stats.sendLog[i];
      const auto& got = sink.received[i];
      for (std::size_t seq = 1; seq < log.size(); ++seq) {
        // Sequence numbers the sink never marked, including those beyond the end of its bitmap,
        // are the missing ones.
        if (seq < got.size() && got[seq]) continue;
        bool down = false;
        // A write time inside any window counts as written while the link was down.
        for (const auto& w : windows) down = down || (log[seq] >= w.first && log[seq] <= w.second);
        ++(down ? missingDown : missingUp);
      }
    }
  }
  std::uint64_t sent = stats.sent.load();
  std::uint64_t gotTx = sink.transactions.load() - tx0, gotPr = sink.profiles.load() - pr0;
  Master::Drops after = master.CountDrops();
  long full = after.queueFull - before.queueFull;
  long queued = after.queuedLinkDown - before.queuedLinkDown;
  long notSent = after.notSent - before.notSent;
  long logged = full + queued + notSent;
  // Each transaction causes two records, a profile and a transaction record.
  long records = static_cast<long>(2 * sent);
  long received = static_cast<long>(gotTx + gotPr);
  // Records neither received nor named in a log line. The accounting below ascribes up to 2 ×
  // missingDown of them to link-down windows and reports any rest as unexplained.
  long unlogged = records - received - logged;
  std::printf("faults: %ld drops, %ld read stalls, %ld slow session answers; sessions %d\n", drops,
              stalls, slows, sink.sessions.load());
  std::printf("transactions sent by slaves: %" PRIu64
              " = %ld records (a profile and a transaction"
              " record each)\n",
              sent, records);
  std::printf("records received by the sink while a session stood: %ld (%" PRIu64
              " transaction, %" PRIu64 " profile)\n",
              received, gotTx, gotPr);
  std::printf(
      "records dropped with a log line: %ld (send queue full %ld, queued dropped on link"
      " down %ld, not sent %ld)\n",
      logged, full, queued, notSent);
  std::printf("records dropped without a line: %ld = sent - received - logged\n", unlogged);
  std::printf(
      "transactions never received: %ld written while the link was down (drop - 100 ms .."
      " session answer + 100 ms; %ld records), %ld written while a session stood\n",
      missingDown, 2 * missingDown, missingUp);
  std::printf(
      "accounting: %ld sent = %ld received + %ld logged + %ld lost while the link was down"
      " + %ld lost silently while a session stood%s\n",
      records, received, logged, std::min(unlogged, 2 * missingDown),
      std::max(0L, unlogged - 2 * missingDown),
      unlogged <= 2 * missingDown ? "" : "  <-- LOSS NOT EXPLAINED");
  // samples: one per 10 s under load, then one after the slaves left.
  std::size_t loaded = samples.size() - 1;
  if (loaded >= 3) {
    // The allocator's free lists fill up to a plateau while the send queue
    // fills and drains under the faults; the warm-up is the first quarter of
    // the run, at most a minute.
    const std::size_t warmAt = std::clamp<std::size_t>(loaded / 4, 1, 6);
    // For example, a one-hour soak has 360 load samples: 360 / 4 = 90, clamped to 6, so the
    // warm-up ends with the sample at t = 60 s. A 40 s soak has 4 samples: 4 / 4 = 1, at t = 10 s.
    const int warmSeconds = static_cast<int>(warmAt) * 10;
    // Growth is measured against the sample at the end of the warm-up; peak and fds run over the
    // rest of the load samples.
    long warm = samples[warmAt].rssKb, peak = 0;
    int maxFds = 0;
    for (std::size_t i = warmAt; i < loaded; ++i) {
      peak = std::max(peak, samples[i].rssKb);
      maxFds = std::max(maxFds, samples[i].fds);
    }
    // The last sample taken under load, not the one after the slaves left.
    long last = samples[loaded - 1].rssKb;
    std::printf(
        "RSS under load: %ld KiB after warm-up (t=%d s), %ld KiB at the last sample, %ld KiB"
        " at most: growth %.2f %% last, %.2f %% max (target <= 1 %%)\n",
        warm, warmSeconds, last, peak,
        100.0 * static_cast<double>(last - warm) / static_cast<double>(warm),
        100.0 * static_cast<double>(peak - warm) / static_cast<double>(warm));
    // A single sample also carries what the queue held at that moment; the
    // means of the first and last thirds after the warm-up show the trend.
    const std::size_t span = loaded - warmAt, third = std::max<std::size_t>(1, span / 3);
    // Mean RSS of `third` consecutive samples starting at `from`.
    auto mean = [&](std::size_t from) {
      double sum = 0;
      for (std::size_t i = from; i < from + third; ++i)
        sum += static_cast<double>(samples[i].rssKb);
      return sum / static_cast<double>(third);
    };
    // The peak does not swing with the queue: it grows only when the process
    // needs more memory than it did while warming up. (VmHWM is not used: the
    // kernel updates it lazily, so it can read lower later.)
    long warmPeak = 0;
    // Starts at 1 to leave out the sample at t = 0, taken just as the group's load began.
    for (std::size_t i = 1; i <= warmAt; ++i) warmPeak = std::max(warmPeak, samples[i].rssKb);
    long laterPeak = 0;
    for (std::size_t i = warmAt + 1; i < loaded; ++i)
      laterPeak = std::max(laterPeak, samples[i].rssKb);
    std::printf("RSS peak: %ld KiB up to the end of the warm-up, %ld KiB after it: %+.2f %%\n",
                warmPeak, laterPeak,
                100.0 * static_cast<double>(laterPeak - warmPeak) / static_cast<double>(warmPeak));
    // For example, 12 samples after warm-up make a third of 4: the first four and the last four
    // are averaged.
    const double early = mean(warmAt), late = mean(loaded - third);
    std::printf(
        "RSS trend: mean %.0f KiB over the first third after warm-up, %.0f KiB over the"
        " last third: %+.2f %%\n",
        early, late, 100.0 * (late - early) / early);
    std::printf("fds under load: %d after warm-up (t=%d s), %d at the last sample, %d at most\n",
                samples[warmAt].fds, warmSeconds, samples[loaded - 1].fds, maxFds);
  }
  // The final sample, taken after the slaves left and the master had up to about 11 s to finish
  // sending.
  std::printf("after the slaves left: RSS %ld KiB, fds %d\n", samples.back().rssKb,
              samples.back().fds);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Ignoring SIGPIPE turns writes to closed sockets into errors, not the end of the program. Line
  // buffering shows each progress line at once, even when output goes to a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the text after `name` if the argument starts with it, else null. For example,
    // "--slaves=32" with "--slaves=" gives "32".
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    // Each slave count is clamped to kMaxSlaves, since every per-slave array has that size. Any
    // unrecognised argument prints the usage and exits with status 2.
    if (const char* v = value("--binary="))
      o.binary = v;
    else if (const char* v = value("--slaves="))
      o.slaves = std::min(std::atoi(v), kMaxSlaves);
    else if (const char* v = value("--seconds="))
      o.seconds = std::atof(v);
    else if (const char* v = value("--idle-seconds="))
      o.idleSeconds = std::atof(v);
    else if (const char* v = value("--soak="))
      o.soakSeconds = std::atof(v);
    else if (const char* v = value("--sizes="))
      o.sizes = v;
    else if (const char* v = value("--soak-slaves="))
      o.soakSlaves = std::min(std::atoi(v), kMaxSlaves);
    else {
      std::fprintf(stderr,
                   "usage: %s [--binary=PATH] [--slaves=N] [--seconds=S] [--idle-seconds=S]"
                   " [--sizes=1,20,200] [--soak=SECONDS [--soak-slaves=N]]\n",
                   argv[0]);
      return 2;
    }
  }
  // Soak mode only when --soak= gave a positive number of seconds.
  return o.soakSeconds > 0 ? RunSoak(o) : RunBenchmark(o);
}
