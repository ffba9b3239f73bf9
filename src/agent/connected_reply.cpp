/*
 * Builds the master's connected reply from the loaded configuration and turns it into compact JSON
 * whose keys keep a fixed order.
 */
#include "agent/connected_reply.h"

#include <nlohmann/json.hpp>

namespace agent {

ConnectedReply ConnectedReply::From(const AppConfig::Config& config) {
  // The port is written in decimal after a colon: host "db" with port 7000 gives "db:7000".
  return ConnectedReply{config.ServerAddress + ":" + std::to_string(config.ServerPort),
                        config.DomainId, config.InstanceId};
}

std::string ConnectedReply::Json() const {
  // The key order is part of the reply's bytes.
  nlohmann::ordered_json reply = {
      {"server_address", serverAddress}, {"domain_id", domainId}, {"inst_id", instId}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent
