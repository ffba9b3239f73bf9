#include "agent/slave.h"

#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "AppConfig/app_config.h"
#include "agent/master.h"
#include "agent/python_json.h"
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

using SlaveHandler = void (*)(Slave&);

// Messages whose handling is not built yet: read whole and dropped, so the
// stream stays in step.
void DropMessage(Slave& slave) { slave.dropParam(); }

// The handlers of the slaves' messages, by exact name.
const std::unordered_map<std::string_view, SlaveHandler>& SlaveHandlers() {
  static const std::unordered_map<std::string_view, SlaveHandler> handlers = {
      {"slave_info", DropMessage},
      {"startup_info", DropMessage},
      {"start_service", DropMessage},
      {"end_service", DropMessage},
      {"mid_profile", DropMessage},
      {"record_text", DropMessage},
      {"record_warning", DropMessage},
      {"record_metric", DropMessage},
      {"active_service_list", DropMessage},
      {"active_detail", DropMessage},
      {"agentcheck_env", DropMessage},
      {"agentcheck_jar", DropMessage},
      {"agent_control_service_dump", DropMessage},
      {"agent_info_search_child_loaded_class_nodes", DropMessage},
  };
  return handlers;
}

}  // namespace

std::int64_t ConnectedEverCount() { return connectedEverCount.load(); }

Slave::Slave(std::shared_ptr<Master> master, platform::UniqueFd conn,
             std::chrono::milliseconds sendTimeout)
    : master_(std::move(master)),
      conn_(std::move(conn)),
      reader_(conn_.get()),
      writer_(conn_.get()),
      parser_(kMaxParamLength) {
  platform::SetSendTimeout(conn_.get(), sendTimeout);
}

std::shared_ptr<Slave> NewSlave(std::shared_ptr<Master> master, platform::UniqueFd conn,
                                std::chrono::milliseconds sendTimeout) {
  return std::make_shared<Slave>(std::move(master), std::move(conn), sendTimeout);
}

void Slave::closeConnection() {
  std::scoped_lock lock(sendLock);
  closed_ = true;
  conn_.reset();
}

void Slave::handle(const std::string& dataServerAddress, std::int16_t domainId,
                   std::int16_t instId) {
  struct Leave {
    Slave& slave;
    ~Leave() {
      slave.master_->RemoveSlave(slave);
      slave.closeConnection();
    }
  } leave{*this};

  // A fault anywhere in this connection (the greeting and the parameter
  // reads included) ends this connection only; the others go on.
  common::LogRecovery("Slave.handle", [&] { serve(dataServerAddress, domainId, instId); });
}

void Slave::serve(const std::string& dataServerAddress, std::int16_t domainId,
                  std::int16_t instId) {
  if (auto failure = handshake(dataServerAddress, domainId, instId)) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "slave occur error in handshake: {}", *failure);
    return;
  }
  std::int64_t ever = ++connectedEverCount;
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "slave connected(pid: {}, {}/{})\n",
                        pid.load(), master_->CountOfSlave(), ever);

  std::string name;
  for (;;) {
    if (!readCmd(name)) break;
    if (name.empty()) {
      routeCommand(name);
      break;
    }
    if (!master_->HasProxy()) {
      dropParam();
    } else {
      routeCommand(name);
    }
    if (streamBroken_) break;
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "slave disconnected(pid: {}, {}/{})\n", pid.load(), master_->CountOfSlave(),
                        connectedEverCount.load());
}

std::optional<std::string> Slave::handshake(const std::string& dataServerAddress,
                                            std::int16_t domainId, std::int16_t instId) {
  master_->InjectSlaveFault("handshake");
  std::string name;
  if (!readCmd(name)) return "socket disconnected";
  if (name != kGreetingName) return "failed to handshake";

  Greeting greeting;
  readParam([&](JsonFields& fields) {
    fields.Field("app_dir", greeting.appDir);
    fields.Integer("protocol_version", greeting.protocolVersion);
    fields.Field("agent_version", greeting.agentVersion);
    fields.Integer("pid", greeting.pid);
  });
  if (streamBroken_) return "socket disconnected";
  if (greeting.protocolVersion != kSlaveProtocolVersion) {
    return fmt::format("unsupported protocol version: {} != {}", greeting.protocolVersion,
                       kSlaveProtocolVersion);
  }

  pwd = greeting.appDir;
  AppConfig::SetCurrentDirectory(greeting.appDir);
  version = greeting.agentVersion;
  pid = greeting.pid;

  // The key order is part of the reply's bytes. Text that is not UTF-8 is
  // written with replacement characters rather than failing the reply.
  nlohmann::ordered_json reply = {
      {"server_address", dataServerAddress}, {"domain_id", domainId}, {"inst_id", instId}};
  std::string replyText = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A failed reply does not fail the greeting: the next read shows the end.
  RequestSlaveAgent("connected", replyText);
  return std::nullopt;
}

bool Slave::RequestSlaveAgent(std::string_view name, std::string_view paramJson) {
  std::string failure;
  {
    std::scoped_lock lock(sendLock);
    if (closed_) {
      failure = "write to slave: connection closed";
    } else if (name.size() > 255 || paramJson.size() > UINT32_MAX) {
      failure = "write to slave: message too long";
    } else {
      std::uint8_t nameLength = static_cast<std::uint8_t>(name.size());
      auto length = static_cast<std::uint32_t>(paramJson.size());
      std::uint8_t lengthBytes[4] = {
          static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      bool written = writer_.Write(&nameLength, 1) && writer_.Write(name.data(), name.size()) &&
                     writer_.Write(lengthBytes, 4) &&
                     writer_.Write(paramJson.data(), paramJson.size()) && writer_.Flush();
      if (!written) {
        failure = writer_.error();
        // Part of the message may have reached the slave; nothing written
        // after it could be read in step, so end the connection. Its own
        // thread then sees the end of the stream and removes it.
        platform::ShutdownBoth(conn_.get());
      }
    }
  }
  if (failure.empty()) return true;
  common::ProcessLog(fmt::format("slave(pid: {}) {} failed: {}", pid.load(), name, failure));
  return false;
}

bool Slave::read(void* dst, std::size_t n) { return n == 0 || reader_.ReadFull(dst, n); }

bool Slave::readCmd(std::string& name) {
  name.clear();
  std::uint8_t length;
  if (!read(&length, 1)) return false;
  name.resize(length);
  if (!read(name.data(), length)) name.clear();
  return true;
}

bool Slave::readParamLength(std::uint32_t& length) {
  std::uint8_t bytes[4];
  if (!read(bytes, 4)) {
    streamBroken_ = true;
    return false;
  }
  length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  if (length > kMaxParamLength) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "readParam - parameter of {} bytes from slave(pid: {}) is over the "
                          "limit of {} bytes",
                          length, pid.load(), kMaxParamLength);
    streamBroken_ = true;
    return false;
  }
  return true;
}

common::StatusOr<simdjson::dom::element> Slave::readParamValue() {
  // A parameter far above the usual size leaves big buffers behind; let them
  // go so that one large message does not pin its memory for the
  // connection's life.
  constexpr std::size_t kKeepCapacity = 1024 * 1024;
  if (paramText_.capacity() > kKeepCapacity) {
    std::string().swap(paramText_);
    parser_ = simdjson::dom::parser(kMaxParamLength);
  }

  master_->InjectSlaveFault("readParam");
  std::uint32_t length;
  if (!readParamLength(length)) return common::Status::Error("stream broken");
  if (!reader_.ReadString(paramText_, length)) {
    // The connection ended inside the parameter: the message is cut and is
    // not handled.
    streamBroken_ = true;
    return common::Status::Error("stream broken");
  }
  if (common::DebugMode) JsonText = paramText_;

  if (length == 0) {
    logParamFailure("unexpected end of JSON input");
    return common::Status::Error("unexpected end of JSON input");
  }
  paramText_.reserve(paramText_.size() + simdjson::SIMDJSON_PADDING);
  auto value = ParsePythonJson(parser_, paramText_, repairedText_);
  if (!value.ok()) logParamFailure(value.message());
  return value;
}

void Slave::logParamFailure(std::string_view error) {
  if (common::DebugMode) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "readParam - Failed: {}, {}",
                          error, JsonText);
  } else {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "readParam - Failed: {}", error);
  }
  common::WriteStackToStderr();
}

void Slave::dropParam() {
  std::uint32_t length;
  if (!readParamLength(length)) return;
  std::array<std::uint8_t, 4096> scratch;
  while (length > 0) {
    std::size_t step = std::min<std::size_t>(length, scratch.size());
    if (!read(scratch.data(), step)) {
      streamBroken_ = true;
      return;
    }
    length -= static_cast<std::uint32_t>(step);
  }
}

bool Slave::routeCommand(const std::string& name) {
  if (name.empty()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "slave disconnected(pid: {})",
                          pid.load());
    return false;
  }
  const auto& handlers = SlaveHandlers();
  auto found = handlers.find(name);
  if (found == handlers.end()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "error to decode {} command type from slave(pid: {})", name, pid.load());
    dropParam();
    return false;
  }
  try {
    found->second(*this);
    return true;
  } catch (const std::exception& e) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "{}({}) - {}: {} {}\n", name,
                          JsonText, "error to route slave request", e.what(),
                          common::CurrentStackText());
    return false;
  }
}

}  // namespace agent
