/*
 * Builds the realtime record by writing a 17-byte header, appending one key and typed value for
 * each Set call, and patching the entry count into the header when ToBytes is called.
 */
#include "recorder/realtime_record.h"

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/typed_value.h"
#include "common/helpers.h"

namespace recorder {

RealtimeObjectRecord::RealtimeObjectRecord(std::int32_t agentId,
                                           std::chrono::system_clock::time_point now) {
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Room for the header and the eight entries of a pass.
  Data.reserve(128);
  ByteOrder::WriteInt16(Data, common::RecordFields_TYPE_REALTIME_OBJECT);
  ByteOrder::WriteInt64(Data, static_cast<std::int64_t>(millis));
  Data.push_back(1);
  ByteOrder::WriteInt32(Data, agentId);
  // A placeholder at offset 2 + 8 + 1 + 4 = 15, the count position that ToBytes overwrites.
  ByteOrder::WriteInt16(Data, 0);
}

void RealtimeObjectRecord::set(RealTimeMetricKey key, const common::TYPE& value) {
  ++itemCount;
  ByteOrder::WriteInt16(Data, key);
  common::WriteBytesToStream(Data, value);
}

void RealtimeObjectRecord::SetFloat32(RealTimeMetricKey key, float value) {
  set(key, ProtocolExtension::FLOAT(value));
}

void RealtimeObjectRecord::SetInt32(RealTimeMetricKey key, std::int32_t value) {
  set(key, ProtocolExtension::INT(value));
}

void RealtimeObjectRecord::SetInt64(RealTimeMetricKey key, std::int64_t value) {
  set(key, ProtocolExtension::LONG(value));
}

common::ByteBuffer RealtimeObjectRecord::ToBytes() {
  contentLocked = true;
  // Only the low 16 bits fit: 70000 entries would be written as 4464, high byte first.
  auto count = static_cast<std::uint16_t>(itemCount);
  Data[countBasePosition] = static_cast<std::uint8_t>(count >> 8);
  Data[countBasePosition + 1] = static_cast<std::uint8_t>(count);
  return Data;
}

RealtimeObjectRecord MakeRealtimeObjectRecord(std::int32_t agentId) {
  // The current wall-clock time, which the constructor turns into milliseconds since the epoch.
  return RealtimeObjectRecord(agentId, std::chrono::system_clock::now());
}

}  // namespace recorder
