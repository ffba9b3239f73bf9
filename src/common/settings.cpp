/*
 * Keeps the one Settings record behind g_settings_lock. Every getter and setter holds the lock for
 * its whole body and getters return copies, so a caller may use the values after the lock is
 * released.
 */
#include "common/settings.h"

#include <mutex>
#include <utility>

namespace common {

namespace {

std::mutex g_settings_lock;
Settings g_current_settings;  // currentSettings

}  // namespace

Settings CurrentSettings() {
  std::scoped_lock lock(g_settings_lock);
  return g_current_settings;
}

void SetProxyVersion(std::string version) {
  std::scoped_lock lock(g_settings_lock);
  g_current_settings.ProxyVersion = std::move(version);
}

std::string GetProxyVersion() {
  std::scoped_lock lock(g_settings_lock);
  return g_current_settings.ProxyVersion;
}

void SetContainerInfo(std::string containerId, std::string podUid, std::string containerName) {
  std::scoped_lock lock(g_settings_lock);
  g_current_settings.ContainerId = std::move(containerId);
  g_current_settings.PodUid = std::move(podUid);
  g_current_settings.ContainerName = std::move(containerName);
}

// All three fields are copied under one lock, so they always come from the same SetContainerInfo
// call.
std::tuple<std::string, std::string, std::string> GetContainerInfo() {
  std::scoped_lock lock(g_settings_lock);
  return {g_current_settings.ContainerId, g_current_settings.PodUid,
          g_current_settings.ContainerName};
}

}  // namespace common
