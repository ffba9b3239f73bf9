#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/entry.h"

namespace {

// Every slave has a thread of its own, and glibc gives up to eight malloc
// arenas per core to threads that allocate at once. Each arena keeps what a
// message's records and profile once needed, so with many slaves the
// process's memory grows with the number of arenas rather than with what is
// in use. Two per core keep allocation as fast under many slaves and the
// memory a fraction of it.
constexpr long kMallocArenasPerCore = 2;

void LimitMallocArenas() {
#ifdef __GLIBC__
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1) cores = 1;
  ::mallopt(M_ARENA_MAX, static_cast<int>(kMallocArenasPerCore * cores));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  LimitMallocArenas();
  int status = agent::RunMain(argc, argv, TALVOREN_PROXY_VERSION);
  // Other threads may still be running (link thread, exit watcher); ending
  // without static destructors keeps them from touching destroyed globals.
  std::fflush(nullptr);
  std::_Exit(status);
}
