#pragma once

// The agent log: one diagnostic log for the whole process, with suppression
// of a message that repeats the last written one within 5 seconds.
//
// Formats use fmt syntax ("{}" where the protocol's texts show %s, %d or %v);
// the bytes written are the same.

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "platform/clock.h"

namespace common {

inline constexpr const char* AgentLogCodeDef_Agent_DiagInfo = "Diag";
inline constexpr const char* AgentLogCodeDef_Comp_NetManager = "COM001";
inline constexpr const char* AgentLogCodeDef_Comp_Receiver = "COM007";
inline constexpr const char* AgentLogCodeDef_Session_Failed = "AN006";

inline constexpr std::int32_t LogLevelError = 1;
inline constexpr std::int32_t LogLevelTrace = 5;

// Set once at start-up before other threads start; only read afterwards.
extern bool DebugMode;
extern std::int32_t LogLevel;

// The writer of the agent log's lines: stamps them with the time of its clock
// and drops repeats. The process has one, on the system clock
// (ProcessAgentLog), behind the free functions below; a test builds its own
// on a fake clock. Every writer writes to the process log's destination.
// Thread-safe: the check, the state update and the write of a line are one
// unit under the writer's lock.
class AgentLog {
 public:
  // The clock must outlive the writer.
  explicit AgentLog(const platform::Clock& clock) : clock_(clock) {}
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Writes "[<RFC 3339 local time>](<repeats dropped since the last written
  // line>) <message>\n", unless the message repeats the last written one
  // within 5 seconds (measured on the monotonic clock); then it is only
  // counted. In debug mode a written line is also echoed to standard output
  // as "[<time>] <message>\n".
  void Deduplicate(std::string_view message);

  // "[" + code + "] " + the formatted message, through Deduplicate.
  template <typename... Args>
  void Write(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
    std::string line;
    line.reserve(code.size() + 3 + fmt::string_view(format).size());
    line.append("[").append(code).append("] ");
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    Deduplicate(line);
  }

  // One plain line: the local date-time prefix, the text, and a line break
  // unless the text ends with one. No code, no suppression.
  void Plain(std::string_view text);

 private:
  const platform::Clock& clock_;
  std::mutex lock_;
  std::string lastLog_;
  // Monotonic time of the last written line; none until the first one, so
  // that the first message is always written, whatever it is.
  std::optional<std::chrono::steady_clock::time_point> lastLogTime_;
  std::int64_t logDuplicatedCount_ = 0;
};

// The process's agent log writer, on the system clock.
AgentLog& ProcessAgentLog();

inline void LogDeduplicate(std::string_view message) { ProcessAgentLog().Deduplicate(message); }

template <typename... Args>
void LogDeduplicatef(fmt::format_string<Args...> format, Args&&... args) {
  LogDeduplicate(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void WriteAgentLog(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  ProcessAgentLog().Write(code, format, std::forward<Args>(args)...);
}

inline void ProcessLog(std::string_view text) { ProcessAgentLog().Plain(text); }

// Directs the process log to the file at `path` (created if needed, appended
// to). On failure ("open <path>: <reason>") the current destination stays.
Status OpenProcessLogFile(const std::string& path);
// Sends the process log back to standard error and closes the file, if any.
void CloseProcessLogFile();
bool IsProcessLogFileOpen();

// The log level an EKVAR_LOG_LEVEL text asks for: upper-cased and trimmed,
// "TRACE" is LogLevelTrace, a decimal number in the signed 32-bit range is
// taken as is, anything else is LogLevelError.
std::int32_t GetLogLevel(std::string_view text);
// True when LogLevel is at least `level`.
bool IsLogLevel(std::int32_t level);

// The calling thread's stack, one frame a line.
std::string CurrentStackText();
// Writes the calling thread's stack to standard error, without allocating.
void WriteStackToStderr() noexcept;

namespace log_internal {
// Logs a fault caught by LogRecovery and writes the call stack to standard
// error. Never throws.
void ReportRecovered(std::string_view title, std::string_view fault) noexcept;
}  // namespace log_internal

// Fault guard at the top of a routine: runs `body`; a fault that escapes it is
// logged with code "Diag" as "(recover) <title> Failed: <fault>\n", the call
// stack goes to standard error, and LogRecovery returns normally so that the
// caller and its thread carry on. Without a fault it does nothing.
template <typename F>
void LogRecovery(std::string_view title, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the end
  } catch (const std::exception& e) {
    log_internal::ReportRecovered(title, e.what());
  } catch (...) {
    log_internal::ReportRecovered(title, "unknown exception");
  }
}

}  // namespace common
