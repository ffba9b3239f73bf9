/*
 * Builds the session map that introduces the agent to the data server, sends it, and handles the
 * answer. SessionRequest wraps the map from CreateSession in a request packet that is marked for a
 * response check and enqueues it. OnSessionResponse ignores answers from a replaced connection,
 * decodes the rest and branches to SessionSuccess or SessionFailed; both of these update the
 * instance id in AppConfig. On success it also stores the echo time and keep-alive time-out and
 * opens the session. AssignedInstanceId and KeepAliveTimeoutValue turn the answer's float numbers
 * into bounded integers.
 */
#include "net/session.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "AppConfig/advanced_options.h"
#include "AppConfig/app_config.h"
#include "AppConfig/command_names.h"
#include "common/log.h"
#include "common/settings.h"
#include "net/network_manager.h"

namespace net {

using ProtocolExtension::InputPacketData;

namespace {

constexpr char kDiag[] = "Diag";
constexpr std::uint8_t LanguageTypePYTHON = 4;

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the zero-filled last byte as a terminator, even
  // when the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string OsName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

ProtocolExtension::StreamTMAP CreateSession(const AppConfig::Config& config,
                                            const std::string& localAddress,
                                            const std::string& localConfigPath,
                                            const ContainerSources& sources) {
  ProtocolExtension::StreamTMAP m;
  m.AppendString("name", "python");
  m.AppendInt16("sid", config.DomainId);
  std::int16_t inst_id = AppConfig::GetInstanceId();
  // With InstanceId -1 in the config, the id from an earlier session answer is used; when none was
  // assigned (0), the map carries -1.
  if (config.InstanceId == -1) {
    std::int16_t assigned = AppConfig::GetAutoAssignedInstanceId();
    inst_id = assigned != 0 ? assigned : -1;
  }
  m.AppendInt16("inst_id", inst_id);
  m.AppendString("desc", "python");
  m.AppendString("hostName", HostName());
  m.AppendLongString("inst_name", "");
  m.AppendString("agentLocalIpAddress", localAddress);
  m.AppendString("addr", localAddress);
  m.AppendByte("language_type", LanguageTypePYTHON);
  m.AppendString("arch", ArchName());
  m.AppendString("os", OsName());
  // hardware_concurrency returns 0 when the count is not known, and then 0 is sent.
  m.AppendInt16("proc", static_cast<std::int16_t>(std::thread::hardware_concurrency()));
  // The optional entries are left out when empty, which changes how many entries the map has.
  if (!config.KubernetesCluster.empty()) m.AppendLongString("k8sCluster", config.KubernetesCluster);
  if (!config.KubernetesNamespace.empty()) {
    m.AppendLongString("k8sNameSpace", config.KubernetesNamespace);
  }

  // The identity is looked up here and recorded through SetContainerInfo even when it is empty.
  writeContainerLog(sources);
  std::string container_id = GetContainerID(sources);
  PodInfo pod = GetPodInfo(sources);
  if (common::DebugMode || common::IsLogLevel(common::LogLevelTrace)) {
    common::WriteAgentLog(kDiag, "ContainerID - {}", container_id);
  }
  common::SetContainerInfo(container_id, pod.podUid, pod.containerName);

  m.AppendLongString("k8sContainerId", container_id);
  m.AppendLongString("k8sPodUid", pod.podUid);
  m.AppendLongString("k8sContainerName", pod.containerName);
  m.AppendString("version", common::GetProxyVersion());
  m.AppendComplexType("defaultConfigMap", &AppConfig::GetAdvancedDefaultOptions());
  m.AppendString("agentProcessKey", std::to_string(::getpid()));
  m.AppendString("confFilePath", localConfigPath);
  m.AppendString("appPath", "python_app");
  return m;
}

common::StatusOr<std::int16_t> AssignedInstanceId(const common::TYPE& value) {
  const float v = value.NumberValue();
  if (!std::isfinite(v)) return common::Status::Errorf("assignedInstanceId is not a number: {}", v);
  // The low 16 bits of the value truncated toward zero, for any magnitude:
  // the remainder by 2^16 is exact, and lies within int32.
  const auto low =
      static_cast<std::int32_t>(std::fmod(std::trunc(static_cast<double>(v)), 65536.0));
  // Example: 40000 stays 40000 after fmod and gives 0x9C40, read as -25536; 70000 leaves 4464;
  // -1.5 truncates to -1, whose low bits 0xffff read as -1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low & 0xffff));
}

common::StatusOr<std::int32_t> KeepAliveTimeoutValue(const common::TYPE& value) {
  const float v = value.NumberValue();
  if (!std::isfinite(v)) return common::Status::Errorf("keepAliveTimeout is not a number: {}", v);
  // The float 2^31 is the first value past int32, so clamping it avoids an out-of-range cast,
  // which would be undefined; values below it truncate, so 2.9 gives 2.
  if (v <= 0.0f) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// ------------------------------------------------ NetworkManager: session

void NetworkManager::SessionRequest(const AppConfig::Config& config,
                                    const std::string& localAddress) {
  common::LogRecovery("SessionRequest", [&] {
    InputPacketData packet = ProtocolExtension::InputPacketDataCreateForRequest(
        AppConfig::CommandSession, AppConfig::SubCommandSessionCreateAgentSession,
        ProtocolExtension::InputPacketDefaultTimeOut);
    packet.NeedResponseCheck = true;
    common::WriteAgentLog(
        kDiag,
        "[SessionRequest] ver = {}, server = {}, domain_id = {}, inst_id = {}, local_address = {}",
        common::GetProxyVersion(), config.ServerAddress, config.DomainId,
        AppConfig::GetInstanceId(), localAddress);
    // Uses the default container sources of the running process.
    ProtocolExtension::StreamTMAP session = CreateSession(config, localAddress, configPath_);
    packet.WriteType(session);
    Enqueue(std::move(packet), false, false, connection());
  });
}

common::Status NetworkManager::OnSessionResponse(const InputPacketData& packet, Connection* conn) {
  // An answer read on a connection already replaced opens nothing.
  if (conn != nullptr && conn != connection().get()) return common::Status::Ok();
  // A decode failure or an empty value is returned as an error; a map without "result" is logged
  // as a failed session and reported as Ok.
  ProtocolExtension::Decoded<ProtocolExtension::TMAP> decoded = packet.GetDataAsTMAP();
  if (!decoded.ok()) return decoded.status().Prefixed("session answer");
  if (!*decoded) return common::Status::Error("session answer: no value");
  const ProtocolExtension::TMAP& tmap = **decoded;

  const common::TYPE* result = tmap.Find("result");
  if (result == nullptr) {
    SessionFailed(tmap, std::nullopt, "");
    return common::Status::Ok();
  }
  const std::string text = result->ToString();
  const common::TYPE* version = tmap.Find("dataServerVersionOrEmpty");
  // The version entry is required for both outcomes; without it, neither handler runs.
  if (version == nullptr) {
    return common::Status::Error("session answer: no dataServerVersionOrEmpty");
  }
  std::optional<std::int16_t> assigned;
  // A non-finite assignedInstanceId rejects the whole answer before the result is compared.
  if (const common::TYPE* id = tmap.Find("assignedInstanceId")) {
    common::StatusOr<std::int16_t> checked = AssignedInstanceId(*id);
    if (!checked.ok()) return checked.status().Prefixed("session answer");
    assigned = *checked;
  }
  if (text == "SUCCESS") {
    const common::TYPE* keep_alive = tmap.Find("keepAliveTimeout");
    // Applied before the keep-alive check, so it takes effect even when the answer is then
    // rejected for a missing or bad keepAliveTimeout.
    if (const common::TYPE* ignore = tmap.Find("ignoreAgentConfigFile")) {
      AppConfig::SetIgnoreConfigFile(ignore->ToBool(false));
    }
    SessionSuccess(tmap, assigned);
    // Stored before the time-out checks, as the raw tick count of Now(), so it is updated even if
    // those checks fail.
    lastEcho_.store(Now().time_since_epoch().count());
    if (keep_alive == nullptr) return common::Status::Error("session answer: no keepAliveTimeout");
    common::StatusOr<std::int32_t> timeout = KeepAliveTimeoutValue(*keep_alive);
    if (!timeout.ok()) return timeout.status().Prefixed("session answer");
    keepAliveTimeout_.store(*timeout);
    // Opened only while `conn` is still the current connection: an answer
    // that lost the race with a disposal opens nothing.
    (void)OpenSessionIfCurrent(conn);
    return common::Status::Ok();
  }
  SessionFailed(tmap, assigned, version->ToString());
  return common::Status::Ok();
}

void NetworkManager::SessionSuccess(const ProtocolExtension::TMAP&,
                                    std::optional<std::int16_t> assignedId) {
  // With no id, or with an id equal to the current one, nothing is set, logged or saved.
  if (!assignedId) return;
  const std::int16_t id = *assignedId;
  const std::int16_t previous = AppConfig::GetInstanceId();
  if (id == previous) return;
  AppConfig::SetInstanceId(id);
  common::WriteAgentLog(common::AgentLogCodeDef_Comp_Receiver,
                        "[NewInstanceIdFromServer] (assign) local = {}, server = {}", previous, id);
  // The in-memory id is set first; a failed save is only logged and does not undo it.
  AppConfig::SetAutoAssignedInstanceId(id);
  // Written only when the merged record holds another id.
  common::Status saved = AppConfig::SaveAutoInstanceId(id);
  if (!saved.ok()) common::WriteAgentLog(kDiag, "auto_assigned_id not saved: {}", saved.message());
}

void NetworkManager::SessionFailed(const ProtocolExtension::TMAP& tmap,
                                   std::optional<std::int16_t> assignedId,
                                   const std::string& dataServerVersion) {
  std::string message;
  const common::TYPE* reason = tmap.Find("reason");
  // Without a reason, an assigned id is not applied.
  if (reason == nullptr) {
    message = "SessionFailed with no reason";
  } else if (assignedId) {
    // After a failure the assigned id is still adopted, but it is neither logged as an assignment
    // nor saved.
    if (*assignedId != AppConfig::GetInstanceId()) AppConfig::SetInstanceId(*assignedId);
    AppConfig::SetAutoAssignedInstanceId(*assignedId);
    message = fmt::format("{} - assignedId({}), dataServerVersion = {}", reason->ToString(),
                          *assignedId, dataServerVersion);
  } else {
    message = fmt::format("{} - assignedId(null), dataServerVersion = {}", reason->ToString(),
                          dataServerVersion);
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Session_Failed, "{}", message);
}

}  // namespace net
