/*
 * Reads the container id, pod UID and container name from the process's cgroup and mountinfo files
 * and stores them in the shared settings. RefreshContainerInfo is the entry point: it writes the
 * trace lines, then picks the id source by whether the Kubernetes variable is set (the cgroup file
 * when it is, the mountinfo file when not). It scans the mountinfo file separately for the kubelet
 * pod line and hands all three values to common::SetContainerInfo. The line parsers work on
 * string_views and keep no state. Every file read goes through readTextFile's size cap, and a read
 * failure becomes an empty value rather than an error.
 */
#include "net/container_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"

namespace net {

namespace {

// Returns the part of s between the first and last characters not in chars; an empty or all-blank
// s gives an empty view. Example: Trim("\n a/b \n", "\n ") gives "a/b".
std::string_view Trim(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

void RemovePrefix(std::string_view& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

void RemoveSuffix(std::string_view& s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

// Calls `visit` with each line (a trailing "\r" dropped) until it returns
// true. A line too long for the scan ends it: such a line is not a mount
// entry worth trusting, and the scan must stay bounded.
template <class F>
void ScanLines(std::string_view text, F&& visit) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t with_break = nl == std::string_view::npos ? text.size() : nl + 1;
    // with_break counts the line break, so at a 64 KiB limit a line of 65535 characters plus "\n"
    // passes, while one of 65536 characters ends the scan.
    if (with_break > kMaxMountInfoLineBytes) return;
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
    // A last line without a break consumes the rest of the text, which ends the loop.
    text.remove_prefix(with_break);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (visit(line)) return;
  }
}

// An unreadable file becomes empty text, so the scans visit no line and their callers return empty
// values.
std::string MountInfoText(const ContainerSources& sources) {
  return readTextFile(sources.mountInfoPath).value_or("");
}

}  // namespace

ContainerSources ContainerSources::Process() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  // An unset variable and one set to the empty string both give an empty host, and
  // IsK8sEnvironment treats both as outside Kubernetes.
  return {"/proc/self/cgroup", "/proc/self/mountinfo", host != nullptr ? host : ""};
}

bool IsK8sEnvironment(const ContainerSources& sources) {
  return !sources.kubernetesServiceHost.empty();
}

std::string GetContainerID(const ContainerSources& sources) {
  try {
    // Any exception thrown while reading or parsing, an allocation failure for instance, ends up
    // as an empty id in the catch below.
    if (IsK8sEnvironment(sources)) return GetK8sContainerId(sources);
    return GetDockerContainerId(sources);
  } catch (...) {
    return "";
  }
}

std::string GetK8sContainerId(const ContainerSources& sources) {
  auto text = readTextFile(sources.cgroupPath);
  if (!text.ok() || text->empty()) return "";
  return ReadK8sContainerId(*text);
}

std::string ReadK8sContainerId(std::string_view text) {
  constexpr std::string_view kBlank = "\n ";
  text = Trim(text, kBlank);
  // Only the first line of the trimmed text counts; with no line break, substr takes the whole
  // text.
  std::size_t nl = text.find('\n');
  std::string_view line = Trim(text.substr(0, nl), kBlank);

  // Worked example: the line "0::/kubepods/pod1/cri-containerd-abc.scope" gives the segment
  // "cri-containerd-abc.scope". The first three prefixes do not match it, ".scope" goes, then
  // "cri-containerd-" goes, leaving "abc".
  std::size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view id = line.substr(slash + 1);

  // Each once and in this order: "cri-containerd-" is looked for only after
  // ".scope" has gone.
  RemovePrefix(id, "docker-");
  RemovePrefix(id, "containerd-");
  RemovePrefix(id, "crio-");
  RemoveSuffix(id, ".scope");
  RemovePrefix(id, "cri-containerd-");

  while (id.ends_with(':')) id.remove_suffix(1);
  // After trailing colons are stripped, a segment with exactly one colon keeps only what follows
  // it ("docker:abc" gives "abc"); one with two or more colons is returned whole.
  std::size_t colon = id.find(':');
  if (colon != std::string_view::npos && id.find(':', colon + 1) == std::string_view::npos) {
    return std::string(id.substr(colon + 1));
  }
  return std::string(id);
}

std::string GetDockerContainerId(const ContainerSources& sources) {
  std::string id;
  // Returning true ends the scan, so id holds the first non-empty result, or stays empty after the
  // last line.
  ScanLines(MountInfoText(sources), [&](std::string_view line) {
    id = GetIdFromMountInfo(line);
    return !id.empty();
  });
  return id;
}

std::string GetIdFromMountInfo(std::string_view text) {
  std::size_t host = text.find("/hostname");
  // The segment's "/" must stand before the character that precedes
  // "/hostname", so a "/hostname" at the very start has none.
  if (host == std::string_view::npos || host == 0) return "";
  // Example: in ".../containers/abc123/hostname ..." the search for "/" stops before the "3",
  // finds the "/" before "abc123", and the segment up to "/hostname" is "abc123".
  std::size_t slash = text.substr(0, host - 1).rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(text.substr(slash + 1, host - slash - 1));
}

PodInfo GetPodInfo(const ContainerSources& sources) {
  PodInfo info;
  ScanLines(MountInfoText(sources), [&](std::string_view line) {
    // parsed is true for any line holding both markers, even when the values come out empty, so
    // the scan stops at the first such line.
    info = ParsePodInfo(line);
    return info.parsed;
  });
  return info;
}

PodInfo ParsePodInfo(std::string_view text) {
  if (text.find("/var/lib/kubelet/pods") == std::string_view::npos ||
      text.find("/containers") == std::string_view::npos) {
    return {};
  }
  // Each search starts from the first occurrence of its start marker in the whole line. Example:
  // ".../var/lib/kubelet/pods/u1/containers/app/x" gives podUid "u1" and containerName "app".
  return {true, getStringBetween(text, "/var/lib/kubelet/pods/", "/containers/"),
          getStringBetween(text, "/containers/", "/")};
}

std::string getStringBetween(std::string_view text, std::string_view start, std::string_view end) {
  std::size_t s = text.find(start);
  if (s == std::string_view::npos) return "";
  std::string_view rest = text.substr(s + start.size());
  std::size_t e = rest.find(end);
  if (e == std::string_view::npos) return "";
  return std::string(rest.substr(0, e));
}

common::StatusOr<std::string> readTextFile(const std::string& filePath) {
  // Non-blocking, so that a path naming a FIFO cannot hold the link thread.
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Status::Errorf("open {}: {}", filePath, std::strerror(errno));
  std::string text;
  char buf[16384];
  bool cut = false;
  common::Status failed;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With O_NONBLOCK set, a source that has no data ready reports an error here instead of
      // waiting, and that error fails the whole read.
      failed = common::Status::Errorf("read {}: {}", filePath, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    // text never exceeds the cap, so room cannot underflow. Example: with 1048000 bytes held and a
    // read of 16384, only the 576 bytes of room are kept and the read is marked cut.
    std::size_t room = kMaxContainerFileBytes - text.size();
    if (static_cast<std::size_t>(n) > room) {
      text.append(buf, room);
      cut = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // On a read error, any text already read is dropped and only the failure is returned.
  if (!failed.ok()) return failed;
  if (cut) {
    std::size_t nl = text.rfind('\n');
    // A cut text keeps only its whole lines: "a\nbcd" becomes "a\n", and a text with no line break
    // becomes empty.
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return text;
}

void writeContainerLog(const ContainerSources& sources) {
  if (!common::IsLogLevel(common::LogLevelTrace)) return;
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "KUBERNETES_SERVICE_HOST: {}",
                        sources.kubernetesServiceHost);
  struct stat st {};
  // A file that stat cannot examine logs NOT FOUND and stops the diagnostics. A file that exists
  // but cannot be read logs empty text and an empty id.
  if (::stat(sources.cgroupPath.c_str(), &st) != 0) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "NOT FOUND: {}",
                          sources.cgroupPath);
    return;
  }
  std::string text = readTextFile(sources.cgroupPath).value_or("");
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "File: {}, {}", sources.cgroupPath,
                        text);
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "k8sContainerId: {}",
                        ReadK8sContainerId(text));
}

ContainerInfo RefreshContainerInfo(const ContainerSources& sources) {
  writeContainerLog(sources);
  ContainerInfo info;
  info.containerId = GetContainerID(sources);
  // Pod info is read whatever source gave the id, so outside Kubernetes the mountinfo file is read
  // twice.
  PodInfo pod = GetPodInfo(sources);
  info.podUid = std::move(pod.podUid);
  info.containerName = std::move(pod.containerName);
  if (common::DebugMode || common::IsLogLevel(common::LogLevelTrace)) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "ContainerID - {}",
                          info.containerId);
  }
  // Empty values are stored as well, replacing whatever an earlier refresh stored.
  common::SetContainerInfo(info.containerId, info.podUid, info.containerName);
  return info;
}

}  // namespace net
