/*
 * Answers the agent-information commands by reading local sources and writing one protocol value
 * into `result`. The values are the installed version from pip, the log-file table, the tail of
 * one log or configuration file, free space per mount point, and `.py` entries under the
 * application directory. Each handler fetches its source (log path, configuration path, current
 * directory, Python path) and passes it to a Write or Search function that does the work. Request
 * fields are looked up with FindAs, and a missing or wrongly typed field usually leaves `result`
 * empty. Class searches turn the name into elements below the application directory and open them
 * one at a time from a descriptor.
 */
#include "handler/agent_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "AppConfig/app_config.h"
#include "ProtocolExtension/typed_value.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/proc_stats.h"

namespace handler {

namespace {

using ProtocolExtension::InputPacketData;

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// Strips the characters of kWhitespace from both ends; a text of only whitespace, or an empty one,
// gives an empty view.
std::string_view Trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhitespace);
  // With a non-whitespace character found, find_last_not_of cannot fail, so `last - first + 1` is
  // at least 1.
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// The last element of a path ("/a/b" gives "b", "/a/b/" gives "b").
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Once trailing slashes are gone, "/" stays "/" because the loop keeps one byte, and a name
  // without a slash is returned whole.
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The directory part of a path: "." without one, "/" for the root.
std::string DirName(std::string_view path) {
  // A trailing slash is not removed here, so "/a/b/" gives "/a/b"; "/a" gives "/" and "a" gives
  // ".".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The value under `key` when it is of the kind `T`, else null.
template <typename T>
const T* FindAs(const ProtocolExtension::TMAP& map, std::string_view key) {
  // A value of another kind under the key gives null through the cast, the same as an absent key.
  return dynamic_cast<const T*>(map.Find(key));
}

// The configuration file path: the path the configuration was loaded from.
std::string ConfigFilePath() {
  auto ini = AppConfig::GetIniFile();
  // Without a loaded INI file the path is empty, which both configuration writers treat as not
  // found.
  return ini ? ini->filePath() : std::string();
}

// One row of a class-search answer: the file name goes in both the class and jar fields, with its
// directory and mtime in milliseconds.
void AppendClassEntry(ProtocolExtension::StreamTLIST& list, std::string_view name,
                      std::string_view directory, const struct stat& st) {
  ProtocolExtension::StreamTMAP entry;
  entry.AppendString("className", name);
  entry.AppendInt64("lastModified", ModTimeMillis(st));
  entry.AppendString("jarFileName", name);
  entry.AppendString("directory", directory);
  entry.AppendByte("used", 1);
  list.AppendComplexType(&entry);
}

// The elements of `path` between its "/" separators, without empty and "."
// ones; none when one is "..".
std::optional<std::vector<std::string>> PathElements(std::string_view path) {
  // Example: "./a//b/." gives ["a", "b"], and "a/../b" gives none at once, without resolving the
  // "..".
  std::vector<std::string> elements;
  std::size_t start = 0;
  // `<=` lets the text after the last slash, possibly empty, be read as a final element.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(start, slash - start);
    if (element == "..") return std::nullopt;
    if (!element.empty() && element != ".") elements.emplace_back(element);
    start = slash + 1;
  }
  return elements;
}

// The absolute path `dir` reduced to its elements, ".." taking the one
// before it away (the directory is a slave's report, not the data server's).
std::optional<std::vector<std::string>> AbsoluteDirElements(std::string_view dir) {
  // A relative application directory gives none, so ClassSearchElements refuses every absolute
  // name against it.
  if (!dir.starts_with('/')) return std::nullopt;
  std::vector<std::string> elements;
  std::size_t start = 0;
  while (start <= dir.size()) {
    std::size_t slash = dir.find('/', start);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view element = dir.substr(start, slash - start);
    // At the root, ".." has nothing to remove and is dropped, so "/../srv" gives ["srv"].
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.emplace_back(element);
    }
    start = slash + 1;
  }
  return elements;
}

// A class-search name resolved inside the application directory `appDir`:
// "*" and "." are the directory itself, "./a/b" a path below it, and so is
// an absolute name that lies inside it ("<appDir>/a/b", the form the data
// server knows from the greeting). Other names, and names with ".."
// elements, are refused; the elements are later opened one by one without
// following a link, so nothing leads outside.
std::optional<std::vector<std::string>> ClassSearchElements(std::string_view name,
                                                            std::string_view appDir) {
  // Names holding a NUL, CR or LF byte are refused before any other test.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (name == "*") return std::vector<std::string>{};
  // "." and "./x" both start with a dot; "." gives an empty list, the directory itself, while ".."
  // is refused by PathElements.
  if (name.starts_with('.')) return PathElements(name);
  if (!name.starts_with('/')) return std::nullopt;
  // Example: appDir "/srv/app" and name "/srv/app/pkg/m.py" give base ["srv","app"] and elements
  // ["srv","app","pkg","m.py"]; the prefix matches and ["pkg","m.py"] remains.
  auto base = AbsoluteDirElements(appDir);
  auto elements = PathElements(name);
  if (!base || !elements || elements->size() < base->size() ||
      !std::equal(base->begin(), base->end(), elements->begin())) {
    return std::nullopt;
  }
  // Only the base prefix is dropped; a name equal to appDir leaves an empty list and searches the
  // whole directory.
  elements->erase(elements->begin(), elements->begin() + static_cast<std::ptrdiff_t>(base->size()));
  return elements;
}

// The text for the two walk ends that get logged; any other end gives an empty text.
const char* WalkEndText(WalkEnd end) {
  switch (end) {
    case WalkEnd::EntryLimit:
      return "entry limit";
    case WalkEnd::TimeLimit:
      return "time limit";
    default:
      return "";
  }
}

// Walks `dirFd` (shown as `shownPath`) for ".py" files.
void SearchClassInDirectory(ProtocolExtension::StreamTLIST& list, int dirFd,
                            const std::string& shownPath, std::int32_t& remaining,
                            const WalkLimits& limits) {
  // Every ".py" entry found takes one from `remaining`, and the callback answers false once it
  // reaches zero; with countLimit 1 the first match is kept and the callback answers false.
  WalkEnd end = WalkTree(dirFd, limits, [&](const WalkEntry& entry) {
    if (!entry.name.ends_with(".py")) return true;
    AppendClassEntry(list, entry.name, JoinPath(shownPath, entry.directory), entry.st);
    --remaining;
    return remaining > 0;
  });
  // Only walks cut short by WalkLimits are logged, so a partial list can be told apart from a
  // complete one.
  if (end == WalkEnd::EntryLimit || end == WalkEnd::TimeLimit) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "searchClass- walk of {} stopped at the {}", ForLog(shownPath),
                          WalkEndText(end));
  }
}

// Resolves `name` below `appDir`, adds matching entries to `list` and takes one from `remaining`
// per entry; every refusal or missing path logs the shown path and adds nothing.
void SearchClassIn(ProtocolExtension::StreamTLIST& list, const std::string& appDir,
                   std::string_view name, std::int32_t& remaining, const WalkLimits& limits) {
  auto notFound = [](std::string_view path) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "searchClass- path not found: {}",
                          ForLog(path));
  };
  auto elements = ClassSearchElements(name, appDir);
  if (!elements || appDir.empty()) {
    // For "*" the log names the application directory, since the name itself says nothing about
    // where the search looked.
    notFound(name == "*" ? appDir : name);
    return;
  }
  // The shown path joins the elements onto appDir and is used for log lines and the entries'
  // directory field.
  std::string shown = appDir;
  for (const auto& element : *elements) shown = JoinPath(shown, element);

  // The application directory itself is opened through its path; only the elements below it are
  // opened relative to a descriptor.
  auto dir = OpenDirectory(appDir);
  if (!dir.ok()) return notFound(shown);
  platform::UniqueFd current = std::move(*dir);
  if (elements->empty()) {
    SearchClassInDirectory(list, current.get(), shown, remaining, limits);
    return;
  }
  // Every element but the last must be a directory reached without a link.
  for (std::size_t i = 0; i + 1 < elements->size(); ++i) {
    // O_NOFOLLOW and O_DIRECTORY make a symbolic link or a non-directory in the middle of the path
    // fail the open.
    platform::UniqueFd next(::openat(current.get(), (*elements)[i].c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return notFound(shown);
    current = std::move(next);
  }
  const std::string& last = elements->back();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW examines a final link itself, so a link to a directory is not walked.
  if (::fstatat(current.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return notFound(shown);
  }
  if (S_ISDIR(st.st_mode)) {
    // The stat and the open are separate steps; O_NOFOLLOW and O_DIRECTORY still make the open
    // fail if the entry became a link or a non-directory in between.
    platform::UniqueFd sub(
        ::openat(current.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return notFound(shown);
    SearchClassInDirectory(list, sub.get(), shown, remaining, limits);
    return;
  }
  // Any other entry is one file, whatever its extension.
  AppendClassEntry(list, last, DirName(shown), st);
  // A single file takes one from the count without a check, since it adds exactly one entry.
  --remaining;
}

}  // namespace

// ---- version of the installed agent ----

std::string GetVersionFromPipShowText(std::string_view text) {
  // Each line is tested in order and the first "Version:" line wins.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // 8 is the length of "Version:"; "Version:  1.2.3\r" gives "1.2.3", since Trim also drops the
    // CR.
    if (line.starts_with("Version:")) return std::string(Trim(line.substr(8)));
    start = end + 1;
  }
  return {};
}

// Returns empty, after a log line, when the path is empty or the run fails; otherwise parses the
// run's output.
std::string GetPythonAgentVersion(const std::string& pythonBinPath, const ProgramRunner& run) {
  if (pythonBinPath.empty()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "pythonBinPath is null");
    return {};
  }
  // Static, so the argument array is built once and shared by every call.
  static const std::string kArgs[] = {"-m", "pip", "show", std::string(kPythonAgentPackage)};
  auto output = run(pythonBinPath, kArgs);
  if (!output.ok()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "Agent - {} {}: {}",
                          ForLog(pythonBinPath), "-m pip show talvoren-python", output.message());
    return {};
  }
  // The whole pip output is logged only in debug mode.
  if (common::DebugMode) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "Pip(show) - {}", *output);
  }
  return GetVersionFromPipShowText(*output);
}

// Binds the real RunProgram; the two-argument form lets another runner stand in for it.
std::string GetPythonAgentVersion(const std::string& pythonBinPath) {
  return GetPythonAgentVersion(pythonBinPath,
                               [](const std::string& program, std::span<const std::string> args) {
                                 return RunProgram(program, args);
                               });
}

void WritePendingUpgradeInfo(common::ByteBuffer& result, const std::string& installed,
                             const std::string& proxyVersion) {
  ProtocolExtension::StreamTMAP map;
  // An empty map means no upgrade is pending: the installed version is unknown or matches the
  // proxy's.
  if (!installed.empty() && installed != proxyVersion) {
    map.AppendString("version", installed);
    map.AppendBool("requireJavaBaseJarUpgrade", false);
    map.AppendByte("agentResultCodeOrZero", 2);
  }
  map.WriteStream(result);
}

Answer GetPendingUpgradeInfo(common::ByteBuffer& result, const InputPacketData&,
                             common::IMasterAgent& master) {
  std::string pythonBinPath;
  {
    // The path is copied under InfoLock and the lock released before pip runs, so the lock is not
    // held while the program runs.
    common::AgentInfo& info = master.GetAgentInfo();
    std::scoped_lock lock(info.InfoLock);
    pythonBinPath = info.PythonBinPath;
  }
  WritePendingUpgradeInfo(result, GetPythonAgentVersion(pythonBinPath), common::GetProxyVersion());
  return Answer::Reply;
}

// ---- log files ----

bool IsAgentLogFileName(std::string_view name) {
  // "agent_" and ".log" take 10 bytes, so at least 8 more are required; "agent_x.log", at 11
  // bytes, is refused.
  return name.size() >= 18 && name.find("agent_") != std::string_view::npos &&
         name.ends_with(".log");
}

void addFilesInLogs(ProtocolExtension::StreamTABLE& table, const std::string& logDir) {
  auto dir = OpenDirectory(logDir);
  // An open failure is logged only when the directory exists; a missing log directory gives an
  // empty table without a log line.
  if (!dir.ok()) {
    struct stat st {};
    if (::stat(logDir.c_str(), &st) == 0) common::ProcessLog(dir.message());
    return;
  }
  auto names = ListDirectory(dir->get());
  if (!names.ok()) {
    common::ProcessLog(names.message());
    return;
  }
  for (const std::string& name : *names) {
    if (!IsAgentLogFileName(name)) continue;
    struct stat st {};
    // Entries that vanished since the listing are skipped; a link reports its own size and time,
    // not its target's.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The four cells match the heads set in WriteLogList, in the same order.
    table.AppendTinyString(JoinPath(logDir, name), false);
    table.AppendTinyString(name, false);
    table.AppendLong(ModTimeMillis(st), false);
    table.AppendLong(st.st_size, true);
  }
}

// The table is written even when no rows were added, so the reply always carries the heads.
void WriteLogList(common::ByteBuffer& result, const std::string& logDir) {
  static const std::string kHead[] = {"path", "name", "lastModified", "length"};
  auto table = ProtocolExtension::NewStreamTable(kHead);
  addFilesInLogs(table, logDir);
  table.WriteStream(result);
}

Answer AgentInfoGetLogList(common::ByteBuffer& result, const InputPacketData&,
                           common::IMasterAgent&) {
  WriteLogList(result, AppConfig::GetLogPath());
  return Answer::Reply;
}

void WriteLog(common::ByteBuffer& result, const InputPacketData& request,
              const std::string& logDir) {
  // Any failure below leaves `result` empty; the handler still answers Reply.
  auto dir = OpenDirectory(logDir);
  if (!dir.ok()) return;
  auto body = request.GetDataAsTMAP();
  if (!body.ok()) return;
  const auto* fileName = FindAs<ProtocolExtension::STRING>(**body, "fileName");
  // Only what the list shows: the log directory is shared (/tmp by default).
  if (fileName == nullptr || !IsPlainFileName(fileName->Data) ||
      !IsAgentLogFileName(fileName->Data)) {
    return;
  }
  // The file is opened relative to the directory descriptor, so the name cannot reach past the log
  // directory.
  auto file = OpenRegularFileAt(dir->get(), fileName->Data);
  if (!file.ok()) return;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return;
  // Size and type come from the opened descriptor, not from a second look-up by name.
  WriteFileTail(result, file->get(), st);
}

Answer AgentInfoGetLog(common::ByteBuffer& result, const InputPacketData& request,
                       common::IMasterAgent&) {
  WriteLog(result, request, AppConfig::GetLogPath());
  return Answer::Reply;
}

// ---- loaded-class tree ----

Answer AgentInfoSearchChildLoadedClassNodes(common::ByteBuffer& result,
                                            const InputPacketData& request,
                                            common::IMasterAgent& master) {
  auto body = request.GetDataAsTMAP();
  // Both fields stay null when the body does not decode, which leads to the empty-list reply.
  const ProtocolExtension::STRINGS* treePath = nullptr;
  const ProtocolExtension::BYTE* onlyProfilable = nullptr;
  if (body.ok()) {
    treePath = FindAs<ProtocolExtension::STRINGS>(**body, "treePath");
    onlyProfilable = FindAs<ProtocolExtension::BYTE>(**body, "onlyProfilable");
  }
  if (treePath == nullptr || onlyProfilable == nullptr) {
    ProtocolExtension::StreamTLIST().WriteStream(result);
    return Answer::Reply;
  }
  std::string pathValue;
  // The path parts are joined with dots: ["a","b","c"] gives "a.b.c" and namespace_count 3.
  for (std::size_t i = 0; i < treePath->Data.size(); ++i) {
    if (i > 0) pathValue.push_back('.');
    pathValue.append(treePath->Data[i]);
  }
  nlohmann::ordered_json param = {
      {"request_id", request.RequestKey},
      {"path_value", pathValue},
      {"namespace_count", static_cast<std::int32_t>(treePath->Data.size())},
      {"only_profileable", onlyProfilable->Data != 0},
  };
  // The reply comes from the slave, so this handler writes nothing and answers Later; `replace`
  // substitutes invalid UTF-8 in the names instead of throwing.
  master.SendCommandToSlave(true, "agent_info_search_child_loaded_class_nodes",
                            param.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            std::nullopt);
  return Answer::Later;
}

// ---- class search ----

void SearchClass(common::ByteBuffer& result, const InputPacketData& request,
                 const std::string& appDir, const WalkLimits& limits) {
  auto body = request.GetDataAsTMAP();
  if (!body.ok()) return;
  const auto* searchType = FindAs<ProtocolExtension::BYTE>(**body, "searchType");
  const auto* countLimit = FindAs<ProtocolExtension::INT>(**body, "countLimit");
  if (searchType == nullptr || countLimit == nullptr) return;
  // A limit of zero gets an empty map, unlike a malformed request, which gets no bytes at all.
  if (countLimit->Data == 0) {
    ProtocolExtension::StreamTMAP().WriteStream(result);
    return;
  }
  const auto* name = FindAs<ProtocolExtension::STRING>(**body, "directoryOrFileName");
  if (name == nullptr) return;

  ProtocolExtension::StreamTLIST list;
  // A negative limit is not refused: the first match takes it further below zero and stops the
  // directory walk.
  std::int32_t remaining = countLimit->Data;
  SearchClassIn(list, appDir, name->Data, remaining, limits);
  ProtocolExtension::StreamTMAP map;
  // The count is the number of entries added, which a single-file hit can take one past what the
  // walk limit alone would allow.
  map.AppendInt32("count", list.Count());
  map.AppendComplexType("limitedList", &list);
  map.WriteStream(result);
}

Answer AgentInfoSearchClassFromDirectoryOrFile(common::ByteBuffer& result,
                                               const InputPacketData& request,
                                               common::IMasterAgent&) {
  SearchClass(result, request, AppConfig::GetCurrentDirectory());
  return Answer::Reply;
}

Answer AgentInfoIsPendingAdvancedAgentOptions(common::ByteBuffer& result, const InputPacketData&,
                                              common::IMasterAgent&) {
  // This command always answers the single byte 0, whatever the request holds.
  common::WriteBytesToStream(result, ProtocolExtension::BYTE(0));
  return Answer::Reply;
}

// ---- disk usage ----

std::vector<std::string> ParseMountPoints(std::string_view mountTable) {
  // Each line's second space-separated field is its mount point; lines without a space or with an
  // empty field add nothing.
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<` rather than `<=`: a final newline does not produce an empty extra line.
  while (start < mountTable.size()) {
    std::size_t end = mountTable.find('\n', start);
    if (end == std::string_view::npos) end = mountTable.size();
    std::string_view line = mountTable.substr(start, end - start);
    start = end + 1;
    // device, mount point, type, options, ...: blanks inside a field are
    // written as octal escapes.
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    std::size_t b = line.find(' ', a + 1);
    // Without a second space the field runs to the end of the line.
    std::string_view field = line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
    if (field.empty()) continue;
    std::string point;
    for (std::size_t i = 0; i < field.size(); ++i) {
      // A backslash and three octal digits, the first 0 to 3 so the value fits a byte: "\040"
      // gives 0*64 + 4*8 + 0 = 32, a space.
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
          field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
          field[i + 3] <= '7') {
        point.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                          (field[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(field[i]);
      }
    }
    out.push_back(std::move(point));
  }
  return out;
}

void WriteDiskUsage(common::ByteBuffer& result, std::span<const std::string> mountPoints) {
  ProtocolExtension::StreamTMAP map;
  for (const std::string& point : mountPoints) {
    struct statvfs vfs {};
    if (::statvfs(point.c_str(), &vfs) != 0) continue;
    // The multiplication is done in 64 unsigned bits: 1000 blocks of 4096 bytes give 4096000.
    auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    // File systems reporting no blocks are left out of the map, as are points statvfs cannot read.
    if (total == 0) continue;
    // f_bavail counts the blocks available to unprivileged users, which can be less than all free
    // blocks.
    auto free = static_cast<std::int64_t>(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize);
    const std::int64_t usage[] = {total, free, free};
    map.AppendLongs(point, usage);
  }
  map.WriteStream(result);
}

Answer AgentInfoGetDiskUsageByFileSystem(common::ByteBuffer& result, const InputPacketData&,
                                         common::IMasterAgent&) {
  // The read is capped at kMaxMountTableBytes; a failed read gives no points and an empty map.
  auto table = platform::ReadBoundedFile("/proc/self/mounts", kMaxMountTableBytes);
  std::vector<std::string> points;
  if (table.ok()) points = ParseMountPoints(*table);
  WriteDiskUsage(result, points);
  return Answer::Reply;
}

// ---- configuration file ----

void WriteConfigFileList(common::ByteBuffer& result, const std::string& configPath) {
  struct stat st {};
  // A missing path or failed stat logs the path and writes nothing, not even an empty list.
  if (configPath.empty() || ::stat(configPath.c_str(), &st) != 0) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentInfoGetConfigFileList - path not found: {}", ForLog(configPath));
    return;
  }
  auto entry = ProtocolExtension::NewTMAP();
  entry->AppendTinyString("path", configPath);
  entry->AppendTinyString("name", std::string(BaseName(configPath)));
  entry->AppendLong("lastModified", ModTimeMillis(st));
  entry->AppendLong("length", st.st_size);
  ProtocolExtension::TLIST list;
  list.Add(std::move(entry));
  // The list always holds this one entry, whose path field is the full configuration path and
  // whose name is its base name.
  ProtocolExtension::WriteTagged(result, &list);
}

Answer AgentInfoGetConfigFileList(common::ByteBuffer& result, const InputPacketData&,
                                  common::IMasterAgent&) {
  WriteConfigFileList(result, ConfigFilePath());
  return Answer::Reply;
}

void WriteConfigFile(common::ByteBuffer& result, const InputPacketData& request,
                     const std::string& configPath) {
  auto body = request.GetDataAsTMAP();
  if (!body.ok()) return;
  const auto* fileName = FindAs<ProtocolExtension::LONG_STRING>(**body, "fileName");
  if (fileName == nullptr) return;
  // Used only to build the path shown in the not-found log line.
  const std::string dirPath = DirName(configPath);
  auto notFound = [&] {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentInfoGetConfigFile - path not found: {}",
                          ForLog(JoinPath(dirPath, fileName->Data)));
  };
  // Only what the list shows, the configuration file itself: whatever else
  // shares its directory is not the agent's.
  if (configPath.empty() || !IsPlainFileName(fileName->Data) ||
      fileName->Data != BaseName(configPath)) {
    // Example: for "/opt/app/agent.conf" only "agent.conf" passes; "other.conf" logs
    // "/opt/app/other.conf" and writes nothing.
    return notFound();
  }
  // Read through the operator's path, as the configuration is loaded.
  auto file = OpenRegularFile(configPath);
  if (!file.ok()) return notFound();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return notFound();
  WriteFileTail(result, file->get(), st);
}

Answer AgentInfoGetConfigFile(common::ByteBuffer& result, const InputPacketData& request,
                              common::IMasterAgent&) {
  WriteConfigFile(result, request, ConfigFilePath());
  return Answer::Reply;
}

}  // namespace handler
