#pragma once

#include <string>

#include "agent/exit_channel.h"
#include "agent/exit_watcher.h"
#include "base/status.h"

namespace agent {

// Loads the configuration (which also opens the agent log file), logs the
// data-server settings, creates the master, starts the link thread and serves
// the Unix socket on the calling thread. The watcher is handed the stop of
// the link, the slaves' connection threads and the programs run for
// commands, so that the link is cut, the threads joined and the programs
// ended before it ends the process. When serving ends, stops the watcher and
// does the same. Returns ok on a normal end, the failure when start-up
// failed (configuration not loadable, socket not openable). `exitChannel`
// and `exitWatcher` must outlive the process's threads.
common::Status StartAgent(const std::string& configPath, const std::string& domainSocketFilePath,
                          ExitChannel& exitChannel, ExitWatcher& exitWatcher);

}  // namespace agent
