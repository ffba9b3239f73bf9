#pragma once

// Host memory and per-process usage read from the /proc file system.
//
// Host memory comes from <root>/meminfo: the total is MemTotal, the bytes in
// use are MemTotal - MemAvailable (what the kernel estimates cannot be had for
// new work without swapping), and the percentage is used / total * 100.
//
// A process's usage comes from one read of <root>/<pid>/stat: resident bytes
// are its rss field (pages) times the page size; the CPU percentage is the
// user plus system CPU time the process used since the previous reading of
// the same pid, divided by the monotonic time between the two readings (100
// is one processor kept busy; a process with several threads can exceed it).
// The first reading of a pid, and a reading whose pid now belongs to another
// process (a different start time) or whose CPU time went backwards, gives 0.
//
// Every file is read whole, at most kMaxProcFileBytes; a longer, empty, cut
// or malformed file is a failure and yields no figures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "platform/clock.h"

namespace platform {

// The most bytes read from one /proc file. Real meminfo and stat files are a
// few KiB at most.
inline constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

struct HostMemory {
  std::uint64_t Total = 0;      // bytes
  std::uint64_t Available = 0;  // bytes
  std::uint64_t Used = 0;       // bytes: Total - Available
  double UsedPercent = 0;       // Used / Total * 100
};

struct ProcessUsage {
  double CpuPercent = 0;
  std::uint64_t ResidentBytes = 0;
};

// The fields of /proc/<pid>/stat that the readings need.
struct ProcStat {
  std::string Comm;             // the name between the parentheses
  std::uint64_t Utime = 0;      // clock ticks
  std::uint64_t Stime = 0;      // clock ticks
  std::uint64_t StartTime = 0;  // clock ticks after boot
  std::uint64_t RssPages = 0;
};

// Parsers of the file texts; pure, any thread.
common::StatusOr<HostMemory> ParseMeminfo(std::string_view text);
common::StatusOr<ProcStat> ParseProcStat(std::string_view text);

// Reads the file at `path` whole. A file of more than `maxBytes` bytes, a
// path that is not a regular file, or a read failure is a failure.
common::StatusOr<std::string> ReadBoundedFile(const std::string& path,
                                              std::size_t maxBytes = kMaxProcFileBytes);

// The platform's host memory statistics and per-process usage, as the
// collection pass reads them.
class UsageReader {
 public:
  virtual ~UsageReader() = default;
  virtual common::StatusOr<HostMemory> ReadHostMemory() = 0;
  virtual common::StatusOr<ProcessUsage> ReadProcessUsage(std::int32_t pid) = 0;
  // Forgets the previous readings of every pid not read since the last call,
  // so that the remembered readings stay as many as the processes watched.
  virtual void ForgetUnread() = 0;
};

// The reader over a /proc tree. Thread-safe: the remembered readings are
// guarded by the reader's own lock, held only while they are looked up and
// replaced.
class ProcUsageReader final : public UsageReader {
 public:
  struct Options {
    std::string root = "/proc";
    const Clock* clock = nullptr;     // null: SystemClock(); must outlive the reader
    std::int64_t ticksPerSecond = 0;  // 0 or less: sysconf(_SC_CLK_TCK)
    std::int64_t pageSize = 0;        // 0 or less: sysconf(_SC_PAGESIZE)
  };

  ProcUsageReader() : ProcUsageReader(Options{}) {}
  explicit ProcUsageReader(Options options);

  common::StatusOr<HostMemory> ReadHostMemory() override;
  common::StatusOr<ProcessUsage> ReadProcessUsage(std::int32_t pid) override;
  void ForgetUnread() override;

  // The number of pids whose previous reading is remembered.
  std::size_t RememberedCount() const;

 private:
  struct Previous {
    std::uint64_t cpuTicks = 0;
    std::uint64_t startTime = 0;
    std::chrono::steady_clock::time_point at{};
    bool readSinceForget = true;
  };

  std::string root_;
  const Clock& clock_;
  std::int64_t ticksPerSecond_;
  std::int64_t pageSize_;

  mutable std::mutex previousLock_;
  std::unordered_map<std::int32_t, Previous> previous_;
};

// The process-wide reader over /proc.
UsageReader& SystemUsageReader();

}  // namespace platform
