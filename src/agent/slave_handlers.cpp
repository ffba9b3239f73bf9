#include "agent/slave_handlers.h"

#include <unordered_map>

#include "agent/slave.h"

namespace agent {
namespace {

// Messages whose handling is not built yet: read whole and dropped, so the
// stream stays in step.
void DropMessage(SlaveContext& context) { (void)context.slave.dropParam(); }

const std::unordered_map<std::string_view, SlaveHandler>& SlaveHandlers() {
  static const std::unordered_map<std::string_view, SlaveHandler> handlers = {
      {"slave_info", DropMessage},
      {"startup_info", DropMessage},
      {"start_service", DropMessage},
      {"end_service", DropMessage},
      {"mid_profile", DropMessage},
      {"record_text", DropMessage},
      {"record_warning", DropMessage},
      {"record_metric", DropMessage},
      {"active_service_list", DropMessage},
      {"active_detail", DropMessage},
      {"agentcheck_env", DropMessage},
      {"agentcheck_jar", DropMessage},
      {"agent_control_service_dump", DropMessage},
      {"agent_info_search_child_loaded_class_nodes", DropMessage},
  };
  return handlers;
}

}  // namespace

common::StatusOr<SlaveHandler> FindSlaveHandler(std::string_view name) {
  const auto& handlers = SlaveHandlers();
  auto found = handlers.find(name);
  if (found == handlers.end()) return common::Status::Errorf("no handler for \"{}\"", name);
  return found->second;
}

}  // namespace agent
