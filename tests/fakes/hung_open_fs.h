#pragma once

// A mounted stand-in file system whose one file, interpreter(), can be found
// and stat'ed but never opened: a process that execs it waits in the kernel,
// and once it is killed cannot even die, until this object goes. Tests use it
// to show a program whose interpreter sits on a hung mount.
//
// Mounting needs root and /dev/fuse. Where the machine cannot mount it,
// unsupported() is true and skipReason() says why, so the test can skip;
// any other failure to start leaves mounted() false, which a test fails on. The
// destructor kills the file system program, which frees every process waiting
// on the mount (its open fails), unmounts and removes the temp directory.
// Not thread-safe; one object per test.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/proxy_process.h"

namespace fakes {

class HungOpenFs {
 public:
  explicit HungOpenFs(const std::string& binary = TALVOREN_HUNG_OPEN_FS_BINARY) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting the stand-in file system needs root";
      unsupported_ = true;
      return;
    }
    if (::access("/dev/fuse", F_OK) != 0) {
      skip_reason_ = "/dev/fuse is absent";
      unsupported_ = true;
      return;
    }
    std::string pattern = std::filesystem::temp_directory_path() / "talvoren-hung-open-fs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    mnt_ = dir_ + "/mnt";
    events_ = dir_ + "/events.txt";
    if (::mkdir(mnt_.c_str(), 0755) != 0) std::abort();

    program_ = std::make_unique<ProxyProcess>(dir_, std::vector<std::string>{mnt_, events_},
                                              std::vector<std::string>{},
                                              std::vector<std::string>{}, binary);
    if (!program_->started()) {
      program_.reset();
      skip_reason_ = "cannot start " + binary;
      return;
    }

    std::optional<int> ended;
    fakes::Eventually([&] {
      if (Ready()) return true;
      ended = program_->TryWait();
      return ended.has_value();
    });
    if (ended.has_value()) {
      const int status = *ended;
      // The program's own word for "this machine cannot mount it".
      unsupported_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
      skip_reason_ = program_->Stderr();
      while (!skip_reason_.empty() && skip_reason_.back() == '\n') skip_reason_.pop_back();
      if (skip_reason_.empty()) {
        skip_reason_ = WIFEXITED(status) ? "the stand-in file system exited with status " +
                                               std::to_string(WEXITSTATUS(status))
                                         : "the stand-in file system was killed by signal " +
                                               std::to_string(WTERMSIG(status));
      }
    } else if (Ready()) {
      mounted_ = true;
    } else {
      skip_reason_ = "the stand-in file system did not start";
    }
  }

  ~HungOpenFs() {
    // Closing the device, by the program's end, aborts the connection: every
    // open still waiting fails, so nothing below can wait on the mount.
    program_.reset();
    if (dir_.empty()) return;
    ::umount2(mnt_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  HungOpenFs(const HungOpenFs&) = delete;
  HungOpenFs& operator=(const HungOpenFs&) = delete;

  bool mounted() const { return mounted_; }
  bool unsupported() const { return unsupported_; }
  const std::string& skipReason() const { return skip_reason_; }

  // The file whose open never returns.
  std::string interpreter() const { return mnt_ + "/python"; }

  // The pids of the processes whose open of interpreter() was left waiting,
  // in arrival order.
  std::vector<pid_t> OpenRequests() const {
    std::vector<pid_t> pids;
    for (const std::string& line : Lines()) {
      std::istringstream fields(line);
      std::string word;
      pid_t pid = 0;
      if (fields >> word >> pid && word == "open") pids.push_back(pid);
    }
    return pids;
  }

 private:
  bool Ready() const {
    for (const std::string& line : Lines()) {
      if (line == "ready") return true;
    }
    return false;
  }

  // Whole lines only: the program may be writing the last one.
  std::vector<std::string> Lines() const {
    const std::string text = ProxyProcess::Read(events_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  std::string dir_;
  std::string mnt_;
  std::string events_;
  std::unique_ptr<ProxyProcess> program_;  // the file system program
  bool mounted_ = false;
  bool unsupported_ = false;
  std::string skip_reason_;
};

}  // namespace fakes
