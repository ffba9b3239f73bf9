#pragma once

#include <string_view>

namespace agent {

// The process entry: checks the built-in version and the command line
// (configuration path, Unix socket path, optional "debug"), prepares the
// environment, signals and exit watcher, sets debug mode and the log level,
// runs StartAgent and the final clean-up. Returns the exit status: 2 for a
// placeholder version ("x.x.x.x") or fewer than two arguments, else 0.
int RunMain(int argc, const char* const* argv, std::string_view version);

}  // namespace agent
