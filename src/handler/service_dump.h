#pragma once

// Agent control (command 100) and the text reset (721/1): the service dump,
// the listing, fetching and deleting of dump files, the garbage-collection
// request to the slaves, and forgetting the texts already sent.
//
// A service dump is a text file in the service dump directory
// (AppConfig::GetServiceDumpPath): the master writes a header about the host
// and the process, then every slave appends its running transactions. The
// header is written and the command fanned out under
// AgentInfo::ServiceDumpLock, which the slaves' appends take too, so the
// header comes first and two slaves' blocks never mix. ServiceDumpLock is
// taken before the master's slaveLock.
//
// File names from the data server are hostile, and the dump directory is
// shared (/tmp by default). Fetch and delete take only the name of a dump
// file (IsServiceDumpFileName, any instance id) and act on the entry of the
// dump directory itself: a symbolic link there is never followed, and only a
// regular file is read, opened without blocking, so a FIFO or device cannot
// stall the reader thread; only a regular file of the master's own user is
// removed. Another program's file, socket or FIFO is neither answered nor
// removed. A fetch answers at most kMaxServiceDumpFetchBytes.
//
// All handlers run on the server reader thread, one request at a time.

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "common/records.h"
#include "handler/handler.h"
#include "platform/clock.h"

namespace handler {

// A fetch answers at most this many bytes of a dump file: its first 4 MiB.
inline constexpr std::int64_t kMaxServiceDumpFetchBytes = std::int64_t{4} << 20;
// A listing shows at most this many files (the first in name order).
inline constexpr std::size_t kMaxServiceDumpListRows = 10000;

// The host facts of the header. How they are read is free; what a line
// shows when one cannot be read is not: an empty text, 0, no addresses.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual std::string HostName() = 0;
  virtual std::int64_t BootTime() = 0;  // seconds since the epoch
  virtual std::string Machine() = 0;    // the kernel's machine architecture
  virtual std::string Release() = 0;    // the kernel release
  // Every address of every network interface in its standard text form.
  virtual std::vector<std::string> Addresses() = 0;
};

// The facts of this host, read when asked. Lives as long as the process.
HostFacts& SystemHostFacts();

// The figures of the header's CPU and memory lines.
struct ServiceDumpFigures {
  float User = 0;
  float System = 0;
  float Idle = 0;
  std::uint64_t TotalMB = 0;
  std::uint64_t UsedMB = 0;
};

// From AgentInfo::CpuInfo (user = [2]; system = [0] + [1] + [3]; idle = 100
// minus all four, at least 0; all 0 with fewer than four entries) and
// AgentInfo::MemoryInfo (bytes / 1048576, truncated; 0 without statistics).
ServiceDumpFigures GetServiceDumpFigures(std::span<const float> cpuInfo,
                                         const std::optional<common::MemoryStat>& memoryInfo);

// "service_dump_<instance id>_<%Y%m%d_%H%M%S>_<counter>.txt".
std::string ServiceDumpFileName(std::int16_t instanceId, const std::tm& localTime,
                                std::uint32_t counter);

// True for a name that stands for an entry of the dump directory itself:
// not empty, not "." or "..", and without "/", "..", NUL, CR or LF.
bool IsPlainServiceDumpName(std::string_view name);

// True for the name of a dump file of any instance: a plain dump name of the
// form "service_dump_<instance id>_...txt", the id in decimal (a dump listed
// under an earlier id can still be fetched and deleted).
bool IsServiceDumpFileName(std::string_view name);

// Appends the 14 header lines to the file at `path` (created with 0666 before
// the umask), each with a write of its own; errors of single writes are
// ignored. A path that is a link, not a regular file, or cannot be opened is
// not written; the failure's text is also printed as one line on standard
// output. Line 1 shows `clock`'s local time.
common::Status writeBasicInfo(const std::string& path, const ServiceDumpFigures& figures,
                              HostFacts& facts, const platform::Clock& clock);

// For the slave side: appends `lines`, each with a write of its own, to the
// dump file `dumpFilePath` under info.ServiceDumpLock. The path must be the
// current dump directory joined with a plain name (the form the dump command
// sends); anything else, a link or a file that is not regular is refused and
// nothing is written. The failure's text is the caller's to print.
common::Status AppendServiceDumpLines(common::AgentInfo& info, std::string_view dumpFilePath,
                                      std::span<const std::string> lines);

// 100/10: "agent_control_gc" to every slave; BYTE 1.
Answer AgentControlGc(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                      common::IMasterAgent& master);

// 100/60: writes the header of a new dump file and sends
// "agent_control_service_dump" {"request_id", "dump_file_path",
// "prevent_call_stack"} to every slave. Writes no answer (Later: the server
// gets none).
Answer AgentControlServiceDump(common::ByteBuffer& result,
                               const ProtocolExtension::InputPacketData& request,
                               common::IMasterAgent& master);
Answer AgentControlServiceDump(common::ByteBuffer& result,
                               const ProtocolExtension::InputPacketData& request,
                               common::IMasterAgent& master, const platform::Clock& clock,
                               HostFacts& facts);

// 100/61: a table ("fileName", "size", "lastModified") of this instance's
// dump files, with the properties "dir" and "agent_id".
Answer AgentControlServiceDumpList(common::ByteBuffer& result,
                                   const ProtocolExtension::InputPacketData& request,
                                   common::IMasterAgent& master);

// 100/62: the named dump file as one LONG_BYTES (at most
// kMaxServiceDumpFetchBytes); nothing for a name that is not a dump file's,
// an entry that is missing, a link or not a regular file.
Answer AgentControlServiceDumpGet(common::ByteBuffer& result,
                                  const ProtocolExtension::InputPacketData& request,
                                  common::IMasterAgent& master);

// 100/63: removes the named dump file when it is a regular file of the
// master's own user (never a link, a socket, a FIFO or a directory); BYTE 1
// whether or not it was removed. Nothing when the directory is missing.
Answer AgentControlServiceDumpDelete(common::ByteBuffer& result,
                                     const ProtocolExtension::InputPacketData& request,
                                     common::IMasterAgent& master);

// 721/1: the master sends "reset_text" and forgets the texts; BYTE 1.
Answer AgentTextControlReset(common::ByteBuffer& result,
                             const ProtocolExtension::InputPacketData& request,
                             common::IMasterAgent& master);

}  // namespace handler
