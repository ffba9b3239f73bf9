#pragma once

// Agent module upload (command 140/30): the module is stored under /tmp,
// unpacked there when it is a ZIP archive, and handed to the first slave that
// takes "upgrade_agent".
//
// Everything in the request and the archive is outside input: the module's
// name and the archive entry's name are used only as plain names inside the
// module directory; the target is created anew, never through a symbolic
// link; an archive entry that is a link, or that unpacks to more than
// kMaxUnpackedBytes, is refused.
//
// The module directory is shared with other programs. What stands at a
// target is removed first only when it is the master's own, a regular file
// or a symbolic link (the link itself) of its user; anything else (another
// program's socket or FIFO, a directory, a file of another user when the
// master runs as root) stays, the refusal is logged ("AgentModuleUpload -
// cannot replace <path>: <reason>") and the upload answers BYTE 0, as when
// something is still there after the removal.
//
// Runs on the server reader thread; holds no state between requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "base/status.h"
#include "common/interfaces.h"
#include "handler/handler.h"

namespace handler {

inline constexpr std::string_view kModuleDirectory = "/tmp";
// The most bytes one archive entry may unpack to (only one entry is used).
inline constexpr std::uint64_t kMaxUnpackedBytes = 64 * 1024 * 1024;

Answer AgentModuleUpload(common::ByteBuffer& result,
                         const ProtocolExtension::InputPacketData& request,
                         common::IMasterAgent& master);

// The upload into `directory` instead of kModuleDirectory.
void UploadModuleInto(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                      common::IMasterAgent& master, const std::string& directory,
                      std::uint64_t maxUnpackedBytes = kMaxUnpackedBytes);

// Hands the module at `modulePath` to the first slave that takes it.
bool doInstall(const std::string& modulePath, common::IMasterAgent& master);

// Unpacks the first entry of the archive `archiveName` in `directory` into
// `directory`, and returns the unpacked file's path.
common::StatusOr<std::string> unzipFile(const std::string& directory,
                                        const std::string& archiveName,
                                        std::uint64_t maxUnpackedBytes = kMaxUnpackedBytes);

}  // namespace handler
