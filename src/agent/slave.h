#pragma once

// One connected in-process agent (a slave) and the slave protocol on its Unix
// stream connection.
//
// Wire format, both directions, messages back to back: a 1-byte name length N,
// N bytes of name, a 4-byte big-endian parameter length L, L bytes of compact
// JSON (L = 0: no parameter).
//
// Threads: the slave's own connection thread runs handle() and is the only
// reader of the connection. Any thread may call RequestSlaveAgent(); sendLock
// keeps each message whole. The figures below are atomic because walks over
// the slave list on other threads read them.

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json_fields.h"
#include "agent/param_budget.h"
#include "agent/parse_slots.h"
#include "base/status.h"
#include "common/log.h"
#include "common/records.h"
#include "platform/buffered_io.h"
#include "platform/unique_fd.h"

namespace agent {

class Master;

// The longest parameter a slave may announce. The format allows 4 GiB; a
// transaction's whole profile stays far below this. A longer announcement is
// taken as a broken stream and ends the connection.
inline constexpr std::uint32_t kMaxParamLength = 32u * 1024 * 1024;

// The longest greeting parameter. A greeting is a few hundred bytes; a
// longer one ends the connection before anything of it is read, so no
// greeting can pin memory.
inline constexpr std::uint32_t kMaxGreetingParamLength = 64u * 1024;

// What a connection keeps of its buffers and parser between messages. Above
// this they are released once the message is handled, and a longer
// parameter is parsed in one of the master's shared parse slots, so a
// connection's steady state stays small whatever it once received.
inline constexpr std::size_t kKeepBufferBytes = 64u * 1024;

// Parameters up to this length get their whole buffer at once (the budget
// already holds room for them); longer ones grow as their bytes arrive.
inline constexpr std::size_t kEagerReserveBytes = 1024u * 1024;

// How long one whole message to a slave may take to write, however little
// by little the slave reads it. A slave that is not done reading it by then
// fails the write and is cut off, instead of holding the writer (and, during
// a fan-out, slaveLock) for longer.
inline constexpr std::chrono::milliseconds kSlaveSendTimeout{5000};

// The protocol version a greeting must carry.
inline constexpr std::uint64_t kSlaveProtocolVersion = 2;

class Slave {
 public:
  Slave(std::shared_ptr<Master> master, platform::UniqueFd conn,
        std::chrono::milliseconds sendTimeout = kSlaveSendTimeout);
  Slave(const Slave&) = delete;
  Slave& operator=(const Slave&) = delete;

  // Body of the connection thread: greeting, then messages until the stream
  // ends. However it ends, the slave leaves the master's list and the
  // connection is closed. A fault inside is logged and ends this connection
  // only.
  // A stop request shuts the connection down (and ends a wait for the
  // parameter budget), so the thread ends soon after.
  void handle(std::stop_token stop = {});

  // Ends the connection's reads and writes from any thread: the connection
  // thread then sees the end of its stream, and a write in flight fails at
  // once instead of at its time-out.
  void Shutdown();

  // The greeting exchange; the "connected" reply carries the master's
  // ConnectedReply.
  common::Status handshake();

  // Writes one message (name, parameter, flush) as one unit, within the
  // slave's send time-out for the whole message. `paramJson` is the
  // parameter's JSON text, empty for none. A failure is written to the
  // process log and returned; the connection is then shut down, since the
  // slave may have received part of the message and cannot find the start of
  // the next one.
  common::Status RequestSlaveAgent(std::string_view name, std::string_view paramJson);

  // Reads a name. Fails when not even the length byte could be read (the
  // end). A name whose bytes cannot all be read comes back empty.
  common::StatusOr<std::string> readCmd();

  // Reads one parameter and parses it as Python writes JSON (see
  // python_json.h). The value stays valid until finishMessage() or the next
  // read. Fails when the parameter is missing or is not JSON (logged), or
  // when the stream broke (streamBroken() is then true). Before reading, the
  // announced length is taken from the master's parameter budget; the read
  // waits while the budget has no room for it.
  common::StatusOr<simdjson::dom::element> readParamValue(std::uint32_t limit = kMaxParamLength);

  // The message is handled: gives its share of the budget and its parse
  // slot back and lets go of buffers that grew past kKeepBufferBytes.
  void finishMessage();

  // Reads one parameter into a record: `decode` is called with the object's
  // fields (see JsonFields) and fills the record; a decoding failure is logged
  // and the record keeps what was filled.
  template <typename Decode>
  void readParam(Decode&& decode) {
    auto value = readParamValue();
    if (!value.ok()) return;
    JsonFields fields(*value);
    decode(fields);
    if (auto status = fields.status(); !status.ok()) logParamFailure(status.message());
  }

  // Reads one parameter and discards it, without buffering it.
  common::Status dropParam();

  // Reads exactly n bytes; fails on a short read or a read failure.
  common::Status read(void* dst, std::size_t n);

  // Dispatches one message by name through the handler table; ok when a
  // handler ran to its end. The empty name stands for a connection that
  // ended inside a name.
  common::Status routeCommand(const std::string& name);

  // A parameter length could not be read whole or was beyond the limit: the
  // stream cannot be followed any further.
  bool streamBroken() const { return streamBroken_; }

  Master& master() { return *master_; }

  // The greeting's "app_dir" and "agent_version": written once by the
  // connection thread, read by walks on other threads.
  std::string pwd() const {
    std::scoped_lock lock(greetingLock_);
    return pwd_;
  }
  std::string version() const {
    std::scoped_lock lock(greetingLock_);
    return version_;
  }

  // Figures written by the slave's own thread and read by walks over the
  // slave list.
  std::atomic<std::int32_t> pid{0};
  // Total and active database connections, read and replaced as one pair.
  common::DBConnection dbConnections() const {
    std::uint64_t both = dbConnections_.load();
    return common::DBConnection{static_cast<std::int32_t>(static_cast<std::uint32_t>(both >> 32)),
                                static_cast<std::int32_t>(static_cast<std::uint32_t>(both))};
  }
  void setDbConnections(const common::DBConnection& value) {
    dbConnections_.store((std::uint64_t{static_cast<std::uint32_t>(value.Total)} << 32) |
                         static_cast<std::uint32_t>(value.Active));
  }
  std::atomic<std::int64_t> gcTime{0};
  std::atomic<std::int64_t> gcCount{0};
  std::atomic<std::int32_t> gcUncollectable{0};
  std::vector<float> gcGenTime = std::vector<float>(4, 0.0f);  // own thread only
  std::atomic<std::int64_t> requestProcessed{0};
  std::atomic<std::int32_t> DynamicProfileCount{0};
  // Replaced under the master's activeServicesLock.
  std::vector<common::ActiveService> activeServices;

  // In debug mode the text of the last parameter read (until
  // finishMessage); empty otherwise.
  std::string_view JsonText() const {
    return common::DebugMode ? std::string_view(paramText_) : std::string_view();
  }

  // Bytes the connection holds for parameters: its text buffers and parser
  // (a parse slot it holds is the master's, not counted here).
  std::size_t heldParamBytes() const {
    return paramText_.capacity() + repairedText_.capacity() + parser_.capacity();
  }
  const platform::BufferedReader& reader() const { return reader_; }

 private:
  void serve();
  void logParamFailure(std::string_view error);
  common::StatusOr<std::uint32_t> readParamLength(std::uint32_t limit);
  void closeConnection();

  std::shared_ptr<Master> master_;
  platform::UniqueFd conn_;
  platform::BufferedReader reader_;

  const std::chrono::milliseconds sendTimeout_;  // per message
  std::mutex sendLock;
  platform::BufferedWriter writer_;  // under sendLock
  // Guards the descriptor's closing against Shutdown; taken after sendLock.
  std::mutex closeLock_;
  bool closed_ = false;  // set under sendLock and closeLock_, read under either

  std::atomic<std::uint64_t> dbConnections_{0};

  mutable std::mutex greetingLock_;  // innermost: held only to copy these
  std::string pwd_;
  std::string version_;

  bool streamBroken_ = false;
  std::string paramText_;
  std::string repairedText_;       // the parameter rewritten when Python's JSON needed it
  ParamBudget::Lease paramLease_;  // the budget share of the parameter being handled
  ParseSlots::Loan slot_;          // held while a long parameter is handled
  std::stop_token stop_;           // the connection thread's, for its waits
  simdjson::dom::parser parser_;
};

std::shared_ptr<Slave> NewSlave(std::shared_ptr<Master> master, platform::UniqueFd conn,
                                std::chrono::milliseconds sendTimeout = kSlaveSendTimeout);

// The number of greetings that succeeded since start.
std::int64_t ConnectedEverCount();

}  // namespace agent
