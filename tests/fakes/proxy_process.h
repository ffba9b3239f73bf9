#pragma once

// Runs the real master binary as a child process for end-to-end tests and
// the benchmarks that measure it: arguments and extra environment in,
// standard output and error captured to files, signals and the exit status
// out.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/eventually.h"

extern char** environ;

namespace fakes {

class ProxyProcess {
 public:
  // `outputDir` receives stdout.txt and stderr.txt. `env` entries
  // ("NAME=value") are added to (and override) the test's own environment;
  // `unset` names are removed from it. `binary`: the master to run (another
  // build, to measure it the same way).
  ProxyProcess(const std::string& outputDir, std::vector<std::string> args,
               const std::vector<std::string>& env = {}, const std::vector<std::string>& unset = {},
               const std::string& binary = TALVOREN_PROXY_BINARY)
      : stdout_(outputDir + "/stdout.txt"), stderr_(outputDir + "/stderr.txt") {
    args.insert(args.begin(), binary);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const std::string& u : unset) drop = drop || u == name;
      for (const std::string& o : env) drop = drop || o.substr(0, o.find('=')) == name;
      if (!drop) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());

    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ProxyProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signo) { ::kill(pid_, signo); }

  // Waits for the process to end; the raw wait status.
  int Wait() {
    if (waited_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    status_ = status;
    return status;
  }

  // The raw wait status once the process has ended; none while it runs.
  std::optional<int> TryWait() {
    if (waited_) return status_;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return std::nullopt;
    waited_ = true;
    status_ = status;
    return status;
  }

  std::string Stdout() const { return Read(stdout_); }
  std::string Stderr() const { return Read(stderr_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The shared bounded wait, under the name the end-to-end tests know; a
  // child process under the sanitizers starts slowly, hence the longer limit.
  static bool Eventually(const std::function<bool()>& condition) {
    return fakes::Eventually(condition, std::chrono::seconds(60));
  }

 private:
  std::string stdout_;
  std::string stderr_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = 0;
};

}  // namespace fakes
