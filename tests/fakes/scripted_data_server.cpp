/*
 * Runs a loopback TCP server for tests. The constructor binds a system-chosen port and starts an
 * accept thread, which gives each accepted connection a Conn and a jthread running Serve. Serve
 * reads the peer's banner, answers it as banner_ selects, then decodes packets until the stream
 * ends, recording each one and answering session requests with the current script. mutex_ guards
 * the shared lists, the script and reading_, and readingChanged_ wakes servers that wait on
 * reading_ or on a close. Each Conn's writeLock makes every buffer go out whole, so test-side
 * sends via Newest() and server replies do not mix on one socket.
 */
#include "fakes/scripted_data_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

#include "ProtocolExtension/stream_builders.h"
#include "net/frame_reader.h"

namespace fakes {

namespace {

constexpr std::string_view kBanner = "Talvoren5Protocol";

// Reads a connection for the frame reader; fails at the end of the stream.
// With a rate, reads in slices of 10 ms, each taking at most a hundredth of
// the rate.
class FdSource final : public net::IByteSource {
 public:
  FdSource(int fd, const std::atomic<std::size_t>* rate, std::atomic<std::size_t>* counted)
      : fd_(fd), rate_(rate), counted_(counted) {}
  // Loops until the span is full. A recv that returns 0, or fails with anything but EINTR, ends
  // the read with an error, even after some bytes have arrived.
  common::Status ReadFull(std::span<std::uint8_t> out) override {
    using Clock = std::chrono::steady_clock;
    std::size_t got = 0;
    while (got < out.size()) {
      std::size_t want = out.size() - got;
      // The rate is reloaded on each pass, so SetReadRate takes effect in the middle of a read.
      // Example: a rate of 5000 gives 50 bytes per 10 ms slice, and any rate under 100 still gives
      // 1 byte per slice.
      if (const std::size_t rate = rate_ ? rate_->load() : 0; rate > 0) {
        const auto now = Clock::now();
        if (now >= sliceEnd_) {
          sliceEnd_ = now + std::chrono::milliseconds(10);
          sliceLeft_ = std::max<std::size_t>(rate / 100, 1);
        }
        // This slice's budget is spent, so sleep until the slice ends; the next pass then opens a
        // new slice.
        if (sliceLeft_ == 0) {
          std::this_thread::sleep_until(sliceEnd_);
          continue;
        }
        want = std::min(want, sliceLeft_);
      }
      ssize_t n = ::recv(fd_, out.data() + got, want, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        // With no rate set, sliceLeft_ stays 0 and min keeps it from wrapping below zero.
        sliceLeft_ -= std::min(sliceLeft_, static_cast<std::size_t>(n));
        // counted_ stays null until Count is called, so the banner bytes never reach bytesRead_.
        if (counted_) counted_->fetch_add(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return common::Status::Error("end of stream");
    }
    return common::Status::Ok();
  }
  // Counts what is read from now on.
  void Count(std::atomic<std::size_t>* counted) { counted_ = counted; }

 private:
  int fd_;
  const std::atomic<std::size_t>* rate_;
  std::atomic<std::size_t>* counted_;
  // A default time point lies in the past, so the first rated read opens a slice at once.
  std::chrono::steady_clock::time_point sliceEnd_{};
  std::size_t sliceLeft_ = 0;
};

}  // namespace

ScriptedDataServer::ScriptedDataServer(int receiveBuffer) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listening, so that accepted connections take it from the
  // start (their window is sized by it).
  if (receiveBuffer > 0) {
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a port, which getsockname reads back below.
  addr.sin_port = 0;
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_.get(), 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The default script answers every session request with SuccessAnswer(0).
  session_ = [](const ProtocolExtension::InputPacketData&) {
    return std::optional<common::ByteBuffer>(SuccessAnswer(0));
  };
  // The thread starts last, after port_ and session_ are set, so AcceptLoop and Serve see both.
  acceptThread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

ScriptedDataServer::~ScriptedDataServer() {
  // Shutting down the listener makes the blocked accept4 fail, so the accept loop returns and can
  // be joined.
  acceptThread_.request_stop();
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptThread_.join();
  // The server threads are moved out under mutex_ and joined outside it, because Serve takes
  // mutex_ while it waits and would never finish if the join held that lock.
  std::vector<std::jthread> servers;
  {
    std::scoped_lock lock(mutex_);
    for (auto& c : conns_) {
      // Shutting down each socket makes a blocked recv in Serve return, so the thread reaches its
      // end.
      c->closed = true;
      ::shutdown(c->fd.get(), SHUT_RDWR);
    }
    servers.swap(servers_);
  }
  for (auto& s : servers) s.request_stop();
  readingChanged_.notify_all();
  // Destroying each jthread requests a stop and joins it.
  servers.clear();  // joins
}

void ScriptedDataServer::SetSessionScript(SessionScript script) {
  std::scoped_lock lock(mutex_);
  // Serve copies the script for each session request, so a new script applies from the next
  // request.
  session_ = std::move(script);
}

void ScriptedDataServer::SetReading(bool reading) {
  {
    std::scoped_lock lock(mutex_);
    reading_ = reading;
  }
  // The notify comes after the unlock, so woken servers can take mutex_ at once.
  readingChanged_.notify_all();
}

common::ByteBuffer ScriptedDataServer::SuccessAnswer(std::int32_t keepAliveTimeout,
                                                     std::optional<std::int16_t> assignedId) {
  ProtocolExtension::StreamTMAP m;
  m.AppendString("result", "SUCCESS");
  m.AppendString("dataServerVersionOrEmpty", kServerVersion);
  m.AppendInt32("keepAliveTimeout", keepAliveTimeout);
  if (assignedId) m.AppendInt16("assignedInstanceId", *assignedId);
  common::ByteBuffer out;
  m.WriteStream(out);
  return out;
}

common::ByteBuffer ScriptedDataServer::FailureAnswer(const std::string& result,
                                                     std::optional<std::string> reason,
                                                     std::optional<std::int16_t> assignedId) {
  ProtocolExtension::StreamTMAP m;
  m.AppendString("result", result);
  m.AppendString("dataServerVersionOrEmpty", kServerVersion);
  if (reason) m.AppendString("reason", *reason);
  if (assignedId) m.AppendInt16("assignedInstanceId", *assignedId);
  common::ByteBuffer out;
  m.WriteStream(out);
  return out;
}

void ScriptedDataServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other failure ends the loop, including the failure caused by the destructor's
      // shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd.reset(fd);
    // Ids start at 1, which matches Received::connection.
    conn->id = connections_.fetch_add(1) + 1;
    std::scoped_lock lock(mutex_);
    conns_.push_back(conn);
    // The thread is created under mutex_, so the destructor's swap of servers_ cannot miss a new
    // server.
    servers_.emplace_back([this, conn](std::stop_token s) { Serve(conn, s); });
  }
}

bool ScriptedDataServer::WriteTo(Conn& conn, const common::ByteBuffer& bytes) {
  std::scoped_lock lock(conn.writeLock);
  // Once closed is seen, this returns false without sending anything.
  if (conn.closed) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer-closed socket from raising SIGPIPE. A send that returns 0, or
    // fails with anything but EINTR, makes this return false.
    ssize_t n = ::send(conn.fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

void ScriptedDataServer::Serve(std::shared_ptr<Conn> conn, std::stop_token stop) {
  // The banner read follows the read rate but is not counted.
  FdSource source(conn->fd.get(), &readRate_, nullptr);
  std::uint8_t banner[kBanner.size()];
  // A failed banner read still goes on to the answer below; it only leaves goodBanners_ unchanged.
  bool got = source.ReadFull(banner).ok();
  if (got && std::string_view(reinterpret_cast<char*>(banner), sizeof banner) == kBanner) {
    goodBanners_.fetch_add(1);
  }
  // banner_ is loaded once per connection, after the peer's banner has been read.
  switch (banner_.load()) {
    case Banner::Answer:
      WriteTo(*conn, common::ByteBuffer(kBanner.begin(), kBanner.end()));
      break;
    case Banner::Wrong: {
      std::string wrong = "Talvoren4Protocol";
      WriteTo(*conn, common::ByteBuffer(wrong.begin(), wrong.end()));
      break;
    }
    case Banner::Silent:
      break;
    case Banner::Trickle:
      for (char c : kBanner) {
        {
          std::unique_lock lock(mutex_);
          // Each byte waits trickleGap_ ms before it is sent. Only a close or a stop cuts the wait
          // short, and the write after a close fails, which ends the trickle.
          readingChanged_.wait_for(lock, stop, std::chrono::milliseconds(trickleGap_.load()),
                                   [&] { return conn->closed.load(); });
        }
        if (stop.stop_requested() || !WriteTo(*conn, {static_cast<std::uint8_t>(c)})) break;
      }
      break;
    case Banner::CloseEarly:
      WriteTo(*conn, common::ByteBuffer(kBanner.begin(), kBanner.begin() + 5));
      // Marking the connection closed skips the read loop, so the thread goes straight to closing
      // and counts as ended.
      conn->closed = true;
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      break;
  }

  source.Count(&bytesRead_);
  // The reader is built once per connection, so a frame that was partly read is still held across
  // a pause in reading.
  net::PacketReader reader(source);
  while (!stop.stop_requested() && !conn->closed) {
    {
      std::unique_lock lock(mutex_);
      // While reading_ is false, the thread waits here. It wakes on SetReading, CloseCurrent or
      // the destructor.
      readingChanged_.wait(lock, stop, [&] { return reading_ || conn->closed.load(); });
    }
    if (stop.stop_requested() || conn->closed) break;
    // A failed read means end of stream or a bad frame, and either one ends the connection.
    common::StatusOr<net::ReadResult> read = net::ToObject(reader);
    if (!read.ok()) break;
    // The packet still spans more frames, so the loop reads the next one.
    if (read->hasMorePacket) continue;
    if (!read->protocolPacket) break;
    const ProtocolExtension::InputPacketData& p = *read->protocolPacket;
    Received r;
    r.connection = conn->id;
    r.type = p.Type;
    r.arrayKey = p.ArrayKey;
    r.requestKey = p.RequestKey;
    r.cmdKey = p.CmdKey;
    r.subKey = p.SubKey;
    r.result = p.CommandResult;
    r.body = p.GetData();
    // The packet is recorded before the answer is written, so a peer that already holds the answer
    // finds the request in Packets().
    Record(std::move(r));
    // Only session requests get an answer; every other packet is only recorded.
    if (p.Type == ProtocolExtension::PacketType_Request && p.IsSessionResponse()) {
      SessionScript script;
      {
        std::scoped_lock lock(mutex_);
        // The script is copied under the lock and run outside it, so a script that blocks, or that
        // calls methods taking mutex_, does not hold the lock.
        script = session_;
      }
      std::optional<common::ByteBuffer> body = script(p);
      if (body) {
        // The answer reuses the request's key and always carries CommandResultSuccessWithInfo,
        // whatever the body says, including a FailureAnswer body.
        ProtocolExtension::InputPacketData answer =
            ProtocolExtension::InputPacketDataCreateForResponse(
                p.RequestKey, common::CommandResultSuccessWithInfo,
                ProtocolExtension::InputPacketDefaultTimeOut);
        answer.Write(*body);
        common::ByteBuffer frames;
        answer.GetPacketContents(frames);
        WriteTo(*conn, frames);
      }
    }
  }
  {
    // Closing under writeLock means a concurrent WriteTo either finishes first or sees closed and
    // does not send.
    std::scoped_lock lock(conn->writeLock);
    conn->closed = true;
    ::shutdown(conn->fd.get(), SHUT_RDWR);
  }
  // ended_ counts each thread's exit once, whichever side closed the connection.
  ended_.fetch_add(1);
}

void ScriptedDataServer::Record(Received r) {
  std::scoped_lock lock(mutex_);
  packets_.push_back(std::move(r));
}

std::shared_ptr<ScriptedDataServer::Conn> ScriptedDataServer::Newest() {
  std::scoped_lock lock(mutex_);
  // conns_ is never pruned, so the scan goes from the back and returns the most recently accepted
  // connection that is still open, which may be an older one.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if (!(*it)->closed) return *it;
  }
  return nullptr;
}

bool ScriptedDataServer::SendKeepAlive() {
  auto conn = Newest();
  // Writes these five bytes as they are, without building an InputPacketData.
  return conn && WriteTo(*conn, {0x00, 0x00, 0x00, 0x01, 0x01});
}

std::optional<std::uint32_t> ScriptedDataServer::SendRequest(common::CommandKey cmd,
                                                             common::SubCommandKey sub,
                                                             const common::ByteBuffer& body) {
  auto conn = Newest();
  if (!conn) return std::nullopt;
  ProtocolExtension::InputPacketData request =
      ProtocolExtension::InputPacketDataCreateForRequest(cmd, sub, 4000);
  request.Write(body);
  common::ByteBuffer frames;
  request.GetPacketContents(frames);
  if (!WriteTo(*conn, frames)) return std::nullopt;
  // The key is the one CreateForRequest gave the request, which lets a test match the peer's
  // answer to it.
  return request.RequestKey;
}

bool ScriptedDataServer::SendRaw(const common::ByteBuffer& bytes) {
  auto conn = Newest();
  return conn && WriteTo(*conn, bytes);
}

bool ScriptedDataServer::SendCutFrameAndClose(std::int32_t announced, std::size_t keep) {
  auto conn = Newest();
  if (!conn) return false;
  // The length goes out big-endian and is followed by `keep` zero bytes. Example: announced 100
  // and keep 3 give 00 00 00 64 00 00 00.
  common::ByteBuffer bytes = {
      static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
      static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
  bytes.resize(4 + keep, 0x00);
  bool ok = WriteTo(*conn, bytes);
  CloseCurrent();
  // The result is the write's result; the connection is closed either way.
  return ok;
}

bool ScriptedDataServer::CloseCurrent() {
  auto conn = Newest();
  if (!conn) return false;
  {
    std::scoped_lock lock(conn->writeLock);
    conn->closed = true;
    ::shutdown(conn->fd.get(), SHUT_RDWR);
  }
  // The notify wakes a Serve waiting on reading_, so it sees closed and ends.
  readingChanged_.notify_all();
  return true;
}

std::vector<ScriptedDataServer::Received> ScriptedDataServer::Packets() {
  std::scoped_lock lock(mutex_);
  // Returns a copy, so callers can read it without holding mutex_.
  return packets_;
}

std::vector<ScriptedDataServer::Received> ScriptedDataServer::Requests(common::CommandKey cmd,
                                                                       common::SubCommandKey sub) {
  std::scoped_lock lock(mutex_);
  std::vector<Received> out;
  for (const Received& r : packets_) {
    if (r.type == ProtocolExtension::PacketType_Request && r.cmdKey == cmd && r.subKey == sub) {
      out.push_back(r);
    }
  }
  return out;
}

int ScriptedDataServer::KeepAlives() {
  std::scoped_lock lock(mutex_);
  int n = 0;
  // Counts only the Echo packets the peer sent.
  for (const Received& r : packets_) n += r.type == ProtocolExtension::PacketType_Echo ? 1 : 0;
  return n;
}

}  // namespace fakes
