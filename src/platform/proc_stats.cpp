/*
 * Reads /proc text files and turns them into host memory and per-process usage figures.
 * ReadBoundedFile reads a whole file up to a size limit; ParseMeminfo and ParseProcStat turn that
 * text into numbers and check them without touching any state. ProcUsageReader joins the two and
 * keeps, for each pid, the CPU time and monotonic time of the last reading, so that the next
 * reading can give a CPU percentage. That map, guarded by previousLock_, is the only shared state.
 * ForgetUnread trims it to the pids that are still being read.
 */
#include "platform/proc_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Used only when the Options value is 0 or less and sysconf also gives no positive value.
constexpr std::int64_t kFallbackTicksPerSecond = 100;
constexpr std::int64_t kFallbackPageSize = 4096;

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Trailing '\r' is stripped as well, but leading '\r' is not; '\n' never reaches this, because
// ParseMeminfo has already split the text at '\n'.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The whole of `text` as an unsigned decimal number; no sign, no blanks.
bool ParseUnsigned(std::string_view text, std::uint64_t& value) {
  // from_chars accepts no sign, so "-1" and "+1" fail, and "12x" fails because ptr stops before
  // end.
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// "<number> kB" in bytes. The unit also shows that the number was not cut.
common::StatusOr<std::uint64_t> ParseKibibytes(std::string_view key, std::string_view rest) {
  rest = TrimBlanks(rest);
  auto blank = rest.find_first_of(" \t");
  // The unit must be exactly "kB" after the first blank: "16384" with no unit fails, and so does
  // "16384 MB".
  if (blank == std::string_view::npos || TrimBlanks(rest.substr(blank)) != "kB") {
    return common::Status::Errorf("meminfo: {} is not a number of kB", key);
  }
  std::uint64_t kib = 0;
  if (!ParseUnsigned(rest.substr(0, blank), kib)) {
    return common::Status::Errorf("meminfo: {} is not a number of kB", key);
  }
  // Checked before the multiply so that the product cannot wrap; "16384 kB" gives 16384 * 1024 =
  // 16777216 bytes.
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
    return common::Status::Errorf("meminfo: {} is out of range", key);
  }
  return kib * 1024;
}

}  // namespace

common::StatusOr<HostMemory> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  // The scan stops once both keys are found, so later lines, even malformed ones, are never read.
  while (!text.empty() && !(total && available)) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line with no '\n' is still taken, and the loop then ends on the empty rest.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    auto colon = line.find(':');
    // Lines without a colon, such as blank lines, are skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = nullptr;
    if (key == "MemTotal") {
      slot = &total;
    } else if (key == "MemAvailable") {
      slot = &available;
    }
    if (slot == nullptr || slot->has_value()) continue;  // the first of a repeated key counts
    auto bytes = ParseKibibytes(key, line.substr(colon + 1));
    if (!bytes.ok()) return bytes.status();
    *slot = *bytes;
  }
  if (!total) return common::Status::Error("meminfo: no MemTotal");
  if (!available) return common::Status::Error("meminfo: no MemAvailable");
  // A zero total would divide by zero in UsedPercent, and available above total would make Used
  // wrap below zero.
  if (*total == 0) return common::Status::Error("meminfo: MemTotal is 0");
  if (*available > *total) return common::Status::Error("meminfo: MemAvailable exceeds MemTotal");
  HostMemory m;
  m.Total = *total;
  m.Available = *available;
  m.Used = *total - *available;
  // For example, MemTotal 16000000 kB and MemAvailable 4000000 kB give Used = 12000000 KiB in
  // bytes and UsedPercent 75.
  m.UsedPercent = static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100.0;
  return m;
}

common::StatusOr<ProcStat> ParseProcStat(std::string_view text) {
  // The name may hold blanks and parentheses of its own; only the last ")"
  // of the line ends it, since no later field can hold one.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return common::Status::Error("stat: no process name");
  }
  // Fields from the third (state) on, one blank apart.
  std::vector<std::string_view> fields;
  fields.reserve(24);
  std::string_view rest = text.substr(close + 1);
  // At most 23 fields are split, which is enough to reach field 25; the rest of the line is left
  // unread.
  while (!rest.empty() && fields.size() < 23) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Field n of the file is fields[n - 3]. The rss field (24) must be
  // followed by another, so that a cut file cannot pass a cut number.
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3, kRss = 24 - 3;
  // 23 fields are fields 3 through 25, so rss (field 24) is followed by at least one more field.
  if (fields.size() < kRss + 2) {
    return common::Status::Errorf("stat: {} fields after the name, expected at least {}",
                                  fields.size(), kRss + 2);
  }
  ProcStat s;
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  struct Field {
    std::size_t index;
    std::uint64_t* value;
    const char* name;
  };
  const Field wanted[] = {{kUtime, &s.Utime, "utime"},
                          {kStime, &s.Stime, "stime"},
                          {kStartTime, &s.StartTime, "starttime"},
                          {kRss, &s.RssPages, "rss"}};
  for (const auto& f : wanted) {
    // A negative or non-numeric value in any of the four fields fails the whole parse, and the
    // error names that field.
    if (!ParseUnsigned(fields[f.index], *f.value)) {
      return common::Status::Errorf("stat: {} is not an unsigned 64-bit number", f.name);
    }
  }
  return s;
}

common::StatusOr<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, so that a FIFO put in the place of a /proc file cannot hold
  // the caller; only regular files are read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return common::Status::Errorf("open {}: {}", path, ErrnoText(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return common::Status::Errorf("stat {}: {}", path, ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return common::Status::Errorf("read {}: not a regular file", path);
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Status::Errorf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) break;
    // out.size() never exceeds maxBytes, so this subtraction cannot wrap; a file of exactly
    // maxBytes still passes.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      return common::Status::Errorf("read {}: longer than {} bytes", path, maxBytes);
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // An empty file gives an empty string here; the parsers then reject it.
  return out;
}

ProcUsageReader::ProcUsageReader(Options options)
    : root_(std::move(options.root)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      ticksPerSecond_(options.ticksPerSecond),
      pageSize_(options.pageSize) {
  // sysconf returns -1 when it cannot tell, which falls through to the fixed value on the next
  // line.
  if (ticksPerSecond_ <= 0) ticksPerSecond_ = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond_ <= 0) ticksPerSecond_ = kFallbackTicksPerSecond;
  if (pageSize_ <= 0) pageSize_ = ::sysconf(_SC_PAGESIZE);
  if (pageSize_ <= 0) pageSize_ = kFallbackPageSize;
}

common::StatusOr<HostMemory> ProcUsageReader::ReadHostMemory() {
  auto text = ReadBoundedFile(root_ + "/meminfo");
  if (!text.ok()) return text.status();
  return ParseMeminfo(*text);
}

common::StatusOr<ProcessUsage> ProcUsageReader::ReadProcessUsage(std::int32_t pid) {
  if (pid <= 0) return common::Status::Errorf("no process {}", pid);
  auto text = ReadBoundedFile(fmt::format("{}/{}/stat", root_, pid));
  if (!text.ok()) return text.status();
  auto stat = ParseProcStat(*text);
  if (!stat.ok()) return stat.status();

  const auto page = static_cast<std::uint64_t>(pageSize_);
  // Both sums are checked before they are formed: rss times the page size, and utime plus stime.
  if (stat->RssPages > std::numeric_limits<std::uint64_t>::max() / page) {
    return common::Status::Error("stat: rss is out of range");
  }
  if (stat->Utime > std::numeric_limits<std::uint64_t>::max() - stat->Stime) {
    return common::Status::Error("stat: utime + stime is out of range");
  }
  ProcessUsage usage;
  usage.ResidentBytes = stat->RssPages * page;
  const std::uint64_t ticks = stat->Utime + stat->Stime;
  // Taken after the file read and before the lock, so the time belongs to this reading of the
  // file.
  const auto now = clock_.MonotonicNow();

  // The file read and parse above run unlocked; only the lookup and replacement of the pid's entry
  // hold the lock.
  std::scoped_lock lock(previousLock_);
  auto [it, inserted] = previous_.try_emplace(pid);
  Previous& prev = it->second;
  prev.readSinceForget = true;
  // Same process means the entry existed, the start time is unchanged and the CPU ticks have not
  // gone back. A reused pid gets a new start time and so yields 0.
  const bool sameProcess = !inserted && prev.startTime == stat->StartTime && ticks >= prev.cpuTicks;
  if (sameProcess && now <= prev.at) {
    // No time has passed to divide by: keep the older reading to measure from.
    return usage;
  }
  if (sameProcess) {
    double cpuSeconds =
        static_cast<double>(ticks - prev.cpuTicks) / static_cast<double>(ticksPerSecond_);
    double elapsed = std::chrono::duration<double>(now - prev.at).count();
    // For example, ticks going from 500 to 700 at 100 ticks per second are 2 s of CPU; over 4 s
    // elapsed that gives 50.
    usage.CpuPercent = cpuSeconds / elapsed * 100.0;
  }
  // Stored even when this is not the same process, so that a new or reused pid starts a fresh
  // baseline for the next reading.
  prev.cpuTicks = ticks;
  prev.startTime = stat->StartTime;
  prev.at = now;
  return usage;
}

void ProcUsageReader::ForgetUnread() {
  std::scoped_lock lock(previousLock_);
  // Marking works in two phases. An entry read since the previous call survives and is unmarked; a
  // pid not read between two calls is dropped.
  std::erase_if(previous_, [](const auto& entry) { return !entry.second.readSinceForget; });
  for (auto& [pid, prev] : previous_) prev.readSinceForget = false;
}

std::size_t ProcUsageReader::RememberedCount() const {
  std::scoped_lock lock(previousLock_);
  return previous_.size();
}

UsageReader& SystemUsageReader() {
  // Constructed on the first call; initialisation of the function-local static is thread-safe.
  static ProcUsageReader reader;
  return reader;
}

}  // namespace platform
