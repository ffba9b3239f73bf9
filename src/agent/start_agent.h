#pragma once

#include <string>

#include "agent/exit_channel.h"
#include "base/status.h"

namespace agent {

// Loads the configuration (which also opens the agent log file), logs the
// data-server settings, creates the master, starts the link thread and serves
// the Unix socket on the calling thread. Returns when serving ends: ok on a
// normal end, the failure when start-up failed (configuration not
// loadable, socket not openable). `exitChannel` must outlive the process's
// threads.
common::Status StartAgent(const std::string& configPath, const std::string& domainSocketFilePath,
                          ExitChannel& exitChannel);

}  // namespace agent
