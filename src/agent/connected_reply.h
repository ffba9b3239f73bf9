#pragma once

// What every "connected" reply tells a slave: where the data server is and
// which domain and instance this master reports as. Fixed at start-up from
// the configuration record the first load returned; the master holds it.

#include <cstdint>
#include <string>

#include "AppConfig/config.h"

namespace agent {

struct ConnectedReply {
  std::string serverAddress;  // host, ":" and the decimal port
  std::int16_t domainId = 0;
  std::int16_t instId = 0;

  static ConnectedReply From(const AppConfig::Config& config);

  // The reply's parameter: compact JSON, keys in protocol order. Text that
  // is not UTF-8 is written with replacement characters.
  std::string Json() const;
};

}  // namespace agent
