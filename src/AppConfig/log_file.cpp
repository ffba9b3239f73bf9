#include "AppConfig/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "AppConfig/app_config.h"
#include "common/log.h"

extern char** environ;

namespace AppConfig {

namespace {

// Guards the agent log file for the whole of each open and close.
std::mutex logFileLock;

std::atomic<const platform::Clock*> g_clock{nullptr};

const platform::Clock& CurrentClock() {
  const platform::Clock* c = g_clock.load();
  return c != nullptr ? *c : platform::SystemClock();
}

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t b = text.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    std::size_t e = text.find(' ', b);
    if (e == std::string::npos) e = text.size();
    words.push_back(text.substr(b, e - b));
    i = e;
  }
  return words;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Starts "tail -f <path>" piped into "<appDirRoot>/netcat -u <words...>".
// The children get the default signal mask and dispositions, so the blocked
// SIGINT/SIGTERM and an ignored SIGPIPE of the master do not stick to them.
// Their exits are collected by a detached thread so that they never linger
// as zombies; a failure to start them is ignored.
void StartForwarder(const std::string& path, const std::string& appDirRoot,
                    const std::string& destination) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<pid_t> pids;

  posix_spawn_file_actions_t tail_actions;
  posix_spawn_file_actions_init(&tail_actions);
  posix_spawn_file_actions_adddup2(&tail_actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> tail_args = {"tail", "-f", path};
  auto tail_argv = Argv(tail_args);
  pid_t pid;
  if (::posix_spawnp(&pid, "tail", &tail_actions, &attr, tail_argv.data(), environ) == 0) {
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&tail_actions);

  posix_spawn_file_actions_t nc_actions;
  posix_spawn_file_actions_init(&nc_actions);
  posix_spawn_file_actions_adddup2(&nc_actions, fds[0], STDIN_FILENO);
  std::string netcat = appDirRoot + "/netcat";
  std::vector<std::string> nc_args = {netcat, "-u"};
  for (std::string& w : SplitBlanks(destination)) nc_args.push_back(std::move(w));
  auto nc_argv = Argv(nc_args);
  if (::posix_spawn(&pid, netcat.c_str(), &nc_actions, &attr, nc_argv.data(), environ) == 0) {
    pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&nc_actions);
  posix_spawnattr_destroy(&attr);

  ::close(fds[0]);
  ::close(fds[1]);
  if (!pids.empty()) {
    std::thread([pids] {
      common::LogRecovery("log forwarder", [&] {
        for (pid_t p : pids) {
          while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
          }
        }
      });
    }).detach();
  }
}

}  // namespace

std::string AgentLogFileName(std::chrono::system_clock::time_point now, std::int16_t domainId,
                             std::int16_t instanceId) {
  std::tm tm = LocalTime(now);
  std::string name =
      fmt::format("agent_{}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (instanceId > 0) name += fmt::format("_{}_{}", domainId, instanceId);
  name += ".log";
  return name;
}

void RedirectLogStream() {
  std::shared_ptr<const Config> local = GetLocalConfig();
  if (!local) return;
  std::scoped_lock lock(logFileLock);

  const std::string& dir = local->LogDir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      common::CloseProcessLogFile();
      common::ProcessLog(fmt::format("mkdir {}: {}", dir, ec.message()));
      return;
    }
  }

  std::string path = (std::filesystem::path(dir) /
                      AgentLogFileName(CurrentClock().WallNow(), local->DomainId, GetInstanceId()))
                         .lexically_normal()
                         .string();

  std::string forward_dest = EnvOrEmpty("AGENT_PY_DBG");
  std::string app_dir_root = EnvOrEmpty("APP_DIR_ROOT");
  bool forward = !forward_dest.empty() && !app_dir_root.empty();
  if (forward) {
    // Check first that the file can be opened, so that a forwarder never
    // follows a file that will not exist.
    int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (probe >= 0) {
      ::close(probe);
      common::ProcessLog(fmt::format("Log redirect to tail -f {} | {}/netcat -u {}", path,
                                     app_dir_root, forward_dest));
      StartForwarder(path, app_dir_root, forward_dest);
    }
  }

  // The new file replaces the old one in one step under the process log's
  // lock, so no line is lost between the two.
  if (common::Status opened = common::OpenProcessLogFile(path); !opened.ok()) {
    common::CloseProcessLogFile();
    common::ProcessLog(opened.message());
  } else {
    fmt::print(stderr, "agent log: {}\n", path);  // so that whoever started us can find it
  }
}

void CloseLogStream() {
  std::scoped_lock lock(logFileLock);
  if (common::IsProcessLogFileOpen()) common::CloseProcessLogFile();
}

void CleanMaxAgedLogFiles() {
  std::shared_ptr<const Config> merged = GetMergedConfig();
  if (!merged || merged->LogMaxAge == 0) return;
  cleanFiles(merged->LogDir, kAgentLogFilePattern, merged->LogMaxAge);
}

void cleanFiles(const std::string& targetDir, const std::string& patternToDelete,
                std::int32_t logMaxAge) {
  if (targetDir.empty() || patternToDelete.empty()) return;
  struct stat dir_st {};
  if (::stat(targetDir.c_str(), &dir_st) != 0 && errno == ENOENT) return;

  std::vector<std::string> matches;
  if (DIR* d = ::opendir(targetDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      int m = ::fnmatch(patternToDelete.c_str(), e->d_name, 0);
      if (m == 0) {
        matches.emplace_back(name);
      } else if (m != FNM_NOMATCH) {
        ::closedir(d);
        return;  // an invalid pattern
      }
    }
    ::closedir(d);
  }
  std::sort(matches.begin(), matches.end());

  const auto now = CurrentClock().WallNow();
  int deleted = 0;
  for (const std::string& name : matches) {
    std::string file = (std::filesystem::path(targetDir) / name).string();
    // The directory is often shared (/tmp): only a regular file of the
    // master's own user is its log file. The entry itself is looked at, so
    // a link is never taken for its target.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    double age_hours = std::chrono::duration<double, std::ratio<3600>>(now - mtime).count();
    if (static_cast<double>(logMaxAge) < age_hours && ::unlink(file.c_str()) == 0) ++deleted;
  }
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "CleanLogFiles({}: age={}, deleted={})", targetDir, logMaxAge, deleted);
}

bool MidnightCheck::DayChanged(std::chrono::system_clock::time_point now) {
  int hour = LocalTime(now).tm_hour;
  bool changed = lastHour_ == 23 && hour == 0;
  lastHour_ = hour;
  return changed;
}

void OnDayChanged() {
  CleanMaxAgedLogFiles();
  if (IsLogRotation()) RedirectLogStream();
}

void SetClockForTesting(const platform::Clock* clock) { g_clock.store(clock); }

}  // namespace AppConfig
