#pragma once

// The exit watcher: ends the process with status 0 on SIGINT or SIGTERM, or
// when the master reports that no slave is left (outside debug mode). Before
// ending it removes the socket file and closes the agent log file; it neither
// waits for nor stops the other threads.

#include <signal.h>

#include <string>

#include "agent/exit_channel.h"

namespace agent {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started afterwards inherits the block and the signals reach only the
// watcher. Call on the main thread before any other thread starts. Also makes
// a write to a vanished peer an ordinary error rather than a fatal signal.
void RouteTerminationSignals();

// Starts the watcher: one thread takes the signals, another the counts from
// `exitChannel`, which must live for the rest of the process.
void StartExitWatcher(ExitChannel& exitChannel, std::string socketPath);

}  // namespace agent
