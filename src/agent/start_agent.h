#pragma once

#include <optional>
#include <string>

#include "agent/exit_channel.h"

namespace agent {

// Loads the configuration (which also opens the agent log file), logs the
// data-server settings, creates the master, starts the link thread and serves
// the Unix socket on the calling thread. Returns when serving ends: nothing
// on a normal end, the failure's text when start-up failed (configuration not
// loadable, socket not openable). `exitChannel` must outlive the process's
// threads.
std::optional<std::string> StartAgent(const std::string& configPath,
                                      const std::string& domainSocketFilePath,
                                      ExitChannel& exitChannel);

}  // namespace agent
