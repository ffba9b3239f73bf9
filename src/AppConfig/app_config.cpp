#include "AppConfig/app_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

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

// Whether `values` may become lines of `key`: each must stay one line.
common::Status CheckOneLineValues(std::string_view key, const Strings& values) {
  for (const std::string& v : values) {
    common::Status one_line = CheckOneLineValue(v);
    if (!one_line.ok()) return one_line.Prefixed(fmt::format("refused value for {}", key));
  }
  return common::Status::Ok();
}

// The file must stay small enough for the loader to read it back. Counted
// without the lines the new ones replace, which errs on the safe side.
common::Status CheckFileSize(std::string_view key, std::size_t fileBytes, std::size_t addedBytes) {
  if (fileBytes + addedBytes > common::kMaxIniFileBytes) {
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

// Which of the two sections set a key.
struct SectionsSetting {
  bool local = false;   // "TALVOREN"
  bool server = false;  // "SERVER"
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The keys of the two sections and the file's size, read from the lines once
// per request, by the same rules as IniFile::GetValue.
struct FileKeys {
  std::unordered_map<std::string, SectionsSetting, KeyHash, std::equal_to<>> keys;
  std::size_t bytes = 0;

  explicit FileKeys(const common::IniFile& ini) {
    const std::string local_header = fmt::format("[{}]", kLocalSection);
    const std::string server_header = fmt::format("[{}]", kServerSection);
    bool in_local = false;
    bool in_server = false;
    for (const std::string& line : ini.Lines()) {
      bytes += line.size() + 1;
      std::string cut = common::removeComment(line);
      if (common::isSection(cut)) {
        in_local = cut == local_header;
        in_server = cut == server_header;
        continue;
      }
      if (!in_local && !in_server) continue;
      if (auto kv = common::splitKeyValue(cut)) {
        SectionsSetting& s = keys[kv->first];
        (in_local ? s.local : s.server) = true;
      }
    }
  }

  SectionsSetting Find(std::string_view key) const {
    auto it = keys.find(key);
    return it == keys.end() ? SectionsSetting{} : it->second;
  }
  void SetServer(std::string_view key, bool set) {
    auto it = keys.find(key);
    if (it != keys.end()) {
      it->second.server = set;
    } else if (set) {
      keys.emplace(std::string(key), SectionsSetting{false, true});
    }
  }
};

// One request of the data server's options, under configLock. Add decides
// what each option does, against the file and the merged record as the
// options before it left them, and checks every line it would write; Apply
// then edits the "SERVER" lines and publishes the merged record. Nothing is
// touched before Apply, so a refused value leaves everything as it was.
// Only options that do something are remembered, so a request of many
// unknown keys holds no more than the request itself.
class OptionUpdate {
 public:
  OptionUpdate(std::shared_ptr<const Config> merged, common::IniFile& ini)
      : merged_(std::move(merged)), ini_(ini), file_(ini) {}

  common::Status Add(std::string_view key, const common::TYPE* value) {
    const SectionsSetting set = file_.Find(key);
    if (set.local && !allowLocalAndServerValue(key)) {
      actions_.push_back({std::string(key), Action::kDuplicate, {}});
      return common::Status::Ok();
    }
    if (ValueKind(key) == ConfigValueKind::None) {
      // A key outside the record compares as equal to anything, so it takes
      // the reset path, which for such a key only drops its "SERVER" lines
      // and counts as no change.
      if (set.server) Remove(key);
      return common::Status::Ok();
    }

    const Config& current_record = working_ ? *working_ : *merged_;
    ConfigValue current = current_record.getValue(key);
    ConfigValue new_value = getValueFromSTRINGS(key, value).typedValue;
    ConfigValue default_value =
        getValueFromSTRINGS(key, GetAdvancedDefaultOptions().Find(key)).typedValue;
    ConfigCompareResult same_as_current = isSameConfigValue(key, current, new_value);
    ConfigCompareResult same_as_default = isSameConfigValue(key, default_value, new_value);

    if (same_as_default.same) {
      // The server resets the option: the built-in default applies at once.
      // "TALVOREN" holds no line of it: a key it sets was turned away above,
      // unless it may stand in both sections, whose local lines stay.
      if (!working_) working_ = std::make_shared<Config>(*merged_);
      working_->setValue(key, default_value);
      if (!same_as_current.same) changed_ = true;
      if (set.server) {
        // The merged record may hold the default already because the reload
        // has not yet taken the change that this undoes; the file still
        // holds that change, so dropping it is a change to save.
        Remove(key);
        changed_ = true;
      }
      return common::Status::Ok();
    }
    if (same_as_current.same) return common::Status::Ok();

    Strings lines = LinesOf(new_value, same_as_current);
    if (common::Status s = CheckOneLineValues(key, lines); !s.ok()) return s;
    added_ += TextSize(common::getKeyWithValues(key, lines));
    if (common::Status s = CheckFileSize(key, file_.bytes, added_); !s.ok()) return s;
    if (set.server) Remove(key);
    actions_.push_back({std::string(key), Action::kWrite, std::move(lines)});
    file_.SetServer(key, true);
    changed_ = true;
    return common::Status::Ok();
  }

  // Carries out what Add decided; true when there is something to save.
  bool Apply() {
    for (const Action& a : actions_) {
      switch (a.kind) {
        case Action::kDuplicate:
          common::LogDeduplicatef("Duplicate key in LOCAL Config: {}", a.key);
          break;
        case Action::kRemove:
          ini_.DeleteKey(kServerSection, a.key);
          break;
        case Action::kWrite:
          ini_.addItems(kServerSection, a.key, a.lines);
          break;
      }
    }
    if (working_ && *working_ != *merged_) PublishMerged(std::move(working_));
    return changed_;
  }

 private:
  struct Action {
    // A copy: a decoded map's walk hands out each key only until its next
    // step, and only options that do something are remembered.
    std::string key;
    enum Kind { kDuplicate, kRemove, kWrite } kind;
    Strings lines;  // kWrite
  };

  void Remove(std::string_view key) {
    actions_.push_back({std::string(key), Action::kRemove, {}});
    file_.SetServer(key, false);
  }

  const std::shared_ptr<const Config> merged_;
  // The one copy of the merged record per request, made at the first reset.
  std::shared_ptr<Config> working_;
  common::IniFile& ini_;
  FileKeys file_;
  std::vector<Action> actions_;
  std::size_t added_ = 0;  // bytes of the lines to be written
  bool changed_ = false;
};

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

common::StatusOr<bool> UpdateConfValues(const ProtocolExtension::TMAP& options) {
  std::scoped_lock lock(configLock);
  std::shared_ptr<const Config> merged = _mergedConfig.load();
  std::shared_ptr<common::IniFile> ini = _iniFile.load();
  if (!merged || !ini) return false;
  OptionUpdate update(std::move(merged), *ini);
  for (const auto& [key, value] : options.Data) {
    if (common::Status s = update.Add(key, value.get()); !s.ok()) return s;
  }
  return update.Apply();
}

common::StatusOr<bool> UpdateConfValue(std::string_view key, const common::TYPE* value) {
  std::scoped_lock lock(configLock);
  std::shared_ptr<const Config> merged = _mergedConfig.load();
  std::shared_ptr<common::IniFile> ini = _iniFile.load();
  if (!merged || !ini) return false;
  OptionUpdate update(std::move(merged), *ini);
  if (common::Status s = update.Add(key, value); !s.ok()) return s;
  return update.Apply();
}

common::StatusOr<bool> UpdateServerConfValues(std::span<ServerConfChange> changes, bool doSave) {
  std::scoped_lock lock(configLock);
  std::shared_ptr<common::IniFile> ini = _iniFile.load();
  if (!_mergedConfig.load() || !ini) return false;

  // Every value is checked before any is written.
  std::vector<Strings> lines(changes.size());
  std::size_t added = 0;
  const std::size_t file_bytes = TextSize(ini->Lines());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ServerConfChange& c = changes[i];
    if (Strings* list = std::get_if<Strings>(&c.value)) {
      std::sort(list->begin(), list->end());
      lines[i] = *list;
    } else {
      lines[i] = {getValueFromObjectAsString(c.value)};
    }
    if (common::Status s = CheckOneLineValues(c.key, lines[i]); !s.ok()) return s;
    added += TextSize(common::getKeyWithValues(c.key, lines[i]));
    if (common::Status s = CheckFileSize(c.key, file_bytes, added); !s.ok()) return s;
  }

  bool changed = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ServerConfChange& c = changes[i];
    std::string old_text = ini->GetValue(kServerSection, c.key).value_or("");
    if (getValueFromObjectAsString(c.value) == old_text) continue;
    ini->DeleteKey(kServerSection, c.key);
    ini->addItems(kServerSection, c.key, lines[i]);
    changed = true;
  }
  if (changed && doSave) UpdateConfFile();
  return changed;
}

common::StatusOr<bool> UpdateServerConfValue(std::string_view key, ServerConfValue value,
                                             bool doSave) {
  ServerConfChange change{key, std::move(value)};
  return UpdateServerConfValues(std::span(&change, 1), doSave);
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
