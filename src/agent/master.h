#pragma once

// The relay hub: the list of connected slaves, the fan-out of commands to
// them, the text cache that lets each text reach the data server once, the
// transaction arrival counter and the shared agent information. One instance
// lives for the whole process.
//
// Locks, in the order they nest: activeServicesLock and
// AgentInfo::ServiceDumpLock before slaveLock, slaveLock before a slave's
// sendLock and before the link's respQueueLock (a forward that must be
// answered queues its entry under slaveLock, before the first slave is
// written to). slaveLock is held for the whole of every walk over the slaves,
// callbacks included, and while the remaining count goes to the exit watcher.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AppConfig/config.h"
#include "agent/connected_reply.h"
#include "agent/exit_channel.h"
#include "agent/listener.h"
#include "agent/param_budget.h"
#include "agent/parse_slots.h"
#include "agent/slave.h"
#include "base/status.h"
#include "common/active_service_counter.h"
#include "common/adaptive_mutex.h"
#include "common/interfaces.h"
#include "common/utils/text_cache.h"

namespace agent {

// A shared object that one thread replaces whole while others read it: a
// reader gets either the old or the new one, complete, and keeps it alive for
// as long as it holds the copy.
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
  std::shared_ptr<T> load() const {
    std::scoped_lock lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::scoped_lock lock(mutex_);
      value_.swap(value);
    }
    // `value` now holds the old object; it is released outside the lock.
  }

 private:
  mutable common::AdaptiveMutex mutex_;  // every slave thread loads for every message
  std::shared_ptr<T> value_;
};

class Master : public common::IMasterAgent, public std::enable_shared_from_this<Master> {
 public:
  // Use NewMaster: slaves keep the master alive through a shared reference.
  Master(std::string domainSocketFilePath, const AppConfig::Config& config,
         ExitChannel& exitChannel);

  // IMasterAgent, in slot order.
  void EnumSlaveInfo(const common::SlaveInfoCallback& callback) override;
  common::AgentInfo& GetAgentInfo() override { return agentInfo_; }
  bool GetPreventCallstack() override { return preventCallstack_.load(); }
  std::int64_t GetSlaveListVersion() override { return slaveListVersion_.load(); }
  float ProcessActiveService(common::ActiveServices& serviceList) override;
  void ResetText() override;
  bool SendCommandToSlave(bool onlyFirst, std::string_view commandName, std::string_view paramJson,
                          const std::optional<common::RequestInfo>& mustResponsePacket) override;
  void SetPreventCallstack(bool value) override { preventCallstack_.store(value); }
  void SetProxy(std::shared_ptr<common::IEkvarCommunicator> communicator) override;

  // Listens on the socket path and accepts slaves, each on a thread of its
  // own, until the listener stops. Fails when the socket cannot be opened.
  // `guard`, when given, runs the step that makes the socket file (the exit
  // watcher's WhileWatching, so that a process ending meanwhile leaves no
  // file behind); its failure is returned.
  using ListenGuard = std::function<common::Status(const std::function<common::Status()>&)>;
  common::Status startUnixSocket(const ListenGuard& guard = {});
  // The listener, for callers that must know when the socket is listening
  // before the loop runs, or that stop it.
  Listener& listener() { return listener_; }

  // The budget for parameter bytes buffered across all slaves.
  ParamBudget& paramBudget() { return paramBudget_; }
  ParseSlots& parseSlots() { return parseSlots_; }

  // The values of every "connected" reply.
  const ConnectedReply& connectedReply() const { return connectedReply_; }

  void addSlave(std::shared_ptr<Slave> slave);
  // Takes the slave out of the list (by identity) and sends the number of
  // slaves left to the exit watcher, waiting until the watcher takes it.
  void RemoveSlave(const Slave& slave);
  int CountOfSlave();
  // Calls `callback` with each slave in list order, slaveLock held, until it
  // returns false. The callback must not take slaveLock again.
  void enumSlave(const std::function<bool(Slave&)>& callback);

  // Replaces the text cache with a new one sized from the merged
  // configuration.
  void ResetTextCache();
  // Sends a text to the data server unless its kind and hash are cached;
  // returns its hash (computed when `textHash` is 0), 0 for an empty text.
  std::int32_t RecordText(common::TextRecordType recordType, std::string_view text,
                          std::int32_t textHash);

  // RecordText for the texts of one message, on one thread: the link is the
  // one of the moment it is made, and the text cache is taken once rather
  // than once per text, so a text met twice in the message is looked up once.
  // A text reset made meanwhile, on any thread, is seen by the next text
  // recorded: the recorder then takes the new cache and forgets what it saw.
  class TextRecorder {
   public:
    std::int32_t operator()(common::TextRecordType recordType, std::string_view text,
                            std::int32_t textHash);

   private:
    friend class Master;
    TextRecorder(const Master& master, std::shared_ptr<common::IEkvarCommunicator> link)
        : master_(master), link_(std::move(link)) {
      Refresh(master_.textGeneration_.load(std::memory_order_acquire));
    }
    void Refresh(std::uint64_t generation);

    const Master& master_;
    std::shared_ptr<common::IEkvarCommunicator> link_;
    std::uint64_t generation_ = 0;  // the text generation cache_ belongs to
    std::shared_ptr<utils::TextCache> cache_;
    // Kinds and hashes this recorder already saw cached or sent; the first
    // kSeenKept only, so that a message of many distinct texts stays linear.
    static constexpr std::size_t kSeenKept = 64;
    std::vector<std::pair<common::TextRecordType, std::int32_t>> seen_;
  };
  // The recorder must not outlive the master.
  TextRecorder textRecorder() const { return TextRecorder(*this, proxy_.load()); }
  std::int32_t GetDynamicProfileCount();
  std::string GetSlaveList();

  // The current data-server link; null until the link thread hands one over.
  std::shared_ptr<common::IEkvarCommunicator> proxy() const { return proxy_.load(); }
  bool HasProxy() const { return proxy_.load() != nullptr; }

  // The arrival counter: "start_service" increments it under
  // activeServicesLock.
  common::ActiveServiceCounter& activeServiceCounter() { return activeServiceCounter_; }

  // How long a write to a slave may wait; for slaves accepted afterwards.
  void SetSlaveSendTimeout(std::chrono::milliseconds timeout) { sendTimeout_.store(timeout); }
  std::chrono::milliseconds slaveSendTimeout() const { return sendTimeout_.load(); }

  // Test seam: `hook` runs on a slave's connection thread at the start of
  // its greeting ("handshake") and of every parameter read ("readParam") and
  // may throw. Set it before slaves connect.
  void SetSlaveFaultHookForTest(std::function<void(std::string_view where)> hook) {
    slaveFaultHook_ = std::move(hook);
  }
  void InjectSlaveFault(std::string_view where) {
    if (slaveFaultHook_) slaveFaultHook_(where);
  }

  const std::string& domainSocketFilePath() const { return domainSocketFilePath_; }

  // Guards each slave's activeServices and the counting of started
  // transactions. Taken before slaveLock.
  std::shared_mutex activeServicesLock;

 private:
  std::mutex slaveLock;
  std::vector<std::shared_ptr<Slave>> slaveList_;  // under slaveLock

  std::string domainSocketFilePath_;
  ExitChannel& exitChannel_;
  Published<common::IEkvarCommunicator> proxy_;
  Published<utils::TextCache> textCache_;
  // Counts the text resets; moved after each new cache is published, so a
  // recorder that sees the count change finds the new cache.
  std::atomic<std::uint64_t> textGeneration_{0};
  common::ActiveServiceCounter activeServiceCounter_;
  std::atomic<std::int64_t> slaveListVersion_{0};
  std::atomic<bool> preventCallstack_{false};
  common::AgentInfo agentInfo_;

  const ConnectedReply connectedReply_;
  ParamBudget paramBudget_;
  ParseSlots parseSlots_{kParseSlots, kParseSlotKeepBytes, kMaxParamLength};
  Listener listener_;
  std::atomic<std::chrono::milliseconds> sendTimeout_{kSlaveSendTimeout};
  std::function<void(std::string_view)> slaveFaultHook_;  // set before slaves connect
};

std::shared_ptr<Master> NewMaster(std::string domainSocketFilePath, const AppConfig::Config& config,
                                  ExitChannel& exitChannel);

}  // namespace agent
