#include "AppConfig/app_config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AppConfig/log_file.h"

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
std::shared_ptr<const Config> MergedOrDefaults() {
  auto c = _mergedConfig.load();
  return c ? c : Defaults();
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
  common::IniLoadResult loaded = common::LoadINIFile(path);
  if (!loaded.file) return common::Status::Error(loaded.error);
  loaded.file->MapTo<Config>("TALVOREN", *local, ConfigFields());
  loaded.file->MapTo<Config>("SERVER", server, ConfigFields());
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
  merged->MergeFrom(server, *loaded.file, "SERVER");

  _localConfig.store(local);
  _mergedConfig.store(merged);
  _iniFile.store(loaded.file);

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
bool GetEnableParseSql() { return MergedOrDefaults()->EnableParseSql; }
bool GetEnableParseSqlTableName() { return MergedOrDefaults()->EnableParseSqlTablename; }
std::int32_t GetSqlProfileBindParamLength() {
  return MergedOrDefaults()->SqlProfileBindParamLength;
}
std::array<std::int32_t, 4> GetTextCacheMaxLength() {
  auto c = MergedOrDefaults();
  return {c->MaxNumberOfMethod, c->MaxNumberOfSql, c->MaxNumberOfText, c->MaxNumberOfStack};
}

void ResetForTesting() {
  std::scoped_lock lock(configLock);
  _localConfig.store(nullptr);
  _mergedConfig.store(nullptr);
  _iniFile.store(nullptr);
  _lastConfigCheck = {};
  _instanceId.store(0);
  _agentId.store(0);
  _autoAssignedInstanceId.store(0);
  _ignoreConfigFile.store(false);
  SetCurrentDirectory("");
}

}  // namespace AppConfig
