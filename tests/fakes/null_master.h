#pragma once

// A master (IMasterAgent) with no slaves that answers every question with
// nothing: for code that needs a master to exist but never looks at what it
// is asked, such as a benchmark or a fuzz target. Nothing is recorded, so a
// long run holds no growing state. A test that wants a few answers derives
// from it and overrides those.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/interfaces.h"

namespace fakes {

class NullMaster : public common::IMasterAgent {
 public:
  void EnumSlaveInfo(const common::SlaveInfoCallback&) override {}
  common::AgentInfo& GetAgentInfo() override { return info; }
  bool GetPreventCallstack() override { return false; }
  std::int64_t GetSlaveListVersion() override { return 0; }
  float ProcessActiveService(common::ActiveServices&) override { return 0; }
  void ResetText() override {}
  bool SendCommandToSlave(bool, std::string_view, std::string_view,
                          const std::optional<common::RequestInfo>&) override {
    return false;
  }
  void SetPreventCallstack(bool) override {}
  void SetProxy(std::shared_ptr<common::IEkvarCommunicator>) override {}

  common::AgentInfo info;
};

}  // namespace fakes
