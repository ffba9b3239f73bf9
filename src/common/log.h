#pragma once

// The agent log: one diagnostic log for the whole process, with suppression
// of a message that repeats the last written one within 5 seconds.
//
// Formats use fmt syntax ("{}" where the protocol's texts show %s, %d or %v);
// the bytes written are the same.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

// Writes the message unless it repeats the last written one within 5 seconds.
void LogDeduplicate(std::string_view message);

template <typename... Args>
void LogDeduplicatef(fmt::format_string<Args...> format, Args&&... args) {
  LogDeduplicate(fmt::format(format, std::forward<Args>(args)...));
}

// "[" + code + "] " + the formatted message, through LogDeduplicate.
template <typename... Args>
void WriteAgentLog(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  std::string line;
  line.reserve(code.size() + 3 + fmt::string_view(format).size());
  line.append("[").append(code).append("] ");
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  LogDeduplicate(line);
}

// Writes one plain line to the process log: the local date-time prefix, the
// text, and a line break unless the text ends with one. No code, no
// suppression.
void ProcessLog(std::string_view text);

// Directs the process log to the file at `path` (created if needed, appended
// to). On failure the current destination stays and false is returned.
bool OpenProcessLogFile(const std::string& path);
// Sends the process log back to standard error and closes the file, if any.
void CloseProcessLogFile();
bool IsProcessLogFileOpen();

std::int32_t GetLogLevel(std::string_view text);
bool IsLogLevel(std::int32_t level);

}  // namespace common
