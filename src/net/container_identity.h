#pragma once

// Which container and pod the process runs in, as the session request
// reports it: read afresh from the process's cgroup and mountinfo files at
// every request. Outside a container, or when a file is missing or
// unreadable, every value is empty; nothing here fails.
//
// Runs on the link thread. The parsers of one text are pure and may run on
// any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace net {

// Where the identity is read from. Process() gives the process's own files
// and environment; tests point the paths at sample files.
struct ContainerSources {
  std::string cgroupPath;
  std::string mountInfoPath;
  // The value of KUBERNETES_SERVICE_HOST; empty when it is unset.
  std::string kubernetesServiceHost;

  static ContainerSources Process();
};

// A process file is read up to this many bytes. A longer file is cut after
// its last whole line within the limit, so a cut never yields a shortened id.
inline constexpr std::size_t kMaxContainerFileBytes = 1u << 20;
// A mountinfo line longer than this (its line break included) ends the scan
// of the file; the lines before it still count.
inline constexpr std::size_t kMaxMountInfoLineBytes = 64u << 10;

// True when KUBERNETES_SERVICE_HOST is set to a non-empty value.
bool IsK8sEnvironment(const ContainerSources& sources);

// The container id: from the cgroup file inside Kubernetes (the mountinfo
// file is then not consulted), else from the mountinfo file. Empty on any
// failure; a fault inside is swallowed without a log line.
std::string GetContainerID(const ContainerSources& sources);

// The container id of the cgroup file's text; empty when the file is empty
// or unreadable.
std::string GetK8sContainerId(const ContainerSources& sources);

// The container id of a cgroup file's text: the last path segment of its
// first non-blank line, without the runtime's prefix and ".scope" suffix.
std::string ReadK8sContainerId(std::string_view text);

// The container id of the first mountinfo line that yields one.
std::string GetDockerContainerId(const ContainerSources& sources);

// The path segment that holds the host name file in one mountinfo line
// (".../<id>/hostname"); empty when there is none.
std::string GetIdFromMountInfo(std::string_view text);

struct PodInfo {
  bool parsed = false;
  std::string podUid;
  std::string containerName;
};

// The pod UID and container name of the first kubelet mount line of the
// mountinfo file (parsed is false when there is none). Read whether or not
// the process runs under Kubernetes.
PodInfo GetPodInfo(const ContainerSources& sources);

// The pod UID and container name of one mountinfo line holding
// "/var/lib/kubelet/pods/<uid>/containers/<name>/"; parsed even when either
// value is empty.
PodInfo ParsePodInfo(std::string_view text);

// The text between the first `start` and the first `end` after it; empty
// when either is missing.
std::string getStringBetween(std::string_view text, std::string_view start, std::string_view end);

// The file's text, at most kMaxContainerFileBytes of it (see there).
common::StatusOr<std::string> readTextFile(const std::string& filePath);

// At log level 5 or more: "Diag" lines with the Kubernetes variable, the
// cgroup file's text and the id read from it ("NOT FOUND: <path>" when the
// file cannot be examined).
void writeContainerLog(const ContainerSources& sources);

// The container id, pod UID and container name.
struct ContainerInfo {
  std::string containerId;
  std::string podUid;
  std::string containerName;
};

// What a session request does with the identity, between its fourteenth and
// fifteenth map entries: writes the debug lines, reads the three values, logs
// "ContainerID - <id>" in debug mode or at log level 5 or more, and stores
// them in common::currentSettings. Returns what it stored.
ContainerInfo RefreshContainerInfo(const ContainerSources& sources);

}  // namespace net
