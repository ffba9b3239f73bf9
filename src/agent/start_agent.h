#pragma once

#include <string>

#include "agent/exit_channel.h"
#include "agent/exit_watcher.h"
#include "base/status.h"

namespace agent {

// Loads the configuration (which also opens the agent log file), logs the
// data-server settings, creates the master, starts the link thread and serves
// the Unix socket on the calling thread. The watcher is handed the stop of
// the slaves' connection threads, so that they are joined before it ends the
// process. When serving ends, stops the watcher and joins the connection
// threads. Returns ok on a normal end, the failure when start-up failed
// (configuration not loadable, socket not openable). `exitChannel` and
// `exitWatcher` must outlive the process's threads.
common::Status StartAgent(const std::string& configPath, const std::string& domainSocketFilePath,
                          ExitChannel& exitChannel, ExitWatcher& exitWatcher);

}  // namespace agent
