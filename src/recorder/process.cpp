/*
 * Runs one collection pass on the link thread. Process builds a single realtime record and hands
 * it in turn to five collectors, each wrapped so that a thrown error ends only that collector. It
 * then sends the record. Collectors reach the slaves through the master of the link (MasterOf
 * throws when there is none) and send their raw records through the same link. pythonProcessInfo
 * keeps pass counters in file-level variables, which Initialize resets; pythonGcHeapInfo keeps the
 * last uncollectable total for the life of the process. GetProcessUsedMemory reads only the
 * calling process and touches none of this state.
 */
#include "recorder/process.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "AppConfig/app_config.h"
#include "common/log.h"
#include "common/records.h"
#include "recorder/raw_record.h"
#include "recorder/realtime_record.h"
#include "recorder/text_record.h"

namespace recorder {
namespace {

// Kept between passes; the link thread's alone.
std::int64_t processInfoRefresh = 1;
// Counts passes since the last slave read. pythonProcessInfo reads the slaves when this value,
// after its increment, reaches processInfoRefresh, so with a refresh of 1 every pass reads.
std::int64_t processCurrentPeriod = 0;
// Lives as long as the process: the first pass reports the whole count as
// its change.
std::int32_t oldGcuncollectable = 0;

// The slaves' figures are theirs to report, so sums may pass the width of
// their field; they wrap in two's complement as the data server expects of
// these fields, without the undefined behaviour of signed overflow.
std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
  // The sum is computed in unsigned arithmetic and converted back: WrapAdd(2147483647, 1) goes
  // through unsigned 2147483648 and comes back as -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

common::IMasterAgent& MasterOf(common::IEkvarCommunicator& proxy) {
  common::IMasterAgent* master = proxy.GetMaster();
  // Throwing instead of dereferencing null lets the fault guard in Process end just the one
  // collector that asked.
  if (master == nullptr) throw std::logic_error("the link has no master");
  return *master;
}

void Send(common::IEkvarCommunicator& proxy, RawRecord record) {
  // The record is moved onto the heap so the link takes ownership of it; the caller's value is
  // left moved-from.
  proxy.SendRawRecord(std::make_unique<RawRecord>(std::move(record)));
}

void systemCpuProcess(common::IEkvarCommunicator&, common::IRealtimeObjectRecord&) {
  // No CPU figure is read here; this collector adds nothing to the realtime record and only logs
  // the line through LogDeduplicate.
  common::LogDeduplicate("failed to read cpu times (not supported platform: arm64)");
}

void systemMemoryProcess(common::IEkvarCommunicator& proxy, common::IRealtimeObjectRecord& record,
                         platform::UsageReader& usage) {
  auto memory = usage.ReadHostMemory();
  // A failed read skips both the agent info update and the two metrics, so the agent info keeps
  // its earlier memory figures.
  if (!memory.ok()) return;
  common::AgentInfo& info = MasterOf(proxy).GetAgentInfo();
  {
    // The agent info is guarded by InfoLock, so it is written under that lock, and the lock is
    // released before the record is touched.
    std::scoped_lock lock(info.InfoLock);
    info.MemoryInfo = common::MemoryStat{memory->Total, memory->Used, memory->UsedPercent};
  }
  // Bytes are shifted to whole MiB before the float conversion: 8,589,934,592 bytes used gives
  // 8192.
  record.SetFloat32(RealTimeMetricSysMem, static_cast<float>(memory->Used >> 20));
  record.SetFloat32(RealTimeMetricSysMemRate, static_cast<float>(memory->UsedPercent));
}

void pythonProcessInfo(common::IEkvarCommunicator& proxy, common::IRealtimeObjectRecord& record,
                       platform::UsageReader& usage) {
  float cpu = 0;
  std::int64_t memory = 0;
  common::DBConnection connections{0, 0};
  ++processCurrentPeriod;
  // Initialize sets the period to 0 and the refresh to 1, so the first pass increments to 1 and
  // reads. On a pass that does not read, the record gets zeros and the connection counts are sent
  // as 0.
  if (processCurrentPeriod >= processInfoRefresh) {
    processCurrentPeriod = 0;
    MasterOf(proxy).EnumSlaveInfo([&](std::int32_t pid, std::int64_t, std::int64_t, std::int32_t,
                                      const common::DBConnection& db) {
      auto process = usage.ReadProcessUsage(pid);
      if (!process.ok()) return true;  // left out whole, its connections too
      cpu += static_cast<float>(process->CpuPercent);
      // Whole MiB per process, after the single-precision step.
      float mib = static_cast<float>(process->ResidentBytes) * 0x1p-20f;
      // The conversion truncates toward zero: 3,670,016 bytes is 3.5 MiB and adds 3.
      memory = WrapAdd(memory, static_cast<std::int64_t>(mib));
      connections.Total = WrapAdd(connections.Total, db.Total);
      connections.Active = WrapAdd(connections.Active, db.Active);
      return true;
    });
    // Called only on reading passes, after the usage of every listed slave has been asked for.
    usage.ForgetUnread();
  }
  record.SetFloat32(RealTimeMetricProcCPU, cpu);
  // The same MiB sum goes out as a 32-bit value and, unchanged, as both heap figures.
  record.SetInt32(RealTimeMetricProcMem, static_cast<std::int32_t>(memory));
  record.SetInt64(RealTimeMetricHeapUsed, memory);
  record.SetInt64(RealTimeMetricHeapCommitted, memory);

  // The connection totals go out as a list record inside a raw record of the connection-count
  // kind; it is sent on every pass, including passes that read no slave.
  RawRecord raw = CreateRawRecord(common::RootRawDataType_DB_CONNECTION_COUNT);
  RawRecord list = CreateRawRecordFromDbConnectionInfo(connections);
  raw.WriteListRecord(&list);
  Send(proxy, std::move(raw));
}

void activeServiceSummaryProcess(common::IEkvarCommunicator& proxy,
                                 common::IRealtimeObjectRecord& record) {
  RawRecord raw = CreateRawRecord(common::RootRawDataType_ACTIVE_SERVICE_LIST);
  RawRecord list;
  common::ActiveServices services = common::NewActiveServices();
  // ProcessActiveService fills services and returns the arrival rate; each entry of the filled
  // list becomes one item of the list record.
  float rate = MasterOf(proxy).ProcessActiveService(services);
  for (const auto& service : services.GetList()) {
    RawRecord one = CreateRawRecordFromActiveService(service);
    list.WriteRecord(&one, false);
  }
  record.SetFloat32(RealTimeMetricArrivalRate, rate);
  raw.WriteListRecord(&list);
  Send(proxy, std::move(raw));
}

void pythonGcHeapInfo(common::IEkvarCommunicator& proxy, common::IRealtimeObjectRecord& record) {
  std::int64_t count = 0;
  std::int64_t time = 0;
  std::int32_t uncollectable = 0;
  MasterOf(proxy).EnumSlaveInfo([&](std::int32_t, std::int64_t gcTime, std::int64_t gcCount,
                                    std::int32_t gcUncollectable, const common::DBConnection&) {
    count = WrapAdd(count, gcCount);
    time = WrapAdd(time, gcTime);
    uncollectable = WrapAdd(uncollectable, gcUncollectable);
    return true;
  });
  // The change since the previous pass, with wrapping: a total that falls from 10 to 7 reports -3.
  std::int32_t change = WrapSub(uncollectable, oldGcuncollectable);
  oldGcuncollectable = uncollectable;
  record.SetInt32(RealTimeMetricFinalizePending, change);

  // Counts and times are sent as totals summed over all slaves, each in its own raw record.
  RawRecord counts = CreateRawRecord(common::RootRawDataType_ACCUMULATED_GC_COUNT);
  counts.WriteEncodedInt64(count);
  Send(proxy, std::move(counts));
  RawRecord times = CreateRawRecord(common::RootRawDataType_ACCUMULATED_GC_TIME);
  times.WriteEncodedInt64(time);
  Send(proxy, std::move(times));
}

}  // namespace

void Process(common::IEkvarCommunicator& proxy) { Process(proxy, platform::SystemUsageReader()); }

void Process(common::IEkvarCommunicator& proxy, platform::UsageReader& usage) {
  // The record is created before any collector runs so each can add to it, and it is sent even
  // when some collectors failed.
  auto record =
      std::make_unique<RealtimeObjectRecord>(MakeRealtimeObjectRecord(AppConfig::GetAgentId()));
  common::LogRecovery("systemCpuProcess", [&] { systemCpuProcess(proxy, *record); });
  common::LogRecovery("systemMemoryProcess", [&] { systemMemoryProcess(proxy, *record, usage); });
  common::LogRecovery("pythonProcessInfo", [&] { pythonProcessInfo(proxy, *record, usage); });
  common::LogRecovery("activeServiceSummaryProcess",
                      [&] { activeServiceSummaryProcess(proxy, *record); });
  common::LogRecovery("pythonGcHeapInfo", [&] { pythonGcHeapInfo(proxy, *record); });
  proxy.SendRealtimeRecord(std::move(record));
}

void Initialize() {
  // Resetting the pass counter makes the next pass read the slaves; the uncollectable baseline is
  // not reset here.
  processInfoRefresh = 1;
  processCurrentPeriod = 0;
}

std::uint64_t GetProcessUsedMemory() { return GetProcessUsedMemory(platform::SystemUsageReader()); }

std::uint64_t GetProcessUsedMemory(platform::UsageReader& usage) {
  // Resident bytes of the master's own pid, shifted to KiB: 2,097,152 bytes gives 2048.
  auto process = usage.ReadProcessUsage(static_cast<std::int32_t>(::getpid()));
  if (!process.ok()) return 0;
  return process->ResidentBytes >> 10;
}

}  // namespace recorder
