/*
 * Converts objects of a decoded slave JSON message into IpPort and OutgoingRemoteCallInfo records.
 * ReadNumber reads a key as a double and hands it to JsonNumberTo for the field's integer type,
 * passing that conversion's result or failure straight back; ReadNumberInto stores a success into
 * a field. OutgoingRemoteCallInfoFromMap reads its five numbers, then treats "ip_port" as optional
 * and delegates it to IpPortFromMap.
 */
#include "common/records_json.h"

#include <string_view>
#include <utility>

#include "common/json_number.h"

namespace common {

namespace {

// The number under `key` by the slaves' integer rule; fails when the key is
// absent or holds anything but a number.
template <typename Int>
StatusOr<Int> ReadNumber(simdjson::dom::object map, std::string_view key) {
  double value = 0;
  // An absent key and a non-numeric value fail alike here, so the message names both cases.
  if (map[key].get_double().get(value) != simdjson::SUCCESS) {
    return Status::Errorf("\"{}\" is missing or not a number", key);
  }
  return JsonNumberTo<Int>(value);
}

template <typename Int>
Status ReadNumberInto(simdjson::dom::object map, std::string_view key, Int& field) {
  StatusOr<Int> number = ReadNumber<Int>(map, key);
  if (!number.ok()) return number.status();
  field = *number;
  return Status::Ok();
}

}  // namespace

StatusOr<IpPort> IpPortFromMap(simdjson::dom::object map) {
  IpPort ip_port;
  std::string_view host;
  if (map["host"].get_string().get(host) != simdjson::SUCCESS) {
    return Status::Error("\"host\" is missing or not a text");
  }
  StatusOr<std::int32_t> port = ReadNumber<std::int32_t>(map, "port");
  if (!port.ok()) return port.status();
  ip_port.Port = *port;
  // The host view points into the parsed document; assign copies it into the record, and only
  // after the port has been read.
  ip_port.IpAddress.assign(host);
  return ip_port;
}

StatusOr<OutgoingRemoteCallInfo> OutgoingRemoteCallInfoFromMap(simdjson::dom::object map) {
  OutgoingRemoteCallInfo info;
  // All five reads run before the loop checks any, so a failing call may still have written later
  // fields; the first failure in list order is the one returned.
  for (const Status& read :
       {ReadNumberInto(map, "call_type", info.CallType),
        ReadNumberInto(map, "request_hash", info.HttpRequestKeyOrZero),
        ReadNumberInto(map, "recv_sid", info.ReceiverSidOrZero),
        ReadNumberInto(map, "recv_oid", info.ReceiverInstanceOidOrZero),
        ReadNumberInto(map, "desc_hash", info.FullMethodDescriptionHashKeyOrZero)}) {
    if (!read.ok()) return read;
  }

  simdjson::dom::element ip_port;
  // An absent key and a JSON null both leave RemoteIpPortOrNull as the default IpPort: empty
  // address, port 0.
  if (map["ip_port"].get(ip_port) == simdjson::SUCCESS && !ip_port.is_null()) {
    simdjson::dom::object ip_port_map;
    if (ip_port.get_object().get(ip_port_map) != simdjson::SUCCESS) {
      return Status::Error("\"ip_port\" is not an object");
    }
    StatusOr<IpPort> remote = IpPortFromMap(ip_port_map);
    // The inner failure, such as a missing "host", comes back prefixed with the key.
    if (!remote.ok()) return remote.status().Prefixed("ip_port");
    info.RemoteIpPortOrNull = std::move(remote).value();
  }
  return info;
}

}  // namespace common
