#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {

bool DebugMode = false;
std::int32_t LogLevel = LogLevelError;

namespace {

std::mutex g_sink_lock;
int g_sink_fd = -1;  // -1: standard error

std::string LocalPrefix(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a line that cannot be written is lost
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void SinkWrite(std::string_view line) {
  std::scoped_lock lock(g_sink_lock);
  WriteAll(g_sink_fd >= 0 ? g_sink_fd : STDERR_FILENO, line);
}

std::mutex g_dedup_lock;
std::string g_last_log;
std::chrono::system_clock::time_point g_last_log_time = std::chrono::system_clock::time_point::min();
std::int64_t g_log_duplicated_count = 0;

std::string Rfc3339(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

void ProcessLog(std::string_view text) {
  std::string line = LocalPrefix(std::time(nullptr));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  SinkWrite(line);
}

bool OpenProcessLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::scoped_lock lock(g_sink_lock);
  if (g_sink_fd >= 0) ::close(g_sink_fd);
  g_sink_fd = fd;
  return true;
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

void LogDeduplicate(std::string_view message) {
  std::scoped_lock lock(g_dedup_lock);
  auto now = std::chrono::system_clock::now();
  if (message == g_last_log && g_last_log_time != std::chrono::system_clock::time_point::min() &&
      std::chrono::duration<double>(now - g_last_log_time).count() < 5.0) {
    ++g_log_duplicated_count;
    return;
  }
  g_last_log.assign(message);
  g_last_log_time = now;
  std::string stamp = Rfc3339(now);
  std::string line = LocalPrefix(std::chrono::system_clock::to_time_t(now));
  line += fmt::format("[{}]({}) {}\n", stamp, g_log_duplicated_count, message);
  SinkWrite(line);
  g_log_duplicated_count = 0;
  if (DebugMode) {
    std::string out = fmt::format("[{}] {}\n", stamp, message);
    WriteAll(STDOUT_FILENO, out);
  }
}

std::int32_t GetLogLevel(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return LogLevelError;
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  s = s.substr(b, e - b + 1);
  if (s == "TRACE") return LogLevelTrace;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last || first == last) return LogLevelError;
  return v;
}

bool IsLogLevel(std::int32_t level) { return LogLevel >= level; }

}  // namespace common
