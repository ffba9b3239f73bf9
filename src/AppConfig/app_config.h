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
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "AppConfig/advanced_options.h"
#include "AppConfig/config.h"
#include "base/status.h"
#include "common/ini_file.h"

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

// Server-driven changes. A change is written into the "SERVER" lines of the
// loaded file and saved by the configuration writer; the merged record takes
// it at the next load, except a return to the default, which the merged
// record takes at once. All of them hold configLock for their whole work
// (the writer for its save), so a save never sees a key removed but not yet
// re-added. They run on the server reader thread.
//
// One call is one request, applied whole or not at all: every value that
// would be written is checked first, and a value that would not stay on its
// own line of the file (see CheckOneLineValue), or values that together
// would make the file larger than the loader accepts (common::kMaxIniFileBytes),
// refuse the request: the result is a failure with the reason of the first
// refused value and nothing of the request changes.

// Applies every option of a request of the data server (a null value: no
// value) to one copy of the merged record, published once, and to the
// "SERVER" lines. True when there is something to save: an option's value
// changed, or a known option went back to its default and its lines left
// "SERVER" (the merged record may already hold the default when the reload
// has not yet taken the change that the reset undoes). A key that "TALVOREN"
// sets (outside the options that may stand in both sections) is logged as
// "Duplicate key in LOCAL Config: <key>" and changes nothing; a key that the
// configuration does not know loses its lines in "SERVER" and counts as no
// change; before the first load nothing changes. Checking a key the file
// does not hold costs a hash look-up, not a scan of the file.
common::StatusOr<bool> UpdateConfValues(const ProtocolExtension::TMAP& options);

// UpdateConfValues of a request with one option.
common::StatusOr<bool> UpdateConfValue(std::string_view key, const common::TYPE* value);

// One value the system writes into "SERVER" by itself.
struct ServerConfChange {
  std::string_view key;
  ServerConfValue value;  // a list is put into ascending order where it stands
};

// For each change in order, replaces the lines of its key in "SERVER" with
// its value (a list as one line per element in ascending order, no line for
// an empty list) when its text differs from what the section holds; with
// doSave one save is asked for when any text changed. True when any text
// changed.
common::StatusOr<bool> UpdateServerConfValues(std::span<ServerConfChange> changes, bool doSave);

// UpdateServerConfValues of the one change.
common::StatusOr<bool> UpdateServerConfValue(std::string_view key, ServerConfValue value,
                                             bool doSave);

// Saves an instance id assigned by the data server as "auto_assigned_id" in
// "SERVER" when the merged record's AutoAssignedId differs from it. Fails
// only when the file is at the loader's size limit.
common::Status SaveAutoInstanceId(std::int16_t id);

// Asks the configuration writer for a save of the current file; returns at
// once.
void UpdateConfFile();

// Waits until every save asked for so far has finished; false on time-out.
bool WaitForConfigSave(std::chrono::milliseconds timeout);

// Config::WriteLocalAdvancedSettings of the local respectively the merged
// record; nothing before the first load.
void RetrieveLocalConfig(ProtocolExtension::StreamTMAP& streamMap);
void RetrieveMergedConfig(ProtocolExtension::StreamTMAP& streamMap);

// Forgets every record, the file and the ids, as at process start, once the
// writer has saved what was asked of it. Tests only.
void ResetForTesting();

}  // namespace AppConfig
