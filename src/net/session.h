#pragma once

// The session map that identifies this agent to the data server, and the
// checks on the values of a session answer.

#include <cstdint>
#include <optional>
#include <string>

#include "AppConfig/config.h"
#include "ProtocolExtension/stream_builders.h"
#include "base/status.h"
#include "common/interfaces.h"
#include "net/container_identity.h"

namespace net {

// The processor architecture and operating system names the session map
// carries, lower case.
std::string ArchName();
std::string OsName();

// Builds the session map (20 entries, 21 or 22 with the Kubernetes cluster
// and namespace) and records the container identity in currentSettings.
// Link thread.
ProtocolExtension::StreamTMAP CreateSession(
    const AppConfig::Config& config, const std::string& localAddress,
    const std::string& localConfigPath,
    const ContainerSources& sources = ContainerSources::Process());

// The instance id a session answer assigns: its number truncated toward
// zero, taken as 16 bits (40000 gives -25536). Not a finite number: a
// failure (the answer is broken).
common::StatusOr<std::int16_t> AssignedInstanceId(const common::TYPE& value);

// The keep-alive time-out a successful answer sets, in milliseconds: its
// number truncated to int32. Negative counts as 0 (not watched); beyond
// int32 it is clamped to the largest int32. Not a finite number: a failure.
common::StatusOr<std::int32_t> KeepAliveTimeoutValue(const common::TYPE& value);

}  // namespace net
