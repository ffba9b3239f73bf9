#include "agent/slave.h"

#include <array>
#include <span>
#include <string_view>

#include "AppConfig/app_config.h"
#include "ByteOrder/byte_order.h"
#include "agent/master.h"
#include "agent/python_json.h"
#include "agent/slave_handlers.h"
#include "common/log.h"
#include "platform/unix_socket.h"

namespace agent {
namespace {

constexpr std::string_view kGreetingName = "talvoren";

std::atomic<std::int64_t> connectedEverCount{0};

struct Greeting {
  std::string appDir;
  std::uint64_t protocolVersion = 0;
  std::string agentVersion;
  std::int32_t pid = 0;
};

const common::Status kStreamEnded = common::Status::Error("socket disconnected");

}  // namespace

std::int64_t ConnectedEverCount() { return connectedEverCount.load(); }

Slave::Slave(std::shared_ptr<Master> master, platform::UniqueFd conn,
             std::chrono::milliseconds sendTimeout)
    : master_(std::move(master)),
      conn_(std::move(conn)),
      reader_(conn_.get()),
      sendTimeout_(sendTimeout),
      writer_(conn_.get()),
      parser_(kMaxParamLength) {}

std::shared_ptr<Slave> NewSlave(std::shared_ptr<Master> master, platform::UniqueFd conn,
                                std::chrono::milliseconds sendTimeout) {
  return std::make_shared<Slave>(std::move(master), std::move(conn), sendTimeout);
}

void Slave::closeConnection() {
  std::scoped_lock send(sendLock);
  std::scoped_lock close(closeLock_);
  closed_ = true;
  conn_.reset();
}

void Slave::Shutdown() {
  // Not under sendLock: a write to a slave that reads nothing holds it for
  // the whole send time-out, and a stop (the process's way out) must not wait
  // for that. Shutting the socket down ends such a write at once.
  std::scoped_lock lock(closeLock_);
  if (!closed_) platform::ShutdownBoth(conn_.get());
}

void Slave::handle(std::stop_token stop) {
  stop_ = stop;
  std::stop_callback onStop(stop, [this] { Shutdown(); });
  struct Leave {
    Slave& slave;
    ~Leave() {
      // A destructor must not throw: a fault while leaving the list is
      // logged, and the connection is closed all the same.
      common::LogRecovery("Slave.leave", [&] { slave.master_->RemoveSlave(slave); });
      slave.closeConnection();
    }
  } leave{*this};
  struct Finish {
    Slave& slave;
    ~Finish() { slave.finishMessage(); }
  } finish{*this};

  // A fault anywhere in this connection (the greeting and the parameter
  // reads included) ends this connection only; the others go on.
  common::LogRecovery("Slave.handle", [&] { serve(); });
}

void Slave::serve() {
  if (auto greeted = handshake(); !greeted.ok()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "slave occur error in handshake: {}", greeted.message());
    return;
  }
  std::int64_t ever = ++connectedEverCount;
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "slave connected(pid: {}, {}/{})\n",
                        pid.load(), master_->CountOfSlave(), ever);

  for (;;) {
    auto name = readCmd();
    if (!name.ok()) break;
    if (name->empty()) {
      (void)routeCommand(*name);
      break;
    }
    if (!master_->HasProxy()) {
      (void)dropParam();
    } else {
      (void)routeCommand(*name);
    }
    finishMessage();
    if (streamBroken_) break;
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "slave disconnected(pid: {}, {}/{})\n", pid.load(), master_->CountOfSlave(),
                        connectedEverCount.load());
}

common::Status Slave::handshake() {
  master_->InjectSlaveFault("handshake");
  auto name = readCmd();
  if (!name.ok()) return kStreamEnded;
  if (*name != kGreetingName) return common::Status::Error("failed to handshake");

  Greeting greeting;
  if (auto value = readParamValue(kMaxGreetingParamLength); value.ok()) {
    JsonFields fields(*value);
    fields.Field("app_dir", greeting.appDir);
    fields.Integer("protocol_version", greeting.protocolVersion);
    fields.Field("agent_version", greeting.agentVersion);
    fields.Integer("pid", greeting.pid);
    if (auto status = fields.status(); !status.ok()) logParamFailure(status.message());
  }
  finishMessage();
  if (streamBroken_) return kStreamEnded;
  if (greeting.protocolVersion != kSlaveProtocolVersion) {
    return common::Status::Errorf("unsupported protocol version: {} != {}",
                                  greeting.protocolVersion, kSlaveProtocolVersion);
  }

  AppConfig::SetCurrentDirectory(greeting.appDir);
  {
    std::scoped_lock lock(greetingLock_);
    pwd_ = std::move(greeting.appDir);
    version_ = std::move(greeting.agentVersion);
  }
  pid = greeting.pid;

  // A failed reply does not fail the greeting: the next read shows the end.
  (void)RequestSlaveAgent("connected", master_->connectedReply().Json());
  return common::Status::Ok();
}

common::Status Slave::RequestSlaveAgent(std::string_view name, std::string_view paramJson) {
  std::string failure;
  {
    std::scoped_lock lock(sendLock);
    if (closed_) {
      failure = "write to slave: connection closed";
    } else if (name.size() > 255 || paramJson.size() > UINT32_MAX) {
      failure = "write to slave: message too long";
    } else {
      // One bound for the whole message: a slave that reads a little now
      // and then must not stretch it send by send.
      writer_.SetDeadline(std::chrono::steady_clock::now() + sendTimeout_);
      std::uint8_t nameLength = static_cast<std::uint8_t>(name.size());
      std::array<std::uint8_t, 4> lengthBytes;
      ByteOrder::PutUInt32(lengthBytes, 0, static_cast<std::uint32_t>(paramJson.size()));
      common::Status written = writer_.Write(&nameLength, 1);
      if (written.ok()) written = writer_.Write(name.data(), name.size());
      if (written.ok()) written = writer_.Write(lengthBytes.data(), lengthBytes.size());
      if (written.ok()) written = writer_.Write(paramJson.data(), paramJson.size());
      if (written.ok()) written = writer_.Flush();
      writer_.ClearDeadline();
      if (!written.ok()) {
        failure = written.message();
        // Part of the message may have reached the slave; nothing written
        // after it could be read in step, so end the connection. Its own
        // thread then sees the end of the stream and removes it.
        platform::ShutdownBoth(conn_.get());
      }
    }
  }
  if (failure.empty()) return common::Status::Ok();
  common::ProcessLog(fmt::format("slave(pid: {}) {} failed: {}", pid.load(), name, failure));
  return common::Status::Error(std::move(failure));
}

common::Status Slave::read(void* dst, std::size_t n) {
  if (n == 0 || reader_.ReadFull(dst, n).ok()) return common::Status::Ok();
  return kStreamEnded;
}

common::StatusOr<std::string> Slave::readCmd() {
  std::uint8_t length;
  if (!read(&length, 1).ok()) return kStreamEnded;
  std::string name(length, '\0');
  if (!read(name.data(), length).ok()) name.clear();
  return name;
}

common::StatusOr<std::uint32_t> Slave::readParamLength(std::uint32_t limit) {
  std::array<std::uint8_t, 4> bytes;
  if (!read(bytes.data(), bytes.size()).ok()) {
    streamBroken_ = true;
    return kStreamEnded;
  }
  ByteOrder::Reader reader(bytes);
  auto length = static_cast<std::uint32_t>(ByteOrder::ReadInt32(reader));
  if (length > limit) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "readParam - parameter of {} bytes from slave(pid: {}) is over the "
                          "limit of {} bytes",
                          length, pid.load(), limit);
    streamBroken_ = true;
    return common::Status::Error("parameter over the limit");
  }
  return length;
}

common::StatusOr<simdjson::dom::element> Slave::readParamValue(std::uint32_t limit) {
  master_->InjectSlaveFault("readParam");
  finishMessage();
  auto length = readParamLength(limit);
  if (!length.ok()) return length.status();
  // Nothing of the parameter is read before the budget has room for it.
  auto lease = master_->paramBudget().Acquire(*length, stop_);
  if (!lease.ok()) {
    streamBroken_ = true;
    return lease.status();
  }
  paramLease_ = std::move(lease).value();
  paramText_.clear();
  if (*length <= kEagerReserveBytes) paramText_.reserve(*length + simdjson::SIMDJSON_PADDING);
  if (!reader_.ReadString(paramText_, *length).ok()) {
    // The connection ended inside the parameter: the message is cut and is
    // not handled.
    streamBroken_ = true;
    return kStreamEnded;
  }
  if (*length == 0) {
    logParamFailure("unexpected end of JSON input");
    return common::Status::Error("unexpected end of JSON input");
  }
  // Only a parameter that grew as it arrived can lack the parser's padding.
  paramText_.reserve(paramText_.size() + simdjson::SIMDJSON_PADDING);
  // A long parameter is parsed in a shared slot, taken only now that all of
  // it is here: a slave that stops in the middle of its parameter then holds
  // no slot, and the others' long messages go on.
  if (*length > kKeepBufferBytes) {
    auto slot = master_->parseSlots().Take(stop_);
    if (!slot.ok()) {
      streamBroken_ = true;
      return slot.status();
    }
    slot_ = std::move(slot).value();
  }
  auto value = slot_ ? ParsePythonJson(slot_->parser, paramText_, slot_->repaired)
                     : ParsePythonJson(parser_, paramText_, repairedText_);
  if (!value.ok()) logParamFailure(value.message());
  return value;
}

void Slave::finishMessage() {
  paramLease_.Release();
  slot_.Release();
  if (paramText_.capacity() > kKeepBufferBytes) std::string().swap(paramText_);
  if (repairedText_.capacity() > kKeepBufferBytes) std::string().swap(repairedText_);
  if (parser_.capacity() > kKeepBufferBytes) parser_ = simdjson::dom::parser(kMaxParamLength);
}

void Slave::logParamFailure(std::string_view error) {
  if (common::DebugMode) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "readParam - Failed: {}, {}",
                          error, JsonText());
  } else {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "readParam - Failed: {}", error);
  }
  common::WriteStackToStderr();
}

common::Status Slave::dropParam() {
  auto length = readParamLength(kMaxParamLength);
  if (!length.ok()) return length.status();
  if (!reader_.Skip(*length).ok()) {
    streamBroken_ = true;
    return kStreamEnded;
  }
  return common::Status::Ok();
}

common::Status Slave::routeCommand(const std::string& name) {
  return RouteSlaveCommand(*this, name);
}

}  // namespace agent
