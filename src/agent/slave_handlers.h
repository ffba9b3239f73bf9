#pragma once

// The table of the messages a slave sends: one handler per message name.
// A handler runs on the slave's connection thread, reads the message's
// parameter through the slave (exactly once: readParam, readParamValue or
// dropParam) and does the message's work through the master and the link.
//
// Everything for the data server goes through the link of the moment. A
// message handled while there is none (the link was withdrawn after the
// connection thread looked) still has its parameter read and its effect on
// the master; only the sends are skipped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ProtocolExtension/typed_value.h"
#include "base/status.h"
#include "common/interfaces.h"
#include "platform/unique_fd.h"

namespace agent {

class Master;
class Slave;

// What a handler works with. `link` is the data-server link of the moment,
// null while there is none.
struct SlaveContext {
  Slave& slave;
  Master& master;
  common::IEkvarCommunicator* link;
};

// A failure is what the dispatch guard logs; so is an exception that
// escapes.
using SlaveHandler = common::Status (*)(SlaveContext& context);

// The handler of a message name (exact match), or a failure for a name no
// handler takes.
common::StatusOr<SlaveHandler> FindSlaveHandler(std::string_view name);

// Dispatches one message by name, under a guard that logs whatever escapes
// the handler ("error to route slave request"); ok when a handler ran to its
// end. The empty name is a connection that ended inside a name. A name no
// handler takes is logged and its parameter skipped, so that the next
// message is read from its start.
common::Status RouteSlaveCommand(Slave& slave, std::string_view name);

// Bounds on what one message may make the master hold or write. A Python
// process runs far fewer transactions at once, and a package has far fewer
// children; what lies beyond is dropped with a log line.
inline constexpr std::size_t kMaxActiveServicesPerSlave = 16384;
inline constexpr std::size_t kMaxDumpEntries = 16384;
inline constexpr std::size_t kMaxClassNodes = 65536;
// Entries of an agent check answer (environment variables and agent
// parameters); the request id is kept whatever its place.
inline constexpr std::size_t kMaxAgentCheckEntries = 16384;

// The texts of an agent check answer, name to value.
using TextMap = std::map<std::string, std::string>;

// Moves every entry whose key is "talvoren." followed by a name without a
// further "." from `source` into `target`, under that name.
void moveAgentParams(TextMap& source, TextMap& target);

// A request id sent as decimal text: an optionally signed decimal integer
// within 64 bits, taken as unsigned 32-bit (its low bits); anything else
// gives 0.
std::uint32_t RequestIdFromText(std::string_view text);

// The entries of a loaded-class tree node.
std::unique_ptr<ProtocolExtension::TMAP> createCommonTMAP(std::uint8_t languageType,
                                                          std::string key, std::uint8_t nodeType,
                                                          bool hasChild);
std::unique_ptr<ProtocolExtension::TMAP> createPackageNodeMap(std::uint8_t languageType,
                                                              std::string name);
std::unique_ptr<ProtocolExtension::TMAP> createClassNodeMap(std::uint8_t languageType,
                                                            std::string name);
std::unique_ptr<ProtocolExtension::TMAP> createMethodNodeMap(std::uint8_t languageType,
                                                             std::string name);

// The file name within `dumpDir` that a slave's "dump_file_path" names: the
// path must be the directory joined with a plain name (not empty, not "."
// or "..", no "/", no NUL, no line break). Anything else fails.
common::StatusOr<std::string> ServiceDumpFileName(std::string_view path, std::string_view dumpDir);

// Opens `name` in `dumpDir` for appending, creating it with mode 0666
// (before the file-creation mask). A link is not followed, and anything but
// a regular file is refused (opening a FIFO would wait for a reader).
common::StatusOr<platform::UniqueFd> OpenServiceDumpFile(const std::string& dumpDir,
                                                         const std::string& name);

// Milliseconds since the epoch as local time, %Y-%m-%d/%H:%M:%S with a
// four-digit year; empty when the instant cannot be shown.
std::string FormatDumpTime(std::int64_t millis);

}  // namespace agent
