#pragma once

// The records of the slaves' messages read from their JSON objects. Each
// reader follows JsonFields' rules: an absent key or a null leaves the field
// zero or empty, a value of the wrong kind leaves it so and is recorded as the
// object's decoding failure while the other fields are still read. A nested
// object or list element that fails is recorded against the key that holds it.

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/json_fields.h"
#include "common/records.h"

namespace agent {

common::ZorivPointData ReadZorivPointData(JsonFields& fields);
common::ActiveServiceDetail ReadActiveServiceDetail(JsonFields& fields);
common::IncomingRemoteCallInfo ReadIncomingRemoteCallInfo(JsonFields& fields);
common::ClassInfo ReadClassInfo(JsonFields& fields);
common::IpPort ReadIpPort(JsonFields& fields);
// Key by key, like every record here, "ip_port" included. A profile element's
// outgoing call is read by the strict common::OutgoingRemoteCallInfoFromMap
// instead, which needs every key.
common::OutgoingRemoteCallInfo ReadOutgoingRemoteCallInfo(JsonFields& fields);

// One element of "active_services" (an object) as the running transaction
// the statistics pass reports. "incoming_remote_call" and
// "outgoing_remote_call" that are not objects give no call and a failure of
// their key; a call object keeps what its keys give, absent ones as zero.
common::ActiveService ReadActiveService(JsonFields& fields);

// One element of a dump's "service_list": the three values a dump line shows.
struct DumpEntry {
  std::string ClientAddress;   // "client_address"
  std::int64_t StartTime = 0;  // "start_time", milliseconds since the epoch
  double Elapsed = 0;          // "elapsed"
};
DumpEntry ReadDumpEntry(JsonFields& fields);

// Reads the object under `key` with `read`. None when the key is absent or
// null, or holds another kind (then `fields`' failure); a failure inside the
// object is `fields`' failure too, and the record keeps what was read.
template <typename Read>
auto ReadObjectField(JsonFields& fields, std::string_view key, Read&& read)
    -> std::optional<decltype(read(fields))> {
  auto value = fields.Find(key);
  if (!value) return std::nullopt;
  JsonFields nested(*value);
  if (!nested.Object()) {
    fields.Fail(key, nested.status().message());
    return std::nullopt;
  }
  auto record = read(nested);
  if (auto status = nested.status(); !status.ok()) fields.Fail(key, status.message());
  return record;
}

}  // namespace agent
