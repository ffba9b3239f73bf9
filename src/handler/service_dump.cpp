/*
 * Serves the master's service-dump commands and a few other control commands.
 * AgentControlServiceDump writes a header of host, process and load figures into a new file in the
 * configured dump directory, then asks the slaves through SendCommandToSlave to write to that same
 * path. AppendServiceDumpLines accepts a path only when it equals the dump directory joined with
 * its own last component. The list, get and delete commands read that directory directly, handling
 * one name at a time and inspecting entries without following symbolic links. info.ServiceDumpLock
 * serialises the header with appended lines, info.InfoLock guards the load figures, and HostFacts
 * lets tests replace the host queries.
 */
#include "handler/service_dump.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "AppConfig/app_config.h"
#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/stream_builders.h"
#include "common/log.h"
#include "platform/unique_fd.h"

namespace handler {

namespace {

using platform::UniqueFd;

// The architecture the program was built for, in the names the data server
// knows from the other agents.
constexpr std::string_view kBuildArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// Sent as the body in place of file content when the file cannot be opened or stat'ed.
constexpr std::string_view kReadError = "Error occurred while reading";

// Deleter that lets a unique_ptr close a DIR stream.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Each query returns an empty string, an empty list or 0 when its system call fails, so a failure
// shows as a blank field in the dump header.
class SystemFacts final : public HostFacts {
 public:
  std::string HostName() override {
    // The buffer is zeroed and gethostname gets one byte less than it holds, so the text stays
    // NUL-terminated even when the name is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return "";
    return name;
  }
  std::int64_t BootTime() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 0;
    // Boot time in seconds since the epoch, as wall time minus uptime; both are whole seconds, so
    // two calls can differ by one.
    return static_cast<std::int64_t>(::time(nullptr)) - si.uptime;
  }
  std::string Machine() override {
    struct utsname u {};
    return ::uname(&u) == 0 ? u.machine : "";
  }
  std::string Release() override {
    struct utsname u {};
    return ::uname(&u) == 0 ? u.release : "";
  }
  std::vector<std::string> Addresses() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    struct Free {
      void operator()(ifaddrs* a) const { ::freeifaddrs(a); }
    };
    std::unique_ptr<ifaddrs, Free> owner(list);
    // Listed interface by interface, as their index orders them.
    std::vector<std::pair<unsigned, std::string>> found;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // Interfaces without an address are skipped.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ifa_addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      } else {
        continue;
      }
      if (::inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof(text)) == nullptr) continue;
      // if_nametoindex gives 0 for a name it cannot resolve, so such addresses sort first.
      found.emplace_back(::if_nametoindex(a->ifa_name), text);
    }
    // stable_sort keeps the getifaddrs order among the addresses of one interface.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& [index, text] : found) out.push_back(std::move(text));
    return out;
  }
};

// localtime_r fills a local tm rather than shared static storage; if it fails, the zeroed tm is
// returned.
std::tm LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

// strftime returns 0 when the text would not fit in 64 bytes, which gives an empty string.
std::string FormatTime(const std::tm& local, const char* format) {
  char text[64] = {};
  std::size_t n = std::strftime(text, sizeof(text), format, &local);
  return std::string(text, n);
}

// The directory and the name as one path, as the slaves receive it.
std::string JoinDumpPath(const std::string& dir, std::string_view name) {
  // The path must be built exactly like this everywhere, because AppendServiceDumpLines compares
  // paths as strings.
  if (dir.empty()) return std::string(name);
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// The hostile name as it may go into a log line: control bytes escaped, so
// a name cannot add lines to the log.
std::string Printable(std::string_view text) {
  // Example: a newline inside a name becomes the four characters \x0a, so the log entry stays on
  // one line and the byte can still be read back.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Reads errno itself, so it must be called directly after the failing call.
std::string ErrnoText(std::string_view op, std::string_view path) {
  return fmt::format("{} {}: {}", op, Printable(path), std::strerror(errno));
}

// An empty dump directory means the current directory; symbolic links in the path are followed.
UniqueFd OpenDirectory(const std::string& dir) {
  const char* path = dir.empty() ? "." : dir.c_str();
  return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opens `name` under `dirFd` (AT_FDCWD: a path) without following a link at
// its last component and without waiting for a peer (a FIFO), and keeps it
// only when it is a regular file.
common::StatusOr<UniqueFd> OpenRegularAt(int dirFd, const std::string& name, int flags,
                                         mode_t mode) {
  // The caller's flags gain no-follow, non-blocking and close-on-exec; mode matters only when the
  // caller passes O_CREAT.
  UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return common::Status::Error(ErrnoText("open", name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Status::Error(ErrnoText("stat", name));
  // The type is checked on the opened descriptor, so the file judged is the one returned; a FIFO
  // or device is closed again by fd's destructor.
  if (!S_ISREG(st.st_mode)) {
    return common::Status::Errorf("open {}: not a regular file", Printable(name));
  }
  return fd;
}

// One write of the whole text; errors are the caller's to ignore.
void WriteAll(int fd, std::string_view text) {
  // EINTR is retried and partial writes continue; any other failure or a zero return ends the loop
  // with the rest unwritten.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True for anything at the path, directory or not, following links; a later open is what fails on
// a non-directory.
bool DirectoryExists(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

// An undecodable body or a null map yields an empty name, which IsServiceDumpFileName then
// refuses.
std::string RequestedFileName(const ProtocolExtension::InputPacketData& request) {
  ProtocolExtension::Decoded<ProtocolExtension::TMAP> body = request.GetDataAsTMAP();
  if (!body.ok() || *body == nullptr) return "";
  return (*body)->GetString("fileName");
}

// Appends the LONG_BYTES answer of a fetch: at most kMaxServiceDumpFetchBytes
// of the file; bytes that cannot be read are zeros.
void WriteDumpContent(common::ByteBuffer& result, int fd) {
  // The type marker is written in every case; after a failed fstat the value is the read-error
  // text instead of a length and bytes.
  ProtocolExtension::markType(result, common::DT_LONG_BYTES);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ByteOrder::WriteLongString(result, kReadError);
    return;
  }
  // st_size is clamped to 0 .. kMaxServiceDumpFetchBytes, so a longer file sends only its first
  // bytes; the reserved bytes start as zeros, so a file that shrinks ends in zeros.
  auto size =
      static_cast<std::size_t>(std::clamp<std::int64_t>(st.st_size, 0, kMaxServiceDumpFetchBytes));
  ByteOrder::WriteInt32(result, static_cast<std::int32_t>(size));
  const std::size_t start = result.size();
  result.resize(start + size, 0);
  std::size_t done = 0;
  while (done < size) {
    // Reads at absolute offset done, from the start of the file, whatever the descriptor's offset.
    ssize_t n = ::pread(fd, result.data() + start + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A function-local static: one instance for the process, built on the first call even when calls
// race.
HostFacts& SystemHostFacts() {
  static SystemFacts facts;
  return facts;
}

// Reads cpuInfo by position: User is element 2, System is elements 0, 1 and 3, Idle is 100 minus
// all four, floored at 0; e.g. {5, 1, 20, 4} gives User 20, System 10, Idle 70. Too few values or
// no memory stat leave those figures at their defaults.
ServiceDumpFigures GetServiceDumpFigures(std::span<const float> cpuInfo,
                                         const std::optional<common::MemoryStat>& memoryInfo) {
  ServiceDumpFigures f;
  if (cpuInfo.size() >= 4) {
    f.User = cpuInfo[2];
    f.System = cpuInfo[0] + cpuInfo[1] + cpuInfo[3];
    f.Idle = std::max(0.0f, 100 - (cpuInfo[0] + cpuInfo[1] + cpuInfo[2] + cpuInfo[3]));
  }
  if (memoryInfo) {
    // Division by 1048576 truncates, e.g. 3000000 gives 2.
    f.TotalMB = memoryInfo->Total / 1048576;
    f.UsedMB = memoryInfo->Used / 1048576;
  }
  return f;
}

// Example: instance 7, local time 13:05:09 and counter 3 give
// service_dump_7_YYYYmmdd_130509_3.txt.
std::string ServiceDumpFileName(std::int16_t instanceId, const std::tm& localTime,
                                std::uint32_t counter) {
  return fmt::format("service_dump_{}_{}_{}.txt", instanceId,
                     FormatTime(localTime, "%Y%m%d_%H%M%S"), counter);
}

// Stricter than IsPlainFileName: any "..", as in "a..b", is refused as well.
bool IsPlainServiceDumpName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

bool IsServiceDumpFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "service_dump_";
  constexpr std::string_view kSuffix = ".txt";
  if (!IsPlainServiceDumpName(name) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view rest = name.substr(kPrefix.size());
  rest.remove_suffix(kSuffix.size());
  if (rest.starts_with('-')) rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && digits < rest.size() && rest[digits] == '_';
}

// O_APPEND with O_CREAT appends to an existing file instead of truncating it; only an open failure
// is reported (also on stdout), and write failures after that still give Ok.
common::Status writeBasicInfo(const std::string& path, const ServiceDumpFigures& figures,
                              HostFacts& facts, const platform::Clock& clock) {
  common::StatusOr<UniqueFd> opened =
      OpenRegularAt(AT_FDCWD, path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) {
    std::fputs((opened.message() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return opened.status();
  }
  const int fd = opened->get();
  WriteAll(fd, fmt::format("Dump Time: {}\n",
                           FormatTime(LocalTime(clock.WallNow()), "%Y-%m-%d %H:%M:%S")));
  WriteAll(fd, fmt::format("Host Name: {}\n", facts.HostName()));
  // The real user and group ids, not the effective ones.
  WriteAll(fd, fmt::format("User Id: {}\n", ::getuid()));
  WriteAll(fd, fmt::format("Group Id: {}\n", ::getgid()));
  WriteAll(fd, fmt::format("Process ID: {}\n", ::getpid()));
  WriteAll(fd, fmt::format("Boot time: {}\n", facts.BootTime()));
  std::string machine = facts.Machine();
  WriteAll(fd, fmt::format("OS Version: {} {}\n", machine, facts.Release()));
  WriteAll(fd, fmt::format("Process Platform: {}\n", kBuildArchitecture));
  WriteAll(fd, fmt::format("64bit Process: {}\n", sizeof(void*) == 8 ? "true" : "false"));
  std::string addresses;
  // Every address is followed by ", ", so the line ends with a separator, or is empty when none
  // was found.
  for (const std::string& a : facts.Addresses()) addresses += a + ", ";
  WriteAll(fd, fmt::format("IP Address: {}\n", addresses));
  WriteAll(fd, "\n");
  // The CPU total is User + System, not 100 minus Idle.
  WriteAll(fd,
           fmt::format("System CPU(%): {:.2f}% (user: {:.2f}%, system: {:.2f}%, idle: {:.2f}%)\n",
                       figures.User + figures.System, figures.User, figures.System, figures.Idle));
  WriteAll(fd, fmt::format("System Memory (MB) total: {}, used: {}, free: {}\n", figures.TotalMB,
                           figures.UsedMB, figures.TotalMB - figures.UsedMB));
  WriteAll(fd, "\n");
  return common::Status::Ok();
}

// Only the last path component is kept, and the whole path must equal the dump directory joined
// with it: with directory /d, /d/x.txt passes while /e/x.txt and /d//x.txt are refused.
common::Status AppendServiceDumpLines(common::AgentInfo& info, std::string_view dumpFilePath,
                                      std::span<const std::string> lines) {
  const std::string dir = AppConfig::GetServiceDumpPath();
  std::size_t slash = dumpFilePath.rfind('/');
  std::string name(slash == std::string_view::npos ? dumpFilePath : dumpFilePath.substr(slash + 1));
  if (!IsPlainServiceDumpName(name) || JoinDumpPath(dir, name) != dumpFilePath) {
    return common::Status::Errorf("not a service dump file: {}", Printable(dumpFilePath));
  }
  // Held over the open and all writes, so concurrent calls and the header written by
  // AgentControlServiceDump, which takes the same lock, do not interleave in the file.
  std::scoped_lock lock(info.ServiceDumpLock);
  UniqueFd dir_fd = OpenDirectory(dir);
  if (!dir_fd) return common::Status::Error(ErrnoText("open", dir));
  // The file is opened by name in the directory's descriptor and created if needed; a symbolic
  // link at the name is refused.
  common::StatusOr<UniqueFd> opened =
      OpenRegularAt(dir_fd.get(), name, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened.ok()) return opened.status();
  // Lines go out as given; no newline is added.
  for (const std::string& line : lines) WriteAll(opened->get(), line);
  return common::Status::Ok();
}

// Forwards the command to the slaves with an empty parameter and answers OK at once.
Answer AgentControlGc(common::ByteBuffer& result, const ProtocolExtension::InputPacketData&,
                      common::IMasterAgent& master) {
  master.SendCommandToSlave(false, "agent_control_gc", "", std::nullopt);
  ProtocolExtension::WriteOK(result);
  return Answer::Reply;
}

// Production entry point: the system clock and the real host facts.
Answer AgentControlServiceDump(common::ByteBuffer& result,
                               const ProtocolExtension::InputPacketData& request,
                               common::IMasterAgent& master) {
  return AgentControlServiceDump(result, request, master, platform::SystemClock(),
                                 SystemHostFacts());
}

Answer AgentControlServiceDump(common::ByteBuffer&,
                               const ProtocolExtension::InputPacketData& request,
                               common::IMasterAgent& master, const platform::Clock& clock,
                               HostFacts& facts) {
  // Taken once, so the header and the file name use the same clock source.
  const std::tm now = LocalTime(clock.WallNow());
  common::AgentInfo& info = master.GetAgentInfo();
  ServiceDumpFigures figures;
  {
    // Figures are copied under InfoLock, which is released before any file work.
    std::scoped_lock lock(info.InfoLock);
    figures = GetServiceDumpFigures(info.CpuInfo, info.MemoryInfo);
  }
  // fetch_add returns the old value, so the first dump gets 1; distinct counters keep names apart
  // when two dumps fall in the same second.
  const std::uint32_t counter = info.DumpPostfixCount.fetch_add(1) + 1;

  const std::string dir = AppConfig::GetServiceDumpPath();
  std::error_code ignored;  // a missing directory shows when the file is opened
  std::filesystem::create_directories(dir, ignored);
  const std::string path =
      JoinDumpPath(dir, ServiceDumpFileName(AppConfig::GetInstanceId(), now, counter));

  // ordered_json keeps the keys in the order written here.
  const nlohmann::ordered_json param = {{"request_id", request.RequestKey},
                                        {"dump_file_path", path},
                                        {"prevent_call_stack", master.GetPreventCallstack()}};
  // A directory that is not UTF-8 cannot travel as it is; the slaves then
  // refuse the path they get rather than write elsewhere.
  const std::string paramJson =
      param.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Held while the header is written and the command sent, so an AppendServiceDumpLines call on
  // this lock waits until both are done.
  std::scoped_lock lock(info.ServiceDumpLock);
  (void)writeBasicInfo(path, figures, facts, clock);
  master.SendCommandToSlave(false, "agent_control_service_dump", paramJson, std::nullopt);
  // Later: result is left untouched here and the answer comes afterwards.
  return Answer::Later;
}

Answer AgentControlServiceDumpList(common::ByteBuffer& result,
                                   const ProtocolExtension::InputPacketData&,
                                   common::IMasterAgent&) {
  const std::vector<std::string> heads = {"fileName", "size", "lastModified"};
  ProtocolExtension::StreamTABLE table = ProtocolExtension::NewStreamTable(heads);
  // Including this instance's id lists only its own dumps in a shared directory.
  const std::string prefix = fmt::format("service_dump_{}_", AppConfig::GetInstanceId());
  const std::string dir = AppConfig::GetServiceDumpPath();

  // An unreadable directory gives an empty table that still carries the dir and agent_id
  // properties.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (listing) {
    // The first names in ascending order, at most kMaxServiceDumpListRows.
    std::set<std::string> names;
    // A read error ends the listing early without a report.
    while (const dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(prefix) || !name.ends_with(".txt")) continue;
      names.emplace(name);
      // After each insert past the cap the largest name is dropped, so the kMaxServiceDumpListRows
      // smallest names remain, whatever order readdir gives.
      if (names.size() > kMaxServiceDumpListRows) names.erase(std::prev(names.end()));
    }
    for (const std::string& name : names) {
      struct stat st {};
      // The entry itself: a link is shown as the link, never its target.
      if (::fstatat(::dirfd(listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // gone since it was listed
      }
      // Same milliseconds as ModTimeMillis: seconds times 1000 plus truncated nanoseconds.
      const std::int64_t modified_ms =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      table.AppendString(name, false);
      table.AppendLong(st.st_size, false);
      table.AppendLong(modified_ms, true);
    }
  }
  table.PutPropertyString("dir", dir);
  table.PutPropertyInt32("agent_id", AppConfig::GetAgentId());
  table.WriteStream(result);
  return Answer::Reply;
}

// A missing directory or a refused name leaves result empty and only writes a log entry.
Answer AgentControlServiceDumpGet(common::ByteBuffer& result,
                                  const ProtocolExtension::InputPacketData& request,
                                  common::IMasterAgent&) {
  const std::string dir = AppConfig::GetServiceDumpPath();
  if (!DirectoryExists(dir)) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentControlServiceDumpGet - path not found: {}", dir);
    return Answer::Reply;
  }
  const std::string name = RequestedFileName(request);
  auto notFound = [&] {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentControlServiceDumpGet - filePath not found: {}",
                          Printable(JoinDumpPath(dir, name)));
    return Answer::Reply;
  };
  // The name is checked before any file access.
  if (!IsServiceDumpFileName(name)) return notFound();
  UniqueFd dir_fd = OpenDirectory(dir);
  struct stat st {};
  // Checked without following links first, so a link or non-regular entry is reported as not found
  // rather than as a read error.
  if (!dir_fd || ::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return notFound();
  }
  // The check is repeated on the opened descriptor, because the entry may have changed since
  // fstatat.
  common::StatusOr<UniqueFd> opened = OpenRegularAt(dir_fd.get(), name, O_RDONLY, 0);
  if (!opened.ok()) {
    ProtocolExtension::markType(result, common::DT_LONG_BYTES);
    ByteOrder::WriteLongString(result, kReadError);
    return Answer::Reply;
  }
  WriteDumpContent(result, opened->get());
  return Answer::Reply;
}

// Always answers OK, whether or not anything was removed; a failure shows only in the agent log.
Answer AgentControlServiceDumpDelete(common::ByteBuffer& result,
                                     const ProtocolExtension::InputPacketData& request,
                                     common::IMasterAgent&) {
  const std::string dir = AppConfig::GetServiceDumpPath();
  if (!DirectoryExists(dir)) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentControlServiceDumpDelete - path not found: {}", dir);
    return Answer::Reply;
  }
  const std::string name = RequestedFileName(request);
  bool removed = false;
  if (IsServiceDumpFileName(name)) {
    UniqueFd dir_fd = OpenDirectory(dir);
    struct stat st {};
    // The master writes its dumps as regular files of its own; whatever else
    // bears such a name in a shared directory belongs to someone else.
    removed = dir_fd && ::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ::unlinkat(dir_fd.get(), name.c_str(), 0) == 0;
  }
  // Also reached when the name was refused, with the refused name in the log.
  if (!removed) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentControlServiceDumpDelete - remove failed: {}",
                          Printable(JoinDumpPath(dir, name)));
  }
  ProtocolExtension::WriteOK(result);
  return Answer::Reply;
}

// Resets the master's text and answers OK.
Answer AgentTextControlReset(common::ByteBuffer& result, const ProtocolExtension::InputPacketData&,
                             common::IMasterAgent& master) {
  master.ResetText();
  ProtocolExtension::WriteOK(result);
  return Answer::Reply;
}

}  // namespace handler
