#pragma once

// The agent-information commands (command 170): the installed Python agent's
// version, the agent's log files and configuration file (list and content),
// the disk space of the host's file systems, the Python source files under
// the application directory, and the loaded-class tree through the first
// slave.
//
// The handlers run on the server reader thread and read their sources when
// called: the log directory (AppConfig::GetLogPath), the configuration file
// path (the path the configuration was loaded from), the application
// directory (AppConfig::GetCurrentDirectory) and the Python executable
// (AgentInfo::PythonBinPath). The functions after the handlers take those
// sources as arguments; the handlers are thin callers of them.
//
// Every name the data server sends is a plain name looked up inside the one
// directory its command works in (safe_files.h), and reaches only the
// agent's own files there, since those directories are shared (/tmp by
// default): a log fetch only the names the log list shows, a configuration
// fetch only the configuration file itself. Files are read through
// descriptors opened without following links (but for the configuration
// file, read through the operator's path as it is loaded) or blocking, and
// at most their last kMaxFileAnswerBytes are answered. A class search takes
// "*", "./..." names and absolute names inside the application directory;
// ".." and symbolic links never lead out of it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "base/bytes.h"
#include "common/interfaces.h"
#include "handler/handler.h"
#include "handler/run_program.h"
#include "handler/safe_files.h"

namespace handler {

// The package whose version the query asks for, and the query's arguments.
inline constexpr std::string_view kPythonAgentPackage = "talvoren-python";
// The most bytes of the mount table read.
inline constexpr std::size_t kMaxMountTableBytes = 1024 * 1024;

// 170/21: an empty map, or the installed version when it differs from the
// master's.
Answer GetPendingUpgradeInfo(common::ByteBuffer& result,
                             const ProtocolExtension::InputPacketData& request,
                             common::IMasterAgent& master);
// 170/22: the table of agent log files.
Answer AgentInfoGetLogList(common::ByteBuffer& result,
                           const ProtocolExtension::InputPacketData& request,
                           common::IMasterAgent& master);
// 170/23: the tail of one agent log file.
Answer AgentInfoGetLog(common::ByteBuffer& result,
                       const ProtocolExtension::InputPacketData& request,
                       common::IMasterAgent& master);
// 170/26: forwarded to the first slave, or an empty list for an incomplete
// request.
Answer AgentInfoSearchChildLoadedClassNodes(common::ByteBuffer& result,
                                            const ProtocolExtension::InputPacketData& request,
                                            common::IMasterAgent& master);
// 170/27: Python files under the application directory.
Answer AgentInfoSearchClassFromDirectoryOrFile(common::ByteBuffer& result,
                                               const ProtocolExtension::InputPacketData& request,
                                               common::IMasterAgent& master);
// 170/30: always BYTE 0.
Answer AgentInfoIsPendingAdvancedAgentOptions(common::ByteBuffer& result,
                                              const ProtocolExtension::InputPacketData& request,
                                              common::IMasterAgent& master);
// 170/31: total and free bytes per mount point.
Answer AgentInfoGetDiskUsageByFileSystem(common::ByteBuffer& result,
                                         const ProtocolExtension::InputPacketData& request,
                                         common::IMasterAgent& master);
// 170/32: the configuration file's entry.
Answer AgentInfoGetConfigFileList(common::ByteBuffer& result,
                                  const ProtocolExtension::InputPacketData& request,
                                  common::IMasterAgent& master);
// 170/33: the configuration file itself.
Answer AgentInfoGetConfigFile(common::ByteBuffer& result,
                              const ProtocolExtension::InputPacketData& request,
                              common::IMasterAgent& master);

// The installed agent's version: `run` runs the executable at
// `pythonBinPath` with "-m pip show talvoren-python"; empty on any failure.
std::string GetPythonAgentVersion(const std::string& pythonBinPath, const ProgramRunner& run);
std::string GetPythonAgentVersion(const std::string& pythonBinPath);
// The trimmed rest of the first line that begins with "Version:"; empty when
// no line does.
std::string GetVersionFromPipShowText(std::string_view text);

// The upgrade answer for an installed version `installed` and the master's
// version `proxyVersion`.
void WritePendingUpgradeInfo(common::ByteBuffer& result, const std::string& installed,
                             const std::string& proxyVersion);

// The name of an agent log file: "agent_" in it, ".log" at its end, at least
// 18 bytes long.
bool IsAgentLogFileName(std::string_view name);
// Adds a row per agent log file in `logDir`, in ascending order of name.
void addFilesInLogs(ProtocolExtension::StreamTABLE& table, const std::string& logDir);
void WriteLogList(common::ByteBuffer& result, const std::string& logDir);
// The tail of the agent log file the request names; nothing for any other
// name.
void WriteLog(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
              const std::string& logDir);

void SearchClass(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                 const std::string& appDir, const WalkLimits& limits = {});

// The mount points of a mount table in the /proc/self/mounts format, in its
// order, with their octal escapes undone.
std::vector<std::string> ParseMountPoints(std::string_view mountTable);
void WriteDiskUsage(common::ByteBuffer& result, std::span<const std::string> mountPoints);

void WriteConfigFileList(common::ByteBuffer& result, const std::string& configPath);
// The configuration file when the request names it (its base name, as the
// list shows it); nothing, and the path-not-found line, for any other name.
void WriteConfigFile(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                     const std::string& configPath);

}  // namespace handler
