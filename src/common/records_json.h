#pragma once

// Records read from decoded slave JSON. A converter fails, naming the key,
// when a required key is absent or holds another JSON kind; the caller then
// abandons the message and logs it. Numbers follow the slaves'
// number rule (common::JsonNumberTo).

#include <simdjson.h>

#include "base/status.h"
#include "common/records.h"

namespace common {

// "host" (text) and "port" (number, as int32) are both required.
StatusOr<IpPort> IpPortFromMap(simdjson::dom::object map);

// "call_type", "request_hash", "recv_sid", "recv_oid" and "desc_hash" are
// required numbers, each narrowed to its field's width. "ip_port" absent or
// null gives an empty IpPort; otherwise it must be an object that
// IpPortFromMap accepts.
StatusOr<OutgoingRemoteCallInfo> OutgoingRemoteCallInfoFromMap(simdjson::dom::object map);

}  // namespace common
