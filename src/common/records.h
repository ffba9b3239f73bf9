#pragma once

// Records that cross package borders. They are plain values: copying one
// copies its texts and lists; optional members and profile contents are
// built once and never changed, so copies may share them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/enums.h"

namespace common {

class IPiTypedData;

struct IpPort {
  std::string IpAddress;  // "host"
  std::int32_t Port = 0;  // "port"
};

struct IncomingRemoteCallInfo {
  std::int32_t IncomingType = 0;  // "type"
  std::int64_t CallKey = 0;       // "key"
  std::int16_t Sid = 0;           // "sid"
  std::int32_t AgentId = 0;       // "agent_id"
};

struct OutgoingRemoteCallInfo {
  std::uint8_t CallType = 0;                            // "call_type"
  IpPort RemoteIpPortOrNull;                            // "ip_port"
  std::int64_t HttpRequestKeyOrZero = 0;                // "request_hash"
  std::int16_t ReceiverSidOrZero = 0;                   // "recv_sid"
  std::int32_t ReceiverInstanceOidOrZero = 0;           // "recv_oid"
  std::int32_t FullMethodDescriptionHashKeyOrZero = 0;  // "desc_hash"
};

struct ClassInfo {
  std::string Name;            // "name"
  std::uint8_t NodeType = 0;   // "node_type"
  std::string SuperClassName;  // "super_class_name"
};

struct ActiveServiceDetail {
  std::int64_t ThreadId = 0;     // "thread_id"
  std::string ServiceName;       // "service_name"
  std::int32_t ElapsedTime = 0;  // "elapsed"
  std::uint32_t RequestId = 0;   // "request_id"
  std::string HttpMethod;        // "method"
  std::string HttpQuery;         // "query"
  std::string BrowserInfo;       // "browser_info"
  std::string ClientAddress;     // "client_address"
  std::int32_t SqlCount = 0;     // "sql_count"
  std::int32_t SqlTime = 0;      // "sql_time"
  std::int32_t SqlHash = 0;      // "sql_hash"
  std::int32_t SqlCurTime = 0;   // "sql_cur_time"
  std::string Guid;              // "guid"
  std::int64_t Txid = 0;         // "txid"
  std::int32_t TxCount = 0;      // "tx_count"
  std::int32_t TxTime = 0;       // "tx_time"
  std::int32_t FetchCount = 0;   // "fetch_count"
  std::int32_t CpuTime = 0;      // "cpu_time"
  std::int64_t StartTime = 0;    // "start_time"
  std::string StackTrace;        // "stack"
  std::string Login;             // "login"
};

struct ZorivPointData {
  std::int64_t Id = 0;                 // "txid"
  std::int64_t Elapsed = 0;            // "elapsed"
  std::int64_t ElapsedCpu = 0;         // "elapsed_cpu"
  std::int64_t EndTime = 0;            // "end_time"
  std::int32_t SqlCount = 0;           // "sql_count"
  std::int64_t SqlTime = 0;            // "sql_time"
  std::int32_t FetchCount = 0;         // "fetch_count"
  std::int64_t FetchTime = 0;          // "fetch_time"
  std::int32_t ExternalCallCount = 0;  // "external_call_count"
  std::int64_t ExternalCallTime = 0;   // "external_call_time"
  std::string ClientAddress;           // "client_address"
  std::int64_t Tmonid = 0;             // "tmonid"
  std::int32_t UserHash = 0;           // "user_hash"
  std::int32_t ServiceHash = 0;        // "service_hash"
  std::string Guid;                    // "guid"
  std::int32_t BrowserInfoHash = 0;    // "browser_info_hash"
  std::int16_t ErrorCode = 0;          // "error_code"
  std::int32_t IncomingType = 0;       // "incoming_type"
  std::int64_t IncomingKey = 0;        // "incoming_key"
  std::int16_t IncomingSid = 0;        // "incoming_sid"
  std::int32_t IncomingAgentId = 0;    // "incoming_agent_id"
};

// One running transaction as a slave last reported it.
struct ActiveService {
  std::int32_t ServiceHash = 0;
  std::int64_t ElapsedTime = 0;
  std::int64_t Id = 0;
  std::int64_t Tmonid = 0;
  std::int32_t ThreadHash = 0;
  std::vector<std::uint8_t> ClientAddress;  // 4 or 16 bytes (BytesFromIP)
  std::shared_ptr<const common::IncomingRemoteCallInfo>
      IncomingRemoteCallInfo;  // null when unknown
  std::int64_t CpuTime = 0;
  std::string RunningDataSourceName;
  std::string RunningConnectionName;
  std::uint8_t RunningMode = 0;
  std::int32_t RunningHash = 0;
  std::int32_t RunningTime = 0;
  std::int32_t RunningQuelboOracleSequence = 0;
  std::string RunningQuelboOracleInstName;
  std::shared_ptr<const common::OutgoingRemoteCallInfo> OutgoingRemoteCallInfo;  // null when none
  std::int32_t SqlCount = 0;
  std::int32_t FetchCount = 0;
  std::int32_t StatusCode = 0;
  std::int64_t StartTime = 0;
};

// The running transactions of all slaves collected in one statistics pass.
class ActiveServices {
 public:
  void Append(const ActiveService& service) { services.push_back(service); }
  const std::vector<ActiveService>& GetList() const { return services; }

  std::vector<ActiveService> services;
};

inline ActiveServices NewActiveServices() { return ActiveServices{}; }

// One element of a transaction's profile.
struct PiData {
  std::int32_t Index = 0;
  std::int32_t ParentIndex = 0;
  std::int64_t StartTime = 0;
  std::int64_t StartCPU = 0;
  std::int64_t ElapsedTime = 0;
  std::int64_t ElapsedCPU = 0;
  std::shared_ptr<const IPiTypedData> Content;
};

struct ProfileData {
  std::int64_t Txid = 0;
  std::int32_t ServiceHash = 0;
  std::vector<PiData> Profiles;
};

struct BoundParam {
  std::string Key;
  std::string Value;
  ParameterValueType ParamType = BoundParameterValueStringType;
  std::int32_t StartIndex = 0;
  std::int32_t EndIndex = 0;
};

struct InlineParam {
  std::string Value;
  std::int32_t Index = 0;
};

// A data-server request forwarded to slaves whose answers are awaited.
struct RequestInfo {
  std::uint32_t RequestKey = 0;
  CommandKey CmdKey = 0;
  SubCommandKey SubKey = 0;
  std::int32_t TimeoutSeconds = 0;
};

struct DBConnection {
  std::int32_t Total = 0;
  std::int32_t Active = 0;
};

// Host memory figures as the platform reads them.
struct MemoryStat {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
};

// Process-wide agent state, owned by the master and shared by all threads.
// InfoLock guards every field but DumpPostfixCount (atomic) and ServiceDumpLock.
// ServiceDumpLock is taken before the master's slaveLock.
struct AgentInfo {
  std::atomic<std::uint32_t> DumpPostfixCount{0};
  std::mutex ServiceDumpLock;
  std::int32_t DynamicProfileCount = 0;
  std::vector<float> CpuInfo;
  std::optional<MemoryStat> MemoryInfo;
  std::string PythonBinPath;
  mutable std::mutex InfoLock;
};

// Process settings shown to the data server (one instance: currentSettings).
struct Settings {
  std::string ProxyVersion = "x.x.x.x";
  std::string ContainerId;
  std::string PodUid;
  std::string ContainerName;
};

}  // namespace common
