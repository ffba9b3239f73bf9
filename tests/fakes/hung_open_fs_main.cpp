// A stand-in file system for tests of a program whose interpreter sits on a
// hung mount: it answers just enough for "<mount point>/python" to resolve to
// an executable file, then never answers an open of it, so the opener waits in
// the kernel until this program ends.
//
// Usage: talvoren-hung-open-fs <mount point> <events file>
//
// Lines appended to the events file: "ready" once the kernel's handshake is
// answered, and "open <pid>" for each open left unanswered (the pid of the
// process that waits). Exit status: 77, with the reason on standard error,
// when this machine cannot mount it or its kernel speaks another protocol; 0
// on SIGTERM or SIGINT or when the kernel ends the connection. It unmounts
// (lazily) before it exits. However it ends, even killed, closing the device
// aborts the connection, which fails every open still waiting.
//
// It speaks the kernel's device protocol directly: one read per request, one
// write per reply.

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kExitCannotMount = 77;
constexpr std::uint64_t kFileNode = 2;
constexpr std::string_view kFileName = "python";
constexpr std::uint32_t kFileSize = 4096;
constexpr std::uint32_t kMaxWrite = 4096;
// Names and attributes never change, so the kernel may keep them for a day.
constexpr std::uint64_t kValidSeconds = 24 * 60 * 60;

// The kernel refuses reads shorter than this, and a request that does not fit
// fails for its sender.
constexpr std::size_t kReadBufferSize = FUSE_MIN_READ_BUFFER;
static_assert(kReadBufferSize >= sizeof(fuse_in_header) + sizeof(fuse_write_in) + kMaxWrite);

const char* g_mount_point = nullptr;
volatile sig_atomic_t g_mounted = 0;

void OnStopSignal(int) {
  if (g_mounted != 0) ::umount2(g_mount_point, MNT_DETACH);
  ::_exit(0);
}

class Server {
 public:
  Server(int fuse_fd, int events_fd) : fuse_fd_(fuse_fd), events_fd_(events_fd) {}

  // Serves until the connection ends; the exit status.
  int Run() {
    alignas(8) static char buffer[kReadBufferSize];
    for (;;) {
      const ssize_t n = ::read(fuse_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ENODEV) return 0;
        return Fail("read /dev/fuse", errno);
      }
      fuse_in_header in;
      if (static_cast<std::size_t>(n) < sizeof in) return Fail("short request from the kernel", 0);
      std::memcpy(&in, buffer, sizeof in);
      const std::size_t size = std::min<std::size_t>(n, in.len);
      if (size < sizeof in) return Fail("short request from the kernel", 0);
      if (int status = Serve(in, std::string_view(buffer + sizeof in, size - sizeof in));
          status >= 0) {
        return status;
      }
    }
  }

 private:
  // A negative result means "carry on"; otherwise the exit status.
  int Serve(const fuse_in_header& in, std::string_view body) {
    switch (in.opcode) {
      case FUSE_INIT:
        return Init(in, body);
      case FUSE_LOOKUP:
        return Lookup(in, body);
      case FUSE_GETATTR:
        return GetAttr(in);
      case FUSE_OPEN:
        // Left unanswered on purpose: this is the hang.
        return Event("open " + std::to_string(in.pid));
      case FUSE_INTERRUPT:
        // A server that honours it answers the open with EINTR and so lets
        // the opener go; ignoring it keeps the opener waiting, now beyond the
        // reach of signals.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        // The kernel expects no reply to these.
        return -1;
      default:
        return Error(in, ENOSYS);
    }
  }

  int Init(const fuse_in_header& in, std::string_view body) {
    fuse_init_in asked{};
    if (body.size() < offsetof(fuse_init_in, max_readahead)) return Error(in, EPROTO);
    std::memcpy(&asked, body.data(), std::min(body.size(), sizeof asked));
    if (asked.major != FUSE_KERNEL_VERSION) {
      Error(in, EPROTO);
      return Fail("the kernel speaks FUSE " + std::to_string(asked.major) + ", this program " +
                      std::to_string(FUSE_KERNEL_VERSION),
                  0, kExitCannotMount);
    }
    minor_ = std::min<std::uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
    fuse_init_out reply{};
    reply.major = FUSE_KERNEL_VERSION;
    reply.minor = minor_;
    reply.max_readahead = asked.max_readahead;
    reply.max_write = kMaxWrite;
    // Kernels older than these minors take only the leading fields and reject
    // a longer reply.
    std::size_t size = sizeof reply;
    if (minor_ < 5) {
      size = FUSE_COMPAT_INIT_OUT_SIZE;
    } else if (minor_ < 23) {
      size = FUSE_COMPAT_22_INIT_OUT_SIZE;
    }
    if (int status = Reply(in, &reply, size); status >= 0) return status;
    return Event("ready");
  }

  int Lookup(const fuse_in_header& in, std::string_view body) {
    const std::size_t end = body.find('\0');
    if (in.nodeid != FUSE_ROOT_ID || end == std::string_view::npos ||
        body.substr(0, end) != kFileName) {
      return Error(in, ENOENT);
    }
    fuse_entry_out reply{};
    reply.nodeid = kFileNode;
    reply.entry_valid = kValidSeconds;
    reply.attr_valid = kValidSeconds;
    reply.attr = FileAttr();
    return Reply(in, &reply, minor_ < 9 ? FUSE_COMPAT_ENTRY_OUT_SIZE : sizeof reply);
  }

  int GetAttr(const fuse_in_header& in) {
    fuse_attr_out reply{};
    reply.attr_valid = kValidSeconds;
    if (in.nodeid == FUSE_ROOT_ID) {
      reply.attr.ino = FUSE_ROOT_ID;
      reply.attr.mode = S_IFDIR | 0755;
      reply.attr.nlink = 2;
      reply.attr.uid = ::getuid();
      reply.attr.gid = ::getgid();
    } else if (in.nodeid == kFileNode) {
      reply.attr = FileAttr();
    } else {
      return Error(in, ENOENT);
    }
    return Reply(in, &reply, minor_ < 9 ? FUSE_COMPAT_ATTR_OUT_SIZE : sizeof reply);
  }

  static fuse_attr FileAttr() {
    fuse_attr attr{};
    attr.ino = kFileNode;
    attr.mode = S_IFREG | 0755;
    attr.nlink = 1;
    attr.size = kFileSize;
    attr.blocks = kFileSize / 512;
    attr.blksize = kFileSize;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    return attr;
  }

  int Error(const fuse_in_header& in, int error) { return Write(in, -error, nullptr, 0); }
  int Reply(const fuse_in_header& in, const void* body, std::size_t size) {
    return Write(in, 0, body, size);
  }

  int Write(const fuse_in_header& in, int error, const void* body, std::size_t size) {
    alignas(8) char reply[sizeof(fuse_out_header) + 256];
    static_assert(sizeof(fuse_init_out) <= 256 && sizeof(fuse_entry_out) <= 256 &&
                  sizeof(fuse_attr_out) <= 256);
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + size);
    out.error = error;
    out.unique = in.unique;
    std::memcpy(reply, &out, sizeof out);
    if (size > 0) std::memcpy(reply + sizeof out, body, size);
    while (::write(fuse_fd_, reply, out.len) < 0) {
      if (errno == EINTR) continue;
      // The request was interrupted and withdrawn meanwhile.
      if (errno == ENOENT) return -1;
      if (errno == ENODEV) return 0;
      return Fail("write /dev/fuse", errno);
    }
    return -1;
  }

  // Appends one line with a single write, so a reader never sees half of it
  // once the newline is there.
  int Event(std::string line) {
    line += '\n';
    if (::write(events_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Fail("write the events file", errno);
    }
    return -1;
  }

  static int Fail(const std::string& what, int error, int status = 1) {
    if (error != 0) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(error));
    } else {
      std::fprintf(stderr, "%s\n", what.c_str());
    }
    return status;
  }

  int fuse_fd_;
  int events_fd_;
  std::uint32_t minor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <mount point> <events file>\n", argv[0]);
    return 2;
  }
  g_mount_point = argv[1];
  const int events_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (events_fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }

  // In place before the mount, so no stop request can leave the mount behind.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  const int fuse_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_fd < 0) {
    std::fprintf(stderr, "cannot open /dev/fuse: %s\n", std::strerror(errno));
    return kExitCannotMount;
  }
  const std::string options = "fd=" + std::to_string(fuse_fd) +
                              ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                              ",group_id=" + std::to_string(::getgid()) + ",allow_other";
  if (::mount("talvoren-hung-open-fs", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    std::fprintf(stderr, "cannot mount fuse on %s: %s\n", argv[1], std::strerror(errno));
    return kExitCannotMount;
  }
  g_mounted = 1;
  const int status = Server(fuse_fd, events_fd).Run();
  // Harmless when the kernel has already dropped the mount.
  ::umount2(argv[1], MNT_DETACH);
  return status;
}
