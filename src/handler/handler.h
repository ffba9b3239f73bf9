#pragma once

// The shape of a data-server command handler and of the table that routes a
// request to it. The handlers themselves and the dispatcher that runs them
// come later; what they agree on is fixed here.
//
// A handler runs on the server reader thread of one connection, one request
// at a time. It reaches the master only through common::IMasterAgent, answers
// by writing typed values into `result`, and says whether the dispatcher
// answers now or leaves the answer to a slave (or to the must-get-response
// queue). Exceptions it lets out end the reader thread through its guard.

#include <span>

#include "AppConfig/command_names.h"
#include "ProtocolExtension/input_packet_data.h"
#include "base/bytes.h"
#include "common/interfaces.h"

namespace handler {

// What the dispatcher sends once the handler returned.
enum class Answer {
  // A response under the request's RequestKey now: result 1 with `result` as
  // body when the handler wrote into it, else result 2 and no body.
  Reply,
  // Nothing now; a slave or the must-get-response queue answers later.
  Later,
};

// `request` is the received request packet (its RequestKey pairs the answer,
// its body holds the command's parameter); `result` starts empty.
using CommandHandler = Answer (*)(common::ByteBuffer& result,
                                  const ProtocolExtension::InputPacketData& request,
                                  common::IMasterAgent& master);

// One row of the dispatch table: the pair and the handler that serves it.
struct CommandRoute {
  common::CommandKey cmdKey;
  common::SubCommandKey subKey;
  CommandHandler handler;
};

// The route of a pair in `routes`; null when the table has none (the
// dispatcher then logs the pair's display names and replies empty).
inline const CommandRoute* FindRoute(std::span<const CommandRoute> routes,
                                     common::CommandKey cmdKey, common::SubCommandKey subKey) {
  for (const CommandRoute& route : routes) {
    if (route.cmdKey == cmdKey && route.subKey == subKey) return &route;
  }
  return nullptr;
}

}  // namespace handler
