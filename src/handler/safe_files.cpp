/*
 * Implements the handler's file helpers on plain POSIX descriptor calls. Each *At function first
 * checks its name with IsPlainFileName. It then works relative to a directory descriptor and does
 * not follow a symbolic link at the name, and the readers confirm the file type on the descriptor
 * they opened. ReadNames is the one directory reader, shared by ListDirectory and WalkTree: it
 * returns sorted names and sets an overflow flag when the list would exceed its budget.
 * WriteFileBytes and WriteFileTail reserve the whole clamped length before filling it with pread,
 * so the written length always matches the appended bytes.
 */
#include "handler/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ByteOrder/byte_order.h"
#include "common/enums.h"

namespace handler {

namespace {

// err is taken by value, so the caller's errno is read at the call site before any formatting
// runs; the text reads "<what> <name>: <strerror text>".
common::Status ErrnoStatus(std::string_view what, std::string_view name, int err) {
  return common::Status::Errorf("{} {}: {}", what, ForLog(name), std::strerror(err));
}

// Result of ReadNames: a read error in status, the names stored so far, and overflow when another
// name turned up after maxEntries were stored.
struct Listing {
  common::Status status;
  std::vector<std::string> names;
  bool overflow = false;  // more than the allowed number of names
};

// Reads the names of `dirFd` through a descriptor of its own, so that the
// caller's descriptor keeps its offset and stays open.
Listing ReadNames(int dirFd, std::size_t maxEntries) {
  Listing out;
  // Opening "." relative to dirFd gives a fresh descriptor with its own offset; on success
  // fdopendir takes it over and closedir below closes it.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.status = ErrnoStatus("open directory", ".", errno);
    return out;
  }
  DIR* dir = ::fdopendir(fd);
  // A failed fdopendir leaves fd open, so it is closed here by hand.
  if (dir == nullptr) {
    out.status = ErrnoStatus("open directory", ".", errno);
    ::close(fd);
    return out;
  }
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) out.status = ErrnoStatus("read directory", ".", errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The check comes before storing, so overflow means at least maxEntries + 1 names exist; with
    // maxEntries 0 any real entry sets it.
    if (out.names.size() >= maxEntries) {
      out.overflow = true;
      break;
    }
    out.names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir order is arbitrary, so the names are sorted afterwards to give callers ascending byte
  // order.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace

// Only exact "." and ".." are refused, so names such as "..." or "a..b" pass.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is given length 4 so the NUL byte is part of the set; a bare literal would end at the
  // NUL.
  return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

// JoinPath("a", "b") and JoinPath("a/", "b") both give "a/b"; name is appended as given.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Each byte below 0x20 and DEL (0x7f) is replaced in place, one for one, so the length is kept;
// bytes from 0x80 up stay, so UTF-8 names remain readable.
std::string ForLog(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '?';
  }
  return out;
}

// Example: tv_sec 1700 with tv_nsec 999999999 gives 1700999; nanoseconds are truncated, not
// rounded.
std::int64_t ModTimeMillis(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

common::StatusOr<platform::UniqueFd> OpenDirectory(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open directory", path, errno);
  return fd;
}

// O_NONBLOCK keeps open from waiting on a FIFO with no writer; the type is then checked on the
// opened descriptor, so the file judged is the one returned.
common::StatusOr<platform::UniqueFd> OpenRegularFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return common::Status::Errorf("not a regular file: {}", ForLog(path));
  return fd;
}

common::StatusOr<platform::UniqueFd> OpenRegularFileAt(int dirFd, std::string_view name) {
  if (!IsPlainFileName(name)) {
    return common::Status::Errorf("not a plain file name: {}", ForLog(name));
  }
  // openat needs a NUL-terminated copy; the name check has already refused embedded NUL bytes, so
  // the copy cannot be cut short.
  std::string n(name);
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  platform::UniqueFd fd(
      ::openat(dirFd, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  // Under O_NOFOLLOW a symbolic link at the name makes openat fail with ELOOP, reported here like
  // any other failure.
  if (!fd) return ErrnoStatus("open", name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return common::Status::Errorf("not a regular file: {}", ForLog(name));
  return fd;
}

// A directory longer than maxEntries is a failure, never a truncated list.
common::StatusOr<std::vector<std::string>> ListDirectory(int dirFd, std::size_t maxEntries) {
  Listing listing = ReadNames(dirFd, maxEntries);
  if (!listing.status.ok()) return listing.status;
  if (listing.overflow) {
    return common::Status::Errorf("more than {} entries in the directory", maxEntries);
  }
  return std::move(listing.names);
}

// fstatat without following links judges a link's own type and owner; an entry missing before the
// check or at the unlink counts as success, so a repeated removal also succeeds.
common::Status RemoveOwnFileAt(int dirFd, std::string_view name) {
  if (!IsPlainFileName(name)) {
    return common::Status::Errorf("not a plain file name: {}", ForLog(name));
  }
  std::string n(name);
  struct stat st {};
  if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return common::Status::Ok();
    return ErrnoStatus("stat", name, errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return common::Status::Errorf("remove {}: not a regular file or a symbolic link", ForLog(name));
  }
  // Ownership is compared with the effective user id, the one the process acts as.
  if (st.st_uid != ::geteuid()) {
    return common::Status::Errorf("remove {}: owned by user {}", ForLog(name), st.st_uid);
  }
  // In a sticky directory such as /tmp no other user can swap an entry of
  // ours for something else between the check and the removal.
  if (::unlinkat(dirFd, n.c_str(), 0) == 0 || errno == ENOENT) return common::Status::Ok();
  return ErrnoStatus("remove", name, errno);
}

// With O_CREAT and O_EXCL, openat fails with EEXIST for any existing entry, a dangling symbolic
// link included; the process umask further reduces mode.
common::StatusOr<platform::UniqueFd> CreateExclusiveAt(int dirFd, std::string_view name,
                                                       mode_t mode) {
  if (!IsPlainFileName(name)) {
    return common::Status::Errorf("not a plain file name: {}", ForLog(name));
  }
  std::string n(name);
  platform::UniqueFd fd(::openat(
      dirFd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return ErrnoStatus("create", name, errno);
  return fd;
}

// Partial writes continue from where they stopped and EINTR is retried; a zero return counts as
// failure so the loop cannot spin, and part of bytes may already be written when a failure is
// returned.
common::Status WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Status::Errorf("write: {}", std::strerror(errno));
    if (n == 0) return common::Status::Error("write: no progress");
    done += static_cast<std::size_t>(n);
  }
  return common::Status::Ok();
}

// The length is fixed and size zero bytes are reserved before reading, so a short read leaves
// zeros rather than a shorter value; for example a 20 MiB length becomes 10 MiB, and a negative
// one gives an empty value.
void WriteFileBytes(common::ByteBuffer& out, int fd, std::int64_t offset, std::int64_t length) {
  auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, kMaxFileAnswerBytes));
  out.push_back(common::DT_LONG_BYTES);
  ByteOrder::WriteInt32(out, static_cast<std::int32_t>(size));
  std::size_t start = out.size();
  out.resize(start + size, 0);
  std::size_t done = 0;
  // A negative offset skips reading, leaving all zeros; pread reads at offset + done and leaves
  // the descriptor's own offset alone.
  while (done < size && offset >= 0) {
    ssize_t n = ::pread(fd, out.data() + start + done, size - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: the rest stays zero
    done += static_cast<std::size_t>(n);
  }
}

// Example: a 15 MiB file gives offset 5 MiB and length 10 MiB; a 3 MiB file gives offset 0 and
// length 3 MiB.
void WriteFileTail(common::ByteBuffer& out, int fd, const struct stat& st) {
  std::int64_t size = st.st_size;
  std::int64_t offset = std::max<std::int64_t>(size - kMaxFileAnswerBytes, 0);
  WriteFileBytes(out, fd, offset, size - offset);
}

// Depth-first with an explicit stack of frames instead of recursion: each level costs one open
// descriptor, and one entry count over all listings bounds the work.
WalkEnd WalkTree(int rootFd, const WalkLimits& limits, const WalkVisitor& visit) {
  const platform::Clock& clock = limits.clock ? *limits.clock : platform::SystemClock();
  const auto deadline = clock.MonotonicNow() + limits.maxTime;

  // One open directory on the path from the root down to the one being read.
  struct Frame {
    platform::UniqueFd owned;  // empty for the root, which the caller owns
    // The descriptor read from: rootFd for the root frame, owned's descriptor for the others.
    int fd;
    std::string path;  // relative to the root
    std::vector<std::string> names;
    // Index of the next name to handle in names.
    std::size_t next = 0;
  };

  // Names read over all directories so far; each listing gets only the remaining budget, e.g. with
  // maxEntries 10 and 7 read, a directory holding 4 names ends the walk with EntryLimit.
  std::size_t entries = 0;
  std::vector<Frame> stack;
  auto push = [&](platform::UniqueFd owned, int fd, std::string path) -> std::optional<WalkEnd> {
    Listing listing = ReadNames(fd, limits.maxEntries - entries);
    if (listing.overflow) return WalkEnd::EntryLimit;
    // An unreadable directory gets no frame; its descriptor closes when owned goes out of scope.
    if (!listing.status.ok()) return std::nullopt;  // unreadable: skipped
    entries += listing.names.size();
    stack.push_back(Frame{std::move(owned), fd, std::move(path), std::move(listing.names)});
    return std::nullopt;
  };

  // A root that cannot be listed yields Done with no visits; one with too many names yields
  // EntryLimit.
  if (auto end = push(platform::UniqueFd(), rootFd, "")) return *end;
  while (!stack.empty()) {
    // The reference is taken afresh each round because push_back below may reallocate the stack;
    // path is built from name before that push.
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      // Popping closes the frame's owned descriptor.
      stack.pop_back();
      continue;
    }
    // The deadline is checked once per entry, so a slow listing or visit can run past maxTime.
    if (clock.MonotonicNow() >= deadline) return WalkEnd::TimeLimit;
    const std::string& name = frame.names[frame.next++];
    struct stat st {};
    // An entry removed since the listing is passed over.
    if (::fstatat(frame.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (!visit(WalkEntry{frame.path, name, st})) return WalkEnd::Stopped;
      continue;
    }
    // The root is frame 1, so subdirectories up to maxDepth levels below the root are read; with
    // maxDepth 0 none is, with 1 only the root's own.
    if (static_cast<int>(stack.size()) > limits.maxDepth) continue;
    // O_NOFOLLOW: the directory may have been swapped for a link since fstatat.
    platform::UniqueFd child(
        ::openat(frame.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    int fd = child.get();
    std::string path = JoinPath(frame.path, name);
    // The new frame becomes the top, so the walk goes into it before the parent's remaining names.
    if (auto end = push(std::move(child), fd, std::move(path))) return *end;
  }
  return WalkEnd::Done;
}

}  // namespace handler
