/*
 * Turns the JSON objects slaves send into the common records the handlers pass on: transaction
 * points, active services, their details, remote calls, class nodes and dump entries. Each reader
 * maps fixed keys onto fields through JsonFields::Field, and JsonFields decides what a missing key
 * or a wrong kind does. Nested objects go through ReadObjectField with another reader from this
 * file and are set only when that object is present. The handlers call these readers from inside
 * their ReadParam lambdas, singly or through ReadObjectList, so every record is read while the
 * slave's parameter is still valid.
 */
#include "agent/slave_records.h"

#include <utility>

#include "common/helpers.h"

namespace agent {

// The "zoriv_data" of end_service; the key "txid" fills Id, and the incoming_* keys are flat here,
// not a nested object as in an active service.
common::ZorivPointData ReadZorivPointData(JsonFields& fields) {
  common::ZorivPointData data;
  fields.Field("txid", data.Id);
  fields.Field("elapsed", data.Elapsed);
  fields.Field("elapsed_cpu", data.ElapsedCpu);
  fields.Field("end_time", data.EndTime);
  fields.Field("sql_count", data.SqlCount);
  fields.Field("sql_time", data.SqlTime);
  fields.Field("fetch_count", data.FetchCount);
  fields.Field("fetch_time", data.FetchTime);
  fields.Field("external_call_count", data.ExternalCallCount);
  fields.Field("external_call_time", data.ExternalCallTime);
  fields.Field("client_address", data.ClientAddress);
  fields.Field("tmonid", data.Tmonid);
  fields.Field("user_hash", data.UserHash);
  fields.Field("service_hash", data.ServiceHash);
  fields.Field("guid", data.Guid);
  fields.Field("browser_info_hash", data.BrowserInfoHash);
  fields.Field("error_code", data.ErrorCode);
  fields.Field("incoming_type", data.IncomingType);
  fields.Field("incoming_key", data.IncomingKey);
  fields.Field("incoming_sid", data.IncomingSid);
  fields.Field("incoming_agent_id", data.IncomingAgentId);
  return data;
}

// processActiveDetail routes on the RequestId and Txid read here: 0 in either skips the answer.
common::ActiveServiceDetail ReadActiveServiceDetail(JsonFields& fields) {
  common::ActiveServiceDetail detail;
  fields.Field("thread_id", detail.ThreadId);
  fields.Field("service_name", detail.ServiceName);
  fields.Field("elapsed", detail.ElapsedTime);
  fields.Field("request_id", detail.RequestId);
  fields.Field("method", detail.HttpMethod);
  fields.Field("query", detail.HttpQuery);
  fields.Field("browser_info", detail.BrowserInfo);
  fields.Field("client_address", detail.ClientAddress);
  fields.Field("sql_count", detail.SqlCount);
  fields.Field("sql_time", detail.SqlTime);
  fields.Field("sql_hash", detail.SqlHash);
  fields.Field("sql_cur_time", detail.SqlCurTime);
  fields.Field("guid", detail.Guid);
  fields.Field("txid", detail.Txid);
  fields.Field("tx_count", detail.TxCount);
  fields.Field("tx_time", detail.TxTime);
  fields.Field("fetch_count", detail.FetchCount);
  fields.Field("cpu_time", detail.CpuTime);
  fields.Field("start_time", detail.StartTime);
  fields.Field("stack", detail.StackTrace);
  fields.Field("login", detail.Login);
  return detail;
}

// The same four values as the incoming_* keys of a point, read from a nested object under shorter
// names.
common::IncomingRemoteCallInfo ReadIncomingRemoteCallInfo(JsonFields& fields) {
  common::IncomingRemoteCallInfo info;
  fields.Field("type", info.IncomingType);
  fields.Field("key", info.CallKey);
  fields.Field("sid", info.Sid);
  fields.Field("agent_id", info.AgentId);
  return info;
}

common::IpPort ReadIpPort(JsonFields& fields) {
  common::IpPort address;
  fields.Field("host", address.IpAddress);
  fields.Field("port", address.Port);
  return address;
}

common::OutgoingRemoteCallInfo ReadOutgoingRemoteCallInfo(JsonFields& fields) {
  common::OutgoingRemoteCallInfo info;
  fields.Field("call_type", info.CallType);
  // RemoteIpPortOrNull keeps its default when "ip_port" is absent; the Hash, Sid and Oid fields
  // below read under their short keys.
  if (auto address = ReadObjectField(fields, "ip_port", ReadIpPort)) {
    info.RemoteIpPortOrNull = std::move(*address);
  }
  fields.Field("request_hash", info.HttpRequestKeyOrZero);
  fields.Field("recv_sid", info.ReceiverSidOrZero);
  fields.Field("recv_oid", info.ReceiverInstanceOidOrZero);
  fields.Field("desc_hash", info.FullMethodDescriptionHashKeyOrZero);
  return info;
}

// The class-node handler skips entries with an empty name and picks the tree node kind from
// node_type.
common::ClassInfo ReadClassInfo(JsonFields& fields) {
  common::ClassInfo info;
  fields.Field("name", info.Name);
  fields.Field("node_type", info.NodeType);
  fields.Field("super_class_name", info.SuperClassName);
  return info;
}

common::ActiveService ReadActiveService(JsonFields& fields) {
  common::ActiveService service;
  fields.Field("service_hash", service.ServiceHash);
  fields.Field("elapsed", service.ElapsedTime);
  fields.Field("txid", service.Id);
  fields.Field("tmonid", service.Tmonid);
  fields.Field("thread_id", service.ThreadHash);
  // The address comes as text and is stored as bytes through BytesFromIP.
  std::string clientAddress;
  fields.Field("client_address", clientAddress);
  service.ClientAddress = common::BytesFromIP(clientAddress);
  if (auto incoming = ReadObjectField(fields, "incoming_remote_call", ReadIncomingRemoteCallInfo)) {
    // The nested records are shared read-only; each one is set only when its object is present,
    // and stays empty otherwise.
    service.IncomingRemoteCallInfo =
        std::make_shared<const common::IncomingRemoteCallInfo>(std::move(*incoming));
  }
  fields.Field("elapsed_cpu", service.CpuTime);
  fields.Field("running_mode", service.RunningMode);
  fields.Field("running_hash", service.RunningHash);
  fields.Field("running_time", service.RunningTime);
  if (auto outgoing = ReadObjectField(fields, "outgoing_remote_call", ReadOutgoingRemoteCallInfo)) {
    service.OutgoingRemoteCallInfo =
        std::make_shared<const common::OutgoingRemoteCallInfo>(std::move(*outgoing));
  }
  fields.Field("sql_count", service.SqlCount);
  fields.Field("fetch_count", service.FetchCount);
  fields.Field("status_code", service.StatusCode);
  fields.Field("start_time", service.StartTime);
  return service;
}

// The elapsed value is converted to an integer only when the dump line is written.
DumpEntry ReadDumpEntry(JsonFields& fields) {
  DumpEntry entry;
  fields.Field("client_address", entry.ClientAddress);
  fields.Field("start_time", entry.StartTime);
  fields.Field("elapsed", entry.Elapsed);
  return entry;
}

}  // namespace agent
