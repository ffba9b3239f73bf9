#pragma once

// The once-a-second realtime statistics record: a header with the creation
// time and the agent id, then one entry (key, typed value) per metric. Used
// by the link thread alone; no lock.

#include <chrono>
#include <cstdint>

#include "base/bytes.h"
#include "common/enums.h"
#include "common/interfaces.h"

namespace recorder {

using common::RealTimeMetricKey;

inline constexpr RealTimeMetricKey RealTimeMetricProcCPU = 401;
inline constexpr RealTimeMetricKey RealTimeMetricSysCPU = 402;
inline constexpr RealTimeMetricKey RealTimeMetricHeapUsed = 406;
inline constexpr RealTimeMetricKey RealTimeMetricFinalizePending = 408;
inline constexpr RealTimeMetricKey RealTimeMetricThreadDaemon = 410;
inline constexpr RealTimeMetricKey RealTimeMetricThreadCurrent = 411;
inline constexpr RealTimeMetricKey RealTimeMetricThreadStarted = 412;
inline constexpr RealTimeMetricKey RealTimeMetricFileCount = 414;
inline constexpr RealTimeMetricKey RealTimeMetricSocketCount = 415;
inline constexpr RealTimeMetricKey RealTimeMetricSysMem = 422;
inline constexpr RealTimeMetricKey RealTimeMetricSysMemRate = 423;
inline constexpr RealTimeMetricKey RealTimeMetricProcMem = 424;
inline constexpr RealTimeMetricKey RealTimeMetricHeapCommitted = 426;
inline constexpr RealTimeMetricKey RealTimeMetricArrivalRate = 601;

class RealtimeObjectRecord : public common::IRealtimeObjectRecord {
 public:
  // Offset of the entry count in the header.
  static constexpr std::uint32_t kCountBasePosition = 15;

  // Writes the header stamped with `now`.
  RealtimeObjectRecord(std::int32_t agentId, std::chrono::system_clock::time_point now);

  void SetFloat32(RealTimeMetricKey key, float value) override;
  void SetInt32(RealTimeMetricKey key, std::int32_t value) override;
  void SetInt64(RealTimeMetricKey key, std::int64_t value) override;
  // Fills in the entry count (low 16 bits) and returns every byte. May be
  // called again; the count is written again.
  common::ByteBuffer ToBytes() override;

  std::int32_t ItemCount() const { return itemCount; }
  bool ContentLocked() const { return contentLocked; }

 private:
  void set(RealTimeMetricKey key, const common::TYPE& value);

  common::ByteBuffer Data;
  std::int32_t itemCount = 0;
  bool contentLocked = false;
  std::uint32_t countBasePosition = kCountBasePosition;
};

// A new record for `agentId` stamped with the current wall-clock time.
RealtimeObjectRecord MakeRealtimeObjectRecord(std::int32_t agentId);

}  // namespace recorder
