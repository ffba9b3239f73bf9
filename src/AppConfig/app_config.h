#pragma once

// The process's configuration: the local record (section "TALVOREN"), the
// merged record (local overlaid with the advanced options that "SERVER"
// sets), the loaded INI file, and the instance and agent ids.
//
// Threads: RefreshConfiguration runs on the main thread at start-up and then
// on the link thread; anything may read. Records and the INI file are
// published whole through atomic shared_ptr swaps: take the current object
// once and read its fields from it. Published records are never modified.
// configLock serialises every load and every edit or save of the file; the
// INI file's own locks are taken beneath it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AppConfig/config.h"
#include "common/ini_file.h"
#include "common/status.h"

namespace AppConfig {

// Serialises loads, server-driven edits of the INI lines and saves.
extern std::mutex configLock;

struct RefreshResult {
  std::shared_ptr<const Config> config;  // the local record; never null
  bool changed = false;                  // true on every successful load, the first included
  bool needToReconnect = false;          // data-server address, port, domain or instance changed
};

// Loads the file when it is new or its modification time changed; an
// unchanged file gives the current local record with changed false. An empty
// path falls back to $TALVOREN_CONFIG_FILE. A file that is missing,
// unreadable or not loadable is a failure (its reason, not logged here) and
// leaves the previous state as it was; its modification time is remembered,
// so once a record exists the same broken file is not tried again until it
// changes.
common::StatusOr<RefreshResult> RefreshConfiguration(const std::string& configPath);

// The current records and file; null before the first successful load.
std::shared_ptr<const Config> GetLocalConfig();
std::shared_ptr<const Config> GetMergedConfig();
std::shared_ptr<common::IniFile> GetIniFile();

// Sets the instance id and the agent id derived from it: the id itself for 0
// and -1, else 65536 + id (-2 gives 65534, 5 gives 65541).
void SetInstanceId(std::int16_t id);
std::int16_t GetInstanceId();
std::int32_t GetAgentId();

// The instance id the data server assigned (0: none).
void SetAutoAssignedInstanceId(std::int16_t id);
std::int16_t GetAutoAssignedInstanceId();

void SetIgnoreConfigFile(bool value);
bool GetIgnoreConfigFile();

// The application directory of the latest slave greeting.
void SetCurrentDirectory(std::string dir);
std::string GetCurrentDirectory();

// Readers of single values of the current records. Before the first load
// they give the built-in defaults.
std::string GetLogPath();                     // local LogDir
std::string GetServiceDumpPath();             // local ServiceDumpDir
bool IsLogRotation();                         // local LogRotation
bool GetEnableParseSql();                     // merged EnableParseSql
bool GetEnableParseSqlTableName();            // merged EnableParseSqlTablename
std::int32_t GetSqlProfileBindParamLength();  // merged SqlProfileBindParamLength
// Merged MaxNumberOfMethod, MaxNumberOfSql, MaxNumberOfText, MaxNumberOfStack.
std::array<std::int32_t, 4> GetTextCacheMaxLength();

// Forgets every record, the file and the ids, as at process start. Tests only.
void ResetForTesting();

}  // namespace AppConfig
