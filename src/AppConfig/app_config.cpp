#include "AppConfig/app_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AppConfig/config_writer.h"
#include "AppConfig/log_file.h"
#include "ProtocolExtension/stream_builders.h"
#include "common/log.h"

namespace AppConfig {

std::mutex configLock;

namespace {

std::atomic<std::shared_ptr<const Config>> _localConfig;
std::atomic<std::shared_ptr<const Config>> _mergedConfig;
std::atomic<std::shared_ptr<common::IniFile>> _iniFile;

// Guarded by configLock. Zero until the first load attempt.
struct timespec _lastConfigCheck {};

std::atomic<std::int16_t> _instanceId{0};
std::atomic<std::int32_t> _agentId{0};
std::atomic<std::int16_t> _autoAssignedInstanceId{0};
std::atomic<bool> _ignoreConfigFile{false};

std::mutex currentDirectoryLock;
std::string _currentDirectory;  // guarded by currentDirectoryLock

const std::shared_ptr<const Config>& Defaults() {
  static const auto defaults =
      std::make_shared<const Config>(NewConfigFile(common::ConfigFileTypeLocal));
  return defaults;
}

// The current record, or the built-in defaults before the first load.
std::shared_ptr<const Config> LocalOrDefaults() {
  auto c = _localConfig.load();
  return c ? c : Defaults();
}
// Read by every slave thread for every message: a shared atomic load there
// makes them all contend on one reference count. Each thread keeps its own
// reference and takes the published one again only when the version moved.
std::atomic<std::uint64_t> _mergedVersion{1};

void PublishMerged(std::shared_ptr<const Config> merged) {
  _mergedConfig.store(std::move(merged));
  _mergedVersion.fetch_add(1, std::memory_order_release);
}

const Config& MergedOrDefaults() {
  thread_local std::shared_ptr<const Config> cached;
  thread_local std::uint64_t cachedVersion = 0;
  const std::uint64_t version = _mergedVersion.load(std::memory_order_acquire);
  if (version != cachedVersion) {
    auto c = _mergedConfig.load();
    cached = c ? std::move(c) : Defaults();
    cachedVersion = version;
  }
  return *cached;
}

constexpr std::string_view kServerSection = "SERVER";
constexpr std::string_view kLocalSection = "TALVOREN";

// Saves the file as it is now, under configLock so that no edit is half done.
void SaveCurrentIniFile() {
  std::scoped_lock lock(configLock);
  if (auto ini = _iniFile.load()) ini->Save();
}

// Built on first use, after configLock and the published file exist, so it
// is destroyed (its thread stopped and joined) before them.
ConfigWriter& Writer() {
  static ConfigWriter writer(SaveCurrentIniFile);
  return writer;
}

std::size_t TextSize(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.size() + 1;
  return n;
}

// Whether `values` may become lines of `key`: each must stay one line, and
// the file must stay small enough for the loader to read it back (counted
// without the lines the values replace, which errs on the safe side).
common::Status CheckServerLines(const common::IniFile& ini, std::string_view key,
                                const Strings& values) {
  for (const std::string& v : values) {
    common::Status one_line = CheckOneLineValue(v);
    if (!one_line.ok()) return one_line.Prefixed(fmt::format("refused value for {}", key));
  }
  std::size_t added = TextSize(common::getKeyWithValues(key, values));
  if (TextSize(ini.Lines()) + added > common::kMaxIniFileBytes) {
    return common::Status::Errorf(
        "refused value for {}: the configuration file would exceed {} bytes", key,
        common::kMaxIniFileBytes);
  }
  return common::Status::Ok();
}

// The lines that a typed value of `key` is written as.
Strings LinesOf(const ConfigValue& value, const ConfigCompareResult& compared) {
  return std::visit(
      [&](const auto& v) -> Strings {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Strings>) {
          return compared.valueArray;  // ascending
        } else if constexpr (std::is_same_v<T, bool>) {
          return {v ? "true" : "false"};
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int16_t>) {
          return {std::to_string(v)};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return {v};
        } else {
          return {};
        }
      },
      value);
}

// The core of UpdateConfValue, under configLock: `merged` is the published
// merged record, `tableDefault` the table's entry for the key (null: none).
common::StatusOr<bool> UpdateValue(const std::shared_ptr<const Config>& merged,
                                   common::IniFile& ini, std::string_view key,
                                   const common::TYPE* value, const common::TYPE* tableDefault) {
  ConfigValue current = merged->getValue(key);
  ConfigValue new_value = getValueFromSTRINGS(key, value).typedValue;
  ConfigValue default_value = getValueFromSTRINGS(key, tableDefault).typedValue;
  ConfigCompareResult same_as_current = isSameConfigValue(key, current, new_value);
  ConfigCompareResult same_as_default = isSameConfigValue(key, default_value, new_value);

  if (same_as_default.same) {
    // The server resets the option: the built-in default applies at once.
    if (!allowLocalAndServerValue(key)) ini.DeleteKey(kLocalSection, key);
    ini.DeleteKey(kServerSection, key);
    auto updated = std::make_shared<Config>(*merged);
    updated->setValue(key, default_value);
    if (*updated != *merged) PublishMerged(std::move(updated));
    return !same_as_current.same;
  }
  if (same_as_current.same) return false;

  Strings lines = LinesOf(new_value, same_as_current);
  common::Status allowed = CheckServerLines(ini, key, lines);
  if (!allowed.ok()) return allowed;
  ini.DeleteKey(kServerSection, key);
  ini.addItems(kServerSection, key, lines);
  return true;
}

}  // namespace

common::StatusOr<RefreshResult> RefreshConfiguration(const std::string& configPath) {
  std::string path = configPath;
  if (path.empty()) {
    const char* env = std::getenv("TALVOREN_CONFIG_FILE");
    path = env != nullptr ? env : "";
  }

  std::scoped_lock lock(configLock);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return common::Status::Errorf("stat {}: {}", path, std::strerror(errno));
  }

  std::shared_ptr<const Config> previous = _localConfig.load();
  if (previous && st.st_mtim.tv_sec == _lastConfigCheck.tv_sec &&
      st.st_mtim.tv_nsec == _lastConfigCheck.tv_nsec) {
    return RefreshResult{previous, false, false};
  }
  _lastConfigCheck = st.st_mtim;

  auto local = std::make_shared<Config>(NewConfigFile(common::ConfigFileTypeLocal));
  Config server = NewConfigFile(common::ConfigFileTypeServer);
  auto loaded = common::LoadINIFile(path);
  if (!loaded.ok()) return loaded.status();
  (*loaded)->MapTo<Config>("TALVOREN", *local, ConfigFields());
  (*loaded)->MapTo<Config>("SERVER", server, ConfigFields());
  if (local->LogDir.empty()) local->LogDir = "/tmp";

  bool needToReconnect = false;
  bool openLog = false;
  if (!previous) {
    openLog = true;
  } else {
    needToReconnect = local->DomainId != previous->DomainId ||
                      local->InstanceId != previous->InstanceId ||
                      local->ServerPort != previous->ServerPort ||
                      local->ServerAddress != previous->ServerAddress;
    openLog = local->LogDir != previous->LogDir;
  }

  auto merged = std::make_shared<Config>(*local);
  merged->MergeFrom(server, **loaded, "SERVER");

  _localConfig.store(local);
  PublishMerged(merged);
  _iniFile.store(*loaded);

  // A reload that leaves "inst_id" alone keeps an id that a session answer
  // set for the running session.
  if ((!previous || local->InstanceId != previous->InstanceId) &&
      local->InstanceId != _instanceId.load()) {
    SetInstanceId(local->InstanceId);
  }
  if (server.AutoAssignedId != 0) _autoAssignedInstanceId.store(server.AutoAssignedId);

  if (openLog) RedirectLogStream();
  return RefreshResult{local, true, needToReconnect};
}

std::shared_ptr<const Config> GetLocalConfig() { return _localConfig.load(); }
std::shared_ptr<const Config> GetMergedConfig() { return _mergedConfig.load(); }
std::shared_ptr<common::IniFile> GetIniFile() { return _iniFile.load(); }

void SetInstanceId(std::int16_t id) {
  _instanceId.store(id);
  _agentId.store(id == 0 || id == -1 ? id : 65536 + static_cast<std::int32_t>(id));
}
std::int16_t GetInstanceId() { return _instanceId.load(); }
std::int32_t GetAgentId() { return _agentId.load(); }

void SetAutoAssignedInstanceId(std::int16_t id) { _autoAssignedInstanceId.store(id); }
std::int16_t GetAutoAssignedInstanceId() { return _autoAssignedInstanceId.load(); }

void SetIgnoreConfigFile(bool value) { _ignoreConfigFile.store(value); }
bool GetIgnoreConfigFile() { return _ignoreConfigFile.load(); }

void SetCurrentDirectory(std::string dir) {
  std::scoped_lock lock(currentDirectoryLock);
  _currentDirectory = std::move(dir);
}
std::string GetCurrentDirectory() {
  std::scoped_lock lock(currentDirectoryLock);
  return _currentDirectory;
}

std::string GetLogPath() { return LocalOrDefaults()->LogDir; }
std::string GetServiceDumpPath() { return LocalOrDefaults()->ServiceDumpDir; }
bool IsLogRotation() { return LocalOrDefaults()->LogRotation; }
bool GetEnableParseSql() { return MergedOrDefaults().EnableParseSql; }
bool GetEnableParseSqlTableName() { return MergedOrDefaults().EnableParseSqlTablename; }
std::int32_t GetSqlProfileBindParamLength() { return MergedOrDefaults().SqlProfileBindParamLength; }
std::array<std::int32_t, 4> GetTextCacheMaxLength() {
  const Config& c = MergedOrDefaults();
  return {c.MaxNumberOfMethod, c.MaxNumberOfSql, c.MaxNumberOfText, c.MaxNumberOfStack};
}

common::StatusOr<bool> UpdateConfValue(std::string_view key, const common::TYPE* value) {
  std::scoped_lock lock(configLock);
  std::shared_ptr<const Config> merged = _mergedConfig.load();
  std::shared_ptr<common::IniFile> ini = _iniFile.load();
  if (!merged || !ini) return false;
  if (!allowLocalAndServerValue(key) && ini->GetValue(kLocalSection, key).ok()) {
    common::LogDeduplicatef("Duplicate key in LOCAL Config: {}", key);
    return false;
  }
  const common::TYPE* tableDefault = GetAdvancedDefaultOptions().Find(key);
  return UpdateValue(merged, *ini, key, value, tableDefault);
}

common::StatusOr<bool> UpdateServerConfValue(std::string_view key, ServerConfValue value,
                                             bool doSave) {
  std::scoped_lock lock(configLock);
  std::shared_ptr<common::IniFile> ini = _iniFile.load();
  if (!_mergedConfig.load() || !ini) return false;

  Strings lines;
  if (Strings* list = std::get_if<Strings>(&value)) {
    std::sort(list->begin(), list->end());
    lines = *list;
  } else {
    lines = {getValueFromObjectAsString(value)};
  }
  common::Status allowed = CheckServerLines(*ini, key, lines);
  if (!allowed.ok()) return allowed;

  std::string old_text = ini->GetValue(kServerSection, key).value_or("");
  if (getValueFromObjectAsString(value) == old_text) return false;
  ini->DeleteKey(kServerSection, key);
  ini->addItems(kServerSection, key, lines);
  if (doSave) UpdateConfFile();
  return true;
}

common::Status SaveAutoInstanceId(std::int16_t id) {
  std::shared_ptr<const Config> merged = _mergedConfig.load();
  if (!merged || merged->AutoAssignedId == id) return common::Status::Ok();
  return UpdateServerConfValue("auto_assigned_id", std::int64_t{id}, true).status();
}

void UpdateConfFile() { Writer().Request(); }

bool WaitForConfigSave(std::chrono::milliseconds timeout) { return Writer().WaitIdle(timeout); }

void RetrieveLocalConfig(ProtocolExtension::StreamTMAP& streamMap) {
  if (auto local = _localConfig.load()) local->WriteLocalAdvancedSettings(streamMap);
}

void RetrieveMergedConfig(ProtocolExtension::StreamTMAP& streamMap) {
  if (auto merged = _mergedConfig.load()) merged->WriteLocalAdvancedSettings(streamMap);
}

void ResetForTesting() {
  WaitForConfigSave(std::chrono::seconds(10));
  std::scoped_lock lock(configLock);
  _localConfig.store(nullptr);
  PublishMerged(nullptr);
  _iniFile.store(nullptr);
  _lastConfigCheck = {};
  _instanceId.store(0);
  _agentId.store(0);
  _autoAssignedInstanceId.store(0);
  _ignoreConfigFile.store(false);
  SetCurrentDirectory("");
}

}  // namespace AppConfig
