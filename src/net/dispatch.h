#pragma once

// The dispatch of data-server commands: which handler serves each (command,
// sub-command) pair and what the dispatcher answers for it.
//
// Runs on the server reader thread of one connection, one request at a time.

#include <optional>
#include <span>

#include "ProtocolExtension/input_packet_data.h"
#include "common/interfaces.h"
#include "handler/handler.h"

namespace net {

// Every pair the master answers, in the protocol's table order.
std::span<const handler::CommandRoute> DispatchTable();

// Runs the handler of the request `p` and returns the reply to send now: a
// response under the request's RequestKey (result 1 with the handler's bytes,
// result 2 without). None when the answer is left to a slave or to the
// must-get-response queue. A pair without a handler is logged as
// "NOT IMPL Command: <command>:<sub-command>" and answered empty.
std::optional<ProtocolExtension::InputPacketData> ProcessAgentHandler(
    const ProtocolExtension::InputPacketData& p, common::IMasterAgent& master);

}  // namespace net
