#pragma once

// Shared pieces of the link tests: a configuration file pointing at a
// scripted data server, the agent log the link writes into, a walk over the
// entries of a streamed session map, a sleep that moves a fake clock, and
// what the server has not acknowledged yet.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "fakes/eventually.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_master.h"
#include "fakes/read_into.h"
#include "fakes/scripted_data_server.h"
#include "fakes/temp_dir.h"
#include "net/network_manager.h"

namespace link_test {

// One entry of a streamed map: its key, its kind and its decoded value.
struct MapEntry {
  std::string key;
  common::ProtocolTYPE kind;
  std::unique_ptr<common::TYPE> value;
};

// Bytes written to the manager's current connection that the server has not
// acknowledged yet; -1 without a connection.
inline int Unacknowledged(const net::NetworkManager& manager) {
  std::shared_ptr<net::Connection> conn = manager.connection();
  int queued = -1;
  if (!conn || ::ioctl(conn->fd(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// The entries of a body holding one streamed map, in wire order. Empty when
// the body is not a map.
inline std::vector<MapEntry> MapEntries(const common::ByteBuffer& body) {
  std::vector<MapEntry> out;
  ByteOrder::Reader r(body);
  std::uint8_t code = 0;
  std::int32_t count = 0;
  if (!fakes::ReadInto(r, code) || code != common::DT_TMAP || !fakes::ReadInto(r, count))
    return out;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t len = 0;
    if (!fakes::ReadInto(r, len)) return {};
    auto key = r.Take(len);
    if (r.Empty()) return {};
    auto kind = static_cast<common::ProtocolTYPE>(r.Rest()[0]);
    ProtocolExtension::DecodeResult v = ProtocolExtension::Decode(r);
    if (!v.ok()) return {};
    out.push_back(MapEntry{std::string(key.begin(), key.end()), kind, std::move(*v)});
  }
  return out;
}

inline const MapEntry* FindEntry(const std::vector<MapEntry>& entries, std::string_view key) {
  for (const MapEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// A temp directory with a configuration file for `port`, the agent log in
// its "logs" folder, and the configuration state reset around the test.
class LinkEnv {
 public:
  LinkEnv() { AppConfig::ResetForTesting(); }
  ~LinkEnv() {
    AppConfig::CloseLogStream();
    AppConfig::ResetForTesting();
  }

  // Writes the configuration file; `extra` lines go into [TALVOREN]. Each
  // write moves the file's modification time forward so that a reload sees
  // it even within one clock tick.
  std::string WriteConfig(std::uint16_t port, const std::string& extra = "",
                          std::int16_t instId = 12) {
    path_ =
        dir.Write("talvoren.ini",
                  "[TALVOREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(port) +
                      "\ndomain_id = 1000\ninst_id = " + std::to_string(instId) +
                      "\nlog_dir = " + dir.File("logs") + "\n" + extra);
    auto t = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++touches_);
    std::filesystem::last_write_time(path_, t);
    return path_;
  }
  const std::string& configPath() const { return path_; }

  // Everything the agent log files hold.
  std::string Log() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.File("logs"), ec)) {
      out += fakes::TempDir::Read(e.path().string());
    }
    return out;
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text) const {
    return fakes::Eventually([&] { return LogHas(text); });
  }

  fakes::TempDir dir;

 private:
  std::string path_;
  int touches_ = 0;
};

// A sleep for the link loop that moves the fake clock instead of waiting,
// and remembers each pause.
class FakeSleep {
 public:
  explicit FakeSleep(fakes::FakeClock& clock) : clock_(clock) {}
  void operator()(std::stop_token, std::chrono::milliseconds d) {
    clock_.Advance(d);
    std::scoped_lock lock(mutex_);
    pauses_.push_back(d.count());
  }
  std::vector<std::int64_t> Pauses() {
    std::scoped_lock lock(mutex_);
    return pauses_;
  }

 private:
  fakes::FakeClock& clock_;
  std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
};

// A server command handler that does not return until released, as one
// waiting on a hung mount or an agent that never answers. Each call counts
// as entered, then waits; released, every call answers with `reply` (none:
// no answer). The handler keeps what it waits on, so it stays valid after
// this object, which releases it when destroyed: declare it after what joins
// the readers, or hold a ReleaseOnExit there, so that a failed test does not
// leave a reader waiting.
class StuckHandler {
 public:
  StuckHandler() = default;
  explicit StuckHandler(common::ByteBuffer reply) { state_->reply = std::move(reply); }
  ~StuckHandler() { Release(); }
  StuckHandler(const StuckHandler&) = delete;
  StuckHandler& operator=(const StuckHandler&) = delete;

  net::NetworkManager::RequestHandler Handler() const {
    return [state = state_](
               const ProtocolExtension::InputPacketData& request,
               common::IMasterAgent&) -> std::optional<ProtocolExtension::InputPacketData> {
      std::unique_lock lock(state->m);
      ++state->entered;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      if (!state->reply) return std::nullopt;
      return request.CreateResponse(*state->reply);
    };
  }
  // Whether `calls` calls have entered (within a bound far beyond any delay).
  bool WaitEntered(int calls = 1) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return state_->entered >= calls; });
  }
  void Release() const {
    std::scoped_lock lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }
  // Releases the handler when it goes out of scope.
  struct Releaser {
    const StuckHandler& stuck;
    ~Releaser() { stuck.Release(); }
  };
  [[nodiscard]] Releaser ReleaseOnExit() const { return Releaser{*this}; }

 private:
  struct State {
    std::optional<common::ByteBuffer> reply;
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool released = false;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace link_test
