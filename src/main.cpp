#include <cstdio>
#include <cstdlib>

#include "agent/entry.h"

int main(int argc, char** argv) {
  int status = agent::RunMain(argc, argv, TALVOREN_PROXY_VERSION);
  // Other threads may still be running (link thread, exit watcher); ending
  // without static destructors keeps them from touching destroyed globals.
  std::fflush(nullptr);
  std::_Exit(status);
}
