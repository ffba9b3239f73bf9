#include "agent/master.h"

#include <fmt/format.h>

#include <algorithm>

#include "AppConfig/app_config.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/utils/sql_parse.h"

namespace agent {
namespace {

std::shared_ptr<utils::TextCache> TextCacheSizedBy(const AppConfig::Config& config) {
  return utils::NewTextCache(config.MaxNumberOfMethod, config.MaxNumberOfSql,
                             config.MaxNumberOfText, config.MaxNumberOfStack);
}

}  // namespace

Master::Master(std::string domainSocketFilePath, const AppConfig::Config& config,
               ExitChannel& exitChannel)
    : domainSocketFilePath_(std::move(domainSocketFilePath)),
      exitChannel_(exitChannel),
      textCache_(TextCacheSizedBy(config)),
      connectedReply_(ConnectedReply::From(config)),
      listener_(*this) {}

std::shared_ptr<Master> NewMaster(std::string domainSocketFilePath, const AppConfig::Config& config,
                                  ExitChannel& exitChannel) {
  return std::make_shared<Master>(std::move(domainSocketFilePath), config, exitChannel);
}

void Master::addSlave(std::shared_ptr<Slave> slave) {
  std::scoped_lock lock(slaveLock);
  slaveList_.push_back(std::move(slave));
  ++slaveListVersion_;
}

void Master::RemoveSlave(const Slave& slave) {
  std::shared_ptr<Slave> removed;  // released after slaveLock
  std::scoped_lock lock(slaveLock);
  ++slaveListVersion_;
  auto found = std::find_if(slaveList_.begin(), slaveList_.end(),
                            [&](const std::shared_ptr<Slave>& s) { return s.get() == &slave; });
  if (found != slaveList_.end()) {
    removed = std::move(*found);
    slaveList_.erase(found);
  }
  // Fails at once when the watcher has stopped: then nobody needs the count.
  (void)exitChannel_.Send(static_cast<std::int32_t>(slaveList_.size()));
}

int Master::CountOfSlave() {
  std::scoped_lock lock(slaveLock);
  return static_cast<int>(slaveList_.size());
}

void Master::enumSlave(const std::function<bool(Slave&)>& callback) {
  std::scoped_lock lock(slaveLock);
  for (const auto& slave : slaveList_) {
    if (!callback(*slave)) break;
  }
}

void Master::EnumSlaveInfo(const common::SlaveInfoCallback& callback) {
  enumSlave([&](Slave& slave) {
    return callback(slave.pid.load(), slave.gcTime.load(), slave.gcCount.load(),
                    slave.gcUncollectable.load(), slave.dbConnections());
  });
}

float Master::ProcessActiveService(common::ActiveServices& serviceList) {
  std::shared_lock lock(activeServicesLock);
  enumSlave([&](Slave& slave) {
    for (const auto& service : slave.activeServices) serviceList.Append(service);
    return true;
  });
  return activeServiceCounter_.GetCountPer3Sec();
}

bool Master::SendCommandToSlave(bool onlyFirst, std::string_view commandName,
                                std::string_view paramJson,
                                const std::optional<common::RequestInfo>& mustResponsePacket) {
  std::shared_ptr<common::IEkvarCommunicator> link =
      mustResponsePacket ? proxy_.load() : std::shared_ptr<common::IEkvarCommunicator>();
  std::int32_t listed = 0;
  std::int32_t count = 0;
  bool taken = false;
  {
    std::scoped_lock lock(slaveLock);
    // The entry waits before the first slave is written to: a slave may
    // answer while the walk still writes to the others, and its answer must
    // find the entry. It waits for every listed slave; those not written to
    // are counted off after the walk.
    listed = static_cast<std::int32_t>(slaveList_.size());
    if (link) link->QueueMustGetResponse(*mustResponsePacket, listed);
    for (const auto& slave : slaveList_) {
      if (!slave->RequestSlaveAgent(commandName, paramJson).ok()) continue;
      ++count;
      if (onlyFirst) {
        taken = true;
        break;
      }
    }
  }
  // With no slave written to, nobody can answer: the entry is left as it
  // was queued, to be answered at its first deadline. It is never queued
  // again: a walk that waited on a stuck slave may end after that deadline
  // has already answered and removed it, and a new entry would answer twice.
  if (link && count > 0 && count < listed) {
    // The last of these may be the count-down that answers the server,
    // when every slave written to has already answered empty.
    for (std::int32_t missing = listed - count; missing > 0; --missing) {
      link->DecrementMustGetResponse(mustResponsePacket->RequestKey);
    }
  }
  return onlyFirst && taken;
}

void Master::ResetText() {
  SendCommandToSlave(false, "reset_text", "", std::nullopt);
  ResetTextCache();
}

void Master::ResetTextCache() {
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "ResetTextCache");
  auto [method, sql, text, stack] = AppConfig::GetTextCacheMaxLength();
  textCache_.store(utils::NewTextCache(method, sql, text, stack));
  textGeneration_.fetch_add(1, std::memory_order_release);
  utils::ForgetSqlFronts();
}

// Takes a view: most texts are already cached, and the profile builder hands
// over views into the slave's message, so a copy is made only to send.
std::int32_t Master::RecordText(common::TextRecordType recordType, std::string_view text,
                                std::int32_t textHash) {
  return textRecorder()(recordType, text, textHash);
}

void Master::TextRecorder::Refresh(std::uint64_t generation) {
  generation_ = generation;
  cache_ = master_.textCache_.load();
  seen_.clear();
}

std::int32_t Master::TextRecorder::operator()(common::TextRecordType recordType,
                                              std::string_view text, std::int32_t textHash) {
  if (text.empty()) return 0;
  // What the recorder saw before a reset says nothing after it: the server
  // has dropped those texts, and a text sent into the old cache is not in
  // the new one.
  if (std::uint64_t now = master_.textGeneration_.load(std::memory_order_acquire);
      now != generation_) {
    Refresh(now);
  }
  std::int32_t hash = textHash != 0 ? textHash : common::GetHashCode(text);
  const std::pair key{recordType, hash};
  if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) return hash;
  auto remember = [&] {
    if (seen_.size() < kSeenKept) seen_.push_back(key);
  };
  if (cache_->Contains(recordType, hash)) {
    remember();
    return hash;
  }
  if (link_ && link_->SendText(recordType, hash, std::string(text))) {
    cache_->Add(recordType, hash);
    remember();
  }
  return hash;
}

std::int32_t Master::GetDynamicProfileCount() {
  std::int32_t most = 0;
  enumSlave([&](Slave& slave) {
    most = std::max(most, slave.DynamicProfileCount.load());
    return true;
  });
  return most;
}

std::string Master::GetSlaveList() {
  std::string text = fmt::format("[{}] ", CountOfSlave());
  enumSlave([&](Slave& slave) {
    std::int64_t requests = slave.requestProcessed.load();
    if (requests != 0) {
      fmt::format_to(std::back_inserter(text), "({}:{}), ", slave.pid.load(), requests);
    } else {
      fmt::format_to(std::back_inserter(text), "({}), ", slave.pid.load());
    }
    return true;
  });
  return text;
}

void Master::SetProxy(std::shared_ptr<common::IEkvarCommunicator> communicator) {
  proxy_.store(std::move(communicator));
}

common::Status Master::startUnixSocket(const ListenGuard& guard) {
  auto listen = [this] { return listener_.Listen(); };
  if (auto listening = guard ? guard(listen) : listen(); !listening.ok()) return listening;
  listener_.AcceptLoop();
  return common::Status::Ok();
}

}  // namespace agent
