#include "common/records_json.h"

#include <string_view>
#include <utility>

#include "common/json_number.h"

namespace common {

namespace {

// Reads the number under `key` into `out` by the slaves' integer rule; false
// when the key is absent or holds anything but a number.
template <typename Int>
bool ReadNumber(simdjson::dom::object map, std::string_view key, Int& out) {
  double value = 0;
  if (map[key].get_double().get(value) != simdjson::SUCCESS) return false;
  out = JsonNumberTo<Int>(value);
  return true;
}

}  // namespace

std::optional<IpPort> IpPortFromMap(simdjson::dom::object map) {
  IpPort ip_port;
  std::string_view host;
  if (map["host"].get_string().get(host) != simdjson::SUCCESS) return std::nullopt;
  if (!ReadNumber(map, "port", ip_port.Port)) return std::nullopt;
  ip_port.IpAddress.assign(host);
  return ip_port;
}

std::optional<OutgoingRemoteCallInfo> OutgoingRemoteCallInfoFromMap(simdjson::dom::object map) {
  OutgoingRemoteCallInfo info;
  if (!ReadNumber(map, "call_type", info.CallType) ||
      !ReadNumber(map, "request_hash", info.HttpRequestKeyOrZero) ||
      !ReadNumber(map, "recv_sid", info.ReceiverSidOrZero) ||
      !ReadNumber(map, "recv_oid", info.ReceiverInstanceOidOrZero) ||
      !ReadNumber(map, "desc_hash", info.FullMethodDescriptionHashKeyOrZero)) {
    return std::nullopt;
  }

  simdjson::dom::element ip_port;
  if (map["ip_port"].get(ip_port) == simdjson::SUCCESS && !ip_port.is_null()) {
    simdjson::dom::object ip_port_map;
    if (ip_port.get_object().get(ip_port_map) != simdjson::SUCCESS) return std::nullopt;
    std::optional<IpPort> remote = IpPortFromMap(ip_port_map);
    if (!remote) return std::nullopt;
    info.RemoteIpPortOrNull = std::move(*remote);
  }
  return info;
}

}  // namespace common
