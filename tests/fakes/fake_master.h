#pragma once

// A stand-in master (IMasterAgent) that records what the link asks of it:
// the handed-over link, the commands sent to slaves, the text resets, the
// prevent-callstack flag. The slave-list version is set by the test.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/interfaces.h"

namespace fakes {

class FakeMaster final : public common::IMasterAgent {
 public:
  struct Command {
    bool onlyFirst = false;
    std::string name;
    std::string paramJson;
    std::optional<common::RequestInfo> mustResponsePacket;
  };

  void EnumSlaveInfo(const common::SlaveInfoCallback&) override {}
  common::AgentInfo& GetAgentInfo() override { return agentInfo_; }
  bool GetPreventCallstack() override { return preventCallstack_.load(); }
  std::int64_t GetSlaveListVersion() override { return slaveListVersion.load(); }
  float ProcessActiveService(common::ActiveServices&) override { return 0; }
  void ResetText() override { resetTextCount.fetch_add(1); }
  bool SendCommandToSlave(bool onlyFirst, std::string_view commandName, std::string_view paramJson,
                          const std::optional<common::RequestInfo>& mustResponsePacket) override {
    std::scoped_lock lock(mutex_);
    commands_.push_back(
        Command{onlyFirst, std::string(commandName), std::string(paramJson), mustResponsePacket});
    return false;
  }
  void SetPreventCallstack(bool value) override { preventCallstack_.store(value); }
  void SetProxy(std::shared_ptr<common::IEkvarCommunicator> communicator) override {
    std::scoped_lock lock(mutex_);
    proxy_ = std::move(communicator);
    ++proxyCount_;
  }

  std::vector<Command> Commands() {
    std::scoped_lock lock(mutex_);
    return commands_;
  }
  // How many commands named `name` were sent.
  int CountCommand(std::string_view name) {
    std::scoped_lock lock(mutex_);
    int n = 0;
    for (const Command& c : commands_) n += c.name == name ? 1 : 0;
    return n;
  }
  std::shared_ptr<common::IEkvarCommunicator> Proxy() {
    std::scoped_lock lock(mutex_);
    return proxy_;
  }
  int ProxyCount() {
    std::scoped_lock lock(mutex_);
    return proxyCount_;
  }

  std::atomic<std::int64_t> slaveListVersion{0};
  std::atomic<int> resetTextCount{0};

 private:
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::shared_ptr<common::IEkvarCommunicator> proxy_;
  int proxyCount_ = 0;
  std::atomic<bool> preventCallstack_{false};
  common::AgentInfo agentInfo_;
};

}  // namespace fakes
