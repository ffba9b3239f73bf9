#pragma once

// currentSettings: the one process-wide Settings record. Start-up stores the
// version, a session request stores the container identity, the command
// handlers read them on other threads; every access takes the record's lock.

#include <string>
#include <tuple>

#include "common/records.h"

namespace common {

// A copy of the whole record.
Settings CurrentSettings();

void SetProxyVersion(std::string version);
std::string GetProxyVersion();

void SetContainerInfo(std::string containerId, std::string podUid, std::string containerName);
// Container id, pod UID, container name.
std::tuple<std::string, std::string, std::string> GetContainerInfo();

}  // namespace common
