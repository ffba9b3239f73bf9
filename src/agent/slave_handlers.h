#pragma once

// The table of the messages a slave sends: one handler per message name.
// A handler runs on the slave's connection thread, reads the message's
// parameter through the slave (exactly once: readParam, readParamValue or
// dropParam) and does the message's work through the master and the link.

#include <string_view>

#include "common/interfaces.h"
#include "common/status.h"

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

using SlaveHandler = void (*)(SlaveContext& context);

// The handler of a message name (exact match), or a failure for a name no
// handler takes.
common::StatusOr<SlaveHandler> FindSlaveHandler(std::string_view name);

}  // namespace agent
