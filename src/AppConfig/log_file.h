#pragma once

// The daily agent log file: where the process log goes once the
// configuration is loaded, its daily reopening, the optional forwarder, and
// the nightly removal of aged log files.
//
// Threads: RedirectLogStream runs on the main thread (first load) and the
// link thread (later loads, midnight); CloseLogStream also on the exit
// watcher. Both hold the log file's own lock for their whole run. Cleaning
// runs on the link thread only.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace AppConfig {

// "agent_" + local date as YYYYMMDD + ("_" + domain + "_" + instance while the
// instance id is above 0) + ".log".
std::string AgentLogFileName(std::chrono::system_clock::time_point now, std::int16_t domainId,
                             std::int16_t instanceId);

// Closes the current file and opens today's file in the local record's
// LogDir (created with its parents when missing), then sends the process log
// there. Does nothing before the first load. When the directory cannot be
// created or the file cannot be opened, the reason is written as a process-log
// line and the process log falls back to standard error until the next
// successful opening; the process carries on.
//
// When AGENT_PY_DBG and APP_DIR_ROOT are both set and not empty, also starts
// "tail -f <file> | $APP_DIR_ROOT/netcat -u $AGENT_PY_DBG" (no shell; the
// words of AGENT_PY_DBG are split at blanks) and does not wait for it.
void RedirectLogStream();

// Closes the agent log file if it is open; the process log goes back to
// standard error.
void CloseLogStream();

// The files the nightly cleaning takes: the agent's own log files
// (AgentLogFileName). The log directory is often shared (/tmp by default)
// and the data server may set the age, so another program's "*.log" there
// is never matched.
inline constexpr const char* kAgentLogFilePattern = "agent_*.log";

// When the merged record's LogMaxAge is not 0, removes the agent log files
// (kAgentLogFilePattern) of its LogDir older than that many hours.
void CleanMaxAgedLogFiles();

// Removes the regular files of the master's own user in `targetDir` (never
// a link, whatever it points to) matching the shell pattern whose age in
// hours exceeds `logMaxAge` (a negative age removes every match), then logs
// "CleanLogFiles(<dir>: age=<age>, deleted=<count>)". A missing directory,
// an empty directory name or an empty pattern end it silently.
void cleanFiles(const std::string& targetDir, const std::string& patternToDelete,
                std::int32_t logMaxAge);

// The link loop's midnight test: true on the first check in local hour 0
// after a check in hour 23.
class MidnightCheck {
 public:
  bool DayChanged(std::chrono::system_clock::time_point now);

 private:
  int lastHour_ = 0;
};

// What the link loop does when the day changed: clean aged log files, then
// open the new day's file when log rotation is on.
void OnDayChanged();

// The clock that names the day's file and ages the files to clean. Tests
// only; null restores the real clock.
void SetClockForTesting(const platform::Clock* clock);

}  // namespace AppConfig
