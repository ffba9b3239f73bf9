#pragma once

// File status listing (command 160/10): every file under the application
// directory, from a start offset, with a key made of its base name's hash and
// its modification time.
//
// The walk follows no symbolic link and is bounded in entries, depth and
// time (safe_files.h), so that a huge or looping tree cannot hold the server
// reader thread. Runs on that thread; holds no state between requests.

#include <cstdint>
#include <string>
#include <string_view>

#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "common/interfaces.h"
#include "handler/handler.h"
#include "handler/safe_files.h"

namespace handler {

Answer AgentNowStatFiles(common::ByteBuffer& result,
                         const ProtocolExtension::InputPacketData& request,
                         common::IMasterAgent& master);

// The listing of `appDir` (AppConfig::GetCurrentDirectory() for the handler).
void WriteFileStatus(common::ByteBuffer& result, const ProtocolExtension::InputPacketData& request,
                     const std::string& appDir, const WalkLimits& limits = {});

// 32-bit FNV-1a.
std::uint32_t Fnv1a32(std::string_view text);

// The hash of `baseName` in the low 32 bits, the low 32 bits of the
// millisecond time in the high ones.
std::int64_t FileKey(std::string_view baseName, std::int64_t modTimeMillis);

}  // namespace handler
