#pragma once

// File access for the command handlers, where every name comes from the data
// server or from an uploaded archive and so is trusted for nothing.
//
// A name is only ever looked up inside one directory that the handler opened
// itself (the *At functions take that directory's descriptor), and only as a
// plain name: one path element, never followed through a symbolic link. A
// file that is read must be a regular file, opened without blocking, so that
// a FIFO or device planted where a file is expected cannot stall the server
// reader thread. A walk of a tree follows no symbolic link and is bounded in
// entries, depth and time.
//
// Stateless; any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace handler {

// The most bytes of one file that an answer carries: the last ones when the
// file is longer.
inline constexpr std::int64_t kMaxFileAnswerBytes = 10 * 1024 * 1024;
// The most entries read from one directory listing.
inline constexpr std::size_t kMaxListEntries = 100000;
// Bounds of a tree walk: entries read over all directories, directories
// nested below the root (one open descriptor each), and time.
inline constexpr std::size_t kMaxWalkEntries = 100000;
inline constexpr int kMaxWalkDepth = 128;
inline constexpr std::chrono::milliseconds kMaxWalkTime{2000};

// Not empty, not "." or "..", and without "/", NUL, CR or LF.
bool IsPlainFileName(std::string_view name);

// `dir` and `name` with one "/" between them; either alone when the other
// is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// The text with every control byte shown as "?", so that a name from outside
// cannot start a line of its own in the agent log.
std::string ForLog(std::string_view text);

// Modification time in milliseconds since the epoch.
std::int64_t ModTimeMillis(const struct stat& st);

// Opens the directory at `path` (a symbolic link there is followed: the
// directories are the operator's or a slave's, not the data server's).
common::StatusOr<platform::UniqueFd> OpenDirectory(const std::string& path);

// Opens the file at `path`, a path the operator gave (symbolic links are
// followed), for reading: without blocking, and only when it is a regular
// file.
common::StatusOr<platform::UniqueFd> OpenRegularFile(const std::string& path);

// Opens the plain name `name` in `dirFd` for reading: never through a
// symbolic link, without blocking, and only when it is a regular file.
common::StatusOr<platform::UniqueFd> OpenRegularFileAt(int dirFd, std::string_view name);

// The names in the directory (without "." and ".."), in ascending byte
// order. More than `maxEntries` names is a failure.
common::StatusOr<std::vector<std::string>> ListDirectory(int dirFd,
                                                         std::size_t maxEntries = kMaxListEntries);

// Removes the plain name `name` in `dirFd` when it is the master's own: a
// regular file, or a symbolic link (the link itself, never its target), of
// this process's user. Nothing there is success. Anything else (a directory,
// a socket, a FIFO, a device, another user's file or link) stays, and the
// failure says why.
common::Status RemoveOwnFileAt(int dirFd, std::string_view name);

// Creates the plain name `name` in `dirFd` for writing. Fails when anything,
// a symbolic link included, is already there.
common::StatusOr<platform::UniqueFd> CreateExclusiveAt(int dirFd, std::string_view name,
                                                       mode_t mode);

// Writes all of `bytes` to `fd`.
common::Status WriteAll(int fd, std::span<const std::uint8_t> bytes);

// Appends a LONG_BYTES value with `length` bytes of `fd` from `offset`; bytes
// past the end of the file (it shrank) are zeros. `length` is clamped to
// 0 .. kMaxFileAnswerBytes.
void WriteFileBytes(common::ByteBuffer& out, int fd, std::int64_t offset, std::int64_t length);

// Appends the last kMaxFileAnswerBytes (at most) of the regular file `fd`,
// whose status is `st`, as WriteFileBytes does.
void WriteFileTail(common::ByteBuffer& out, int fd, const struct stat& st);

struct WalkLimits {
  std::size_t maxEntries = kMaxWalkEntries;
  int maxDepth = kMaxWalkDepth;
  std::chrono::milliseconds maxTime = kMaxWalkTime;
  const platform::Clock* clock = nullptr;  // null: platform::SystemClock()
};

// How a walk ended.
enum class WalkEnd {
  Done,        // every entry was seen
  Stopped,     // the visitor asked to stop
  EntryLimit,  // maxEntries reached; the directory being read then is not visited
  TimeLimit,   // maxTime passed
};

// One entry that is not a directory. `directory` is the path of the
// directory that holds it relative to the walk's root ("" for the root);
// `st` is the entry's own status (a symbolic link is not followed).
struct WalkEntry {
  std::string_view directory;
  std::string_view name;
  const struct stat& st;
};

// Returns false to stop the walk.
using WalkVisitor = std::function<bool(const WalkEntry& entry)>;

// Walks the tree under `rootFd` depth-first, the entries of each directory in
// ascending byte order of name, and calls `visit` for every entry that is not
// a directory. Symbolic links are never followed; entries whose status cannot
// be read are passed over; directories that cannot be opened or lie deeper
// than maxDepth are skipped.
WalkEnd WalkTree(int rootFd, const WalkLimits& limits, const WalkVisitor& visit);

}  // namespace handler
