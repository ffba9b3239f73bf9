#pragma once

// A stand-in master (IMasterAgent) that records what the link and the
// handlers ask of it: the handed-over link, the commands sent to slaves, the
// text resets, the prevent-callstack flag.
//
// The fan-out follows the master's: `slaveWritable` lists the slaves in list
// order, each taking a written message or failing the write; a command
// reaches every writable one (only the first, for an onlyFirst command) and
// reports whether an onlyFirst command found one. When built with a link, a
// command's must-get-response entry is queued there with the number reached,
// as the master queues it on its own link.
//
// The readers and SetProxy are thread-safe; the knobs (slaveWritable,
// slaveListVersion, info) are set before the code under test runs.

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

class FakeMaster : public common::IMasterAgent {
 public:
  struct Command {
    bool onlyFirst = false;
    std::string name;
    std::string param;
    std::optional<common::RequestInfo> mustResponse;
  };

  FakeMaster() = default;
  explicit FakeMaster(common::IEkvarCommunicator* queueOn) : queueOn_(queueOn) {}

  void EnumSlaveInfo(const common::SlaveInfoCallback&) override {}
  common::AgentInfo& GetAgentInfo() override { return info; }
  bool GetPreventCallstack() override { return preventCallstack_.load(); }
  std::int64_t GetSlaveListVersion() override { return slaveListVersion.load(); }
  float ProcessActiveService(common::ActiveServices&) override { return 0; }
  void ResetText() override { resetTextCount.fetch_add(1); }
  bool SendCommandToSlave(bool onlyFirst, std::string_view commandName, std::string_view paramJson,
                          const std::optional<common::RequestInfo>& mustResponsePacket) override {
    std::int32_t reached = 0;
    {
      std::scoped_lock lock(mutex_);
      commands_.push_back(
          Command{onlyFirst, std::string(commandName), std::string(paramJson), mustResponsePacket});
      for (bool writable : slaveWritable) {
        if (!writable) continue;
        ++reached;
        if (onlyFirst) break;
      }
    }
    if (mustResponsePacket && queueOn_ != nullptr) {
      queueOn_->QueueMustGetResponse(*mustResponsePacket, reached);
    }
    return onlyFirst && reached > 0;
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

  std::vector<bool> slaveWritable;
  std::atomic<std::int64_t> slaveListVersion{0};
  std::atomic<int> resetTextCount{0};
  common::AgentInfo info;

 private:
  common::IEkvarCommunicator* queueOn_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::shared_ptr<common::IEkvarCommunicator> proxy_;
  int proxyCount_ = 0;
  std::atomic<bool> preventCallstack_{false};
};

}  // namespace fakes
