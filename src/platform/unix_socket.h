#pragma once

// Unix-domain stream sockets: a listening server, accepting peers, and the
// client side that tests and tools use. Every call is blocking; a failure's
// text names the call and the cause as the OS reports it.

#include <cstddef>
#include <string>

#include "base/status.h"
#include "platform/unique_fd.h"

namespace platform {

// True when `path` names an existing socket file (symbolic links not followed).
bool IsSocketFile(const std::string& path);

// Removes `path` when it is a socket file; any other kind of file is left
// alone. Errors are ignored.
void RemoveSocketFile(const std::string& path);

// Binds a stream socket to `path` and listens on it.
common::StatusOr<UniqueFd> ListenUnix(const std::string& path);

// An accepted connection and the peer's bound path (empty for an unnamed
// peer).
struct AcceptedPeer {
  UniqueFd fd;
  std::string path;
};

// Accepts one connection. Interrupted calls and connections aborted before
// they were accepted are retried; on any other failure the cause is also
// left in errno (see IsTransientAcceptError).
common::StatusOr<AcceptedPeer> AcceptUnix(int listenFd);

// True for an accept failure that passes by itself (descriptor or memory
// exhaustion, an interrupted call, a connection aborted before it was
// taken): the listener should wait a little and accept again rather than
// stop.
bool IsTransientAcceptError(int err);

// Makes accept() on a listening socket fail from now on, from any thread.
void StopListening(int listenFd);

// Connects to the socket at `path`.
common::StatusOr<UniqueFd> ConnectUnix(const std::string& path);

// Ends both directions of a connected socket; the peer and this side's reader
// see the end of the stream.
void ShutdownBoth(int fd);

}  // namespace platform
