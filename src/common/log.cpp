/*
 * Implements the process agent log declared in log.h. Every line, from any writer, goes to one
 * sink: standard error until OpenProcessLogFile directs it to a file. Each line is written whole
 * under one mutex, so lines from different threads never interleave. Deduplicate holds its
 * writer's own lock around the repeat check, the state update and the sink write, and that lock is
 * always taken before the sink lock. The file also parses log-level texts and reports recovered
 * faults, with a stack trace, on standard error.
 */
#include "common/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace common {

bool DebugMode = false;
std::int32_t LogLevel = LogLevelError;

namespace {

// The logger's own prefix: "YYYY/MM/DD HH:MM:SS ".
void AppendLocalPrefix(std::string& out, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(buf, n);
}

// Local time with whole seconds; "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is seconds east of UTC: 19800 gives 19800/3600 = 5 and (19800 % 3600)/60 = 30, so
  // "+05:30"; -18000 gives "-05:00".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take fewer bytes than asked; the loop resumes after the written part and retries
    // a call cut short by a signal.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a line that cannot be written is lost
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex g_sink_lock;
int g_sink_fd = -1;  // -1: standard error

void SinkWrite(std::string_view line) {
  std::scoped_lock lock(g_sink_lock);
  WriteAll(g_sink_fd >= 0 ? g_sink_fd : STDERR_FILENO, line);
}

}  // namespace

AgentLog& ProcessAgentLog() {
  // Built on first use: other globals may log while starting.
  static AgentLog log(platform::SystemClock());
  return log;
}

void AgentLog::Deduplicate(std::string_view message) {
  std::scoped_lock lock(lock_);
  auto mono = clock_.MonotonicNow();
  // Elapsed time is taken on the monotonic clock, so a wall-clock jump neither prolongs nor ends
  // suppression; a repeat after 4.9 s is counted, one after 5.0 s is written.
  if (lastLogTime_ && message == lastLog_ &&
      std::chrono::duration<double>(mono - *lastLogTime_).count() < 5.0) {
    ++logDuplicatedCount_;
    return;
  }
  lastLog_.assign(message);
  lastLogTime_ = mono;

  std::time_t wall = std::chrono::system_clock::to_time_t(clock_.WallNow());
  std::string stamp = Rfc3339(wall);
  std::string line;
  line.reserve(message.size() + stamp.size() + 48);
  AppendLocalPrefix(line, wall);
  // The count is the repeats dropped since the previous written line: three dropped repeats, then
  // a new message, gives "(3)". The count is reset only after the line is written.
  fmt::format_to(std::back_inserter(line), "[{}]({}) {}\n", stamp, logDuplicatedCount_, message);
  SinkWrite(line);
  logDuplicatedCount_ = 0;
  if (DebugMode) WriteAll(STDOUT_FILENO, fmt::format("[{}] {}\n", stamp, message));
}

void AgentLog::Plain(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 24);
  AppendLocalPrefix(line, std::chrono::system_clock::to_time_t(clock_.WallNow()));
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  SinkWrite(line);
}

Status OpenProcessLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Errorf("open {}: {}", path, std::strerror(errno));
  std::scoped_lock lock(g_sink_lock);
  // The old descriptor is closed under the same lock SinkWrite takes, so no line is written to a
  // closed descriptor.
  if (g_sink_fd >= 0) ::close(g_sink_fd);
  g_sink_fd = fd;
  return Status::Ok();
}

void CloseProcessLogFile() {
  std::scoped_lock lock(g_sink_lock);
  if (g_sink_fd >= 0) ::close(g_sink_fd);
  g_sink_fd = -1;
}

bool IsProcessLogFileOpen() {
  std::scoped_lock lock(g_sink_lock);
  return g_sink_fd >= 0;
}

std::int32_t GetLogLevel(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (s == "TRACE") return LogLevelTrace;

  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes a "-" but not a "+"; a "+" is accepted only when a digit follows.
  if (first != last && *first == '+' && first + 1 != last &&
      std::isdigit(static_cast<unsigned char>(first[1]))) {
    ++first;
  }
  std::int32_t level = 0;
  auto [end, ec] = std::from_chars(first, last, level);
  // Empty text, trailing characters ("12abc") or a value outside 32 bits (result_out_of_range) all
  // fall back to LogLevelError.
  if (ec != std::errc() || end != last || first == last) return LogLevelError;
  return level;
}

bool IsLogLevel(std::int32_t level) { return LogLevel >= level; }

namespace log_internal {

void ReportRecovered(std::string_view title, std::string_view fault) noexcept {
  // Formatting may throw, for example on allocation; catching here keeps the function noexcept,
  // and the stack is still written.
  try {
    WriteAgentLog(AgentLogCodeDef_Agent_DiagInfo, "(recover) {} Failed: {}\n", title, fault);
  } catch (...) {
    // Out of memory while logging; the stack below is all that can be said.
  }
  WriteAll(STDERR_FILENO, "(recover) ");
  WriteAll(STDERR_FILENO, title);
  WriteAll(STDERR_FILENO, " stack:\n");
  WriteStackToStderr();
}

}  // namespace log_internal

std::string CurrentStackText() {
  void* frames[64];
  // At most 64 frames are captured, so a deeper stack is cut off. When backtrace_symbols fails,
  // the text is empty.
  int n = ::backtrace(frames, 64);
  std::string text;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) text.append(symbols[i]).append("\n");
    std::free(symbols);
  }
  return text;
}

void WriteStackToStderr() noexcept {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace common
