#pragma once

// A data server for tests: listens on 127.0.0.1 (port 0, so the system picks
// one), checks the master's banner, answers its session request as the test
// scripts it, and records every packet it decodes. It can send keep-alives
// and requests, and misbehave on request: a wrong banner, silence, a banner
// trickled byte by byte, garbage, a connection closed in the middle of a
// frame, a connection it stops reading, or one it reads slowly.
//
// Each accepted connection is served on a thread of its own; the object
// stops and joins them all. Settings may change at any time and apply from
// the next step of a connection. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "platform/unique_fd.h"

namespace fakes {

class ScriptedDataServer {
 public:
  enum class Banner {
    Answer,      // answer with the right 17 bytes
    Wrong,       // answer with 17 other bytes
    Silent,      // read the banner, answer nothing, keep the connection open
    CloseEarly,  // answer 5 bytes and close
    Trickle,     // answer the right 17 bytes one at a time, SetTrickleGap() apart
  };

  // The body of the session answer; none: no answer at all.
  using SessionScript = std::function<std::optional<common::ByteBuffer>(
      const ProtocolExtension::InputPacketData& request)>;

  // One received packet as the server decoded it.
  struct Received {
    int connection = 0;  // 1 for the first accepted connection
    ProtocolExtension::PacketType type = ProtocolExtension::PacketType_Request;
    std::int32_t arrayKey = 0;
    std::uint32_t requestKey = 0;
    common::CommandKey cmdKey = 0;
    common::SubCommandKey subKey = 0;
    common::CommandResultType result{};
    common::ByteBuffer body;
  };

  // `receiveBuffer` > 0 fixes the receive buffer of every accepted
  // connection at about that many bytes, so that what the server has not
  // read yet cannot hide in a large kernel buffer (a slow reader's test).
  explicit ScriptedDataServer(int receiveBuffer = 0);
  ~ScriptedDataServer();
  ScriptedDataServer(const ScriptedDataServer&) = delete;
  ScriptedDataServer& operator=(const ScriptedDataServer&) = delete;

  std::uint16_t port() const { return port_; }

  // --- script
  void SetBanner(Banner banner) { banner_.store(banner); }
  void SetTrickleGap(std::chrono::milliseconds gap) { trickleGap_.store(gap.count()); }
  // Reads every connection at about this many bytes per second; 0: as fast
  // as the bytes come.
  void SetReadRate(std::size_t bytesPerSecond) { readRate_.store(bytesPerSecond); }
  void SetSessionScript(SessionScript script);
  // Stop (false) or resume (true) reading the current and later connections
  // after the banner.
  void SetReading(bool reading);

  // Session answer bodies.
  // "result" "SUCCESS", "dataServerVersionOrEmpty", "keepAliveTimeout" and,
  // when given, "assignedInstanceId" (SHORT).
  static common::ByteBuffer SuccessAnswer(std::int32_t keepAliveTimeout,
                                          std::optional<std::int16_t> assignedId = std::nullopt);
  // "result" `result`, "dataServerVersionOrEmpty" and, when given, "reason"
  // and "assignedInstanceId".
  static common::ByteBuffer FailureAnswer(const std::string& result,
                                          std::optional<std::string> reason,
                                          std::optional<std::int16_t> assignedId);
  static constexpr const char* kServerVersion = "9.9.9";

  // --- actions on the newest connection; false when there is none.
  bool SendKeepAlive();
  // The request's key; nullopt where SendRaw would return false.
  std::optional<std::uint32_t> SendRequest(common::CommandKey cmd, common::SubCommandKey sub,
                                           const common::ByteBuffer& body = {});
  bool SendRaw(const common::ByteBuffer& bytes);
  // Sends the first `keep` bytes of a frame announcing `announced` bytes,
  // then closes.
  bool SendCutFrameAndClose(std::int32_t announced, std::size_t keep);
  // Closes the newest connection.
  bool CloseCurrent();

  // --- what happened
  int Connections() const { return connections_.load(); }
  // Connections whose first 17 bytes were the right banner.
  int GoodBanners() const { return goodBanners_.load(); }
  // Connections that ended (closed by the peer or by the server).
  int Ended() const { return ended_.load(); }
  // Bytes read from all connections after their banners.
  std::size_t BytesRead() const { return bytesRead_.load(); }
  std::vector<Received> Packets();
  // Requests of the given pair, in order of arrival.
  std::vector<Received> Requests(common::CommandKey cmd, common::SubCommandKey sub);
  int KeepAlives();
  // Session requests received.
  int SessionRequests() { return static_cast<int>(Requests(1, 1).size()); }

 private:
  struct Conn {
    int id = 0;
    platform::UniqueFd fd;
    std::mutex writeLock;
    std::atomic<bool> closed{false};
  };

  void AcceptLoop(std::stop_token stop);
  void Serve(std::shared_ptr<Conn> conn, std::stop_token stop);
  bool WriteTo(Conn& conn, const common::ByteBuffer& bytes);
  std::shared_ptr<Conn> Newest();
  void Record(Received r);

  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<Banner> banner_{Banner::Answer};
  std::atomic<std::int64_t> trickleGap_{100};
  std::atomic<std::size_t> readRate_{0};
  std::atomic<std::size_t> bytesRead_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> goodBanners_{0};
  std::atomic<int> ended_{0};

  std::mutex mutex_;
  std::condition_variable_any readingChanged_;
  bool reading_ = true;
  SessionScript session_;
  std::vector<Received> packets_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::jthread> servers_;
  std::jthread acceptThread_;
};

}  // namespace fakes
