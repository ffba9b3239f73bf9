#pragma once

// A data-server link that sends nothing and records every call, for the
// tests of the packages that talk to the link only through
// common::IEkvarCommunicator (agent, recorder, handler). It can be told to
// fail: SendText can report a text it could not queue, and any operation can
// be made to throw, to stand for a link that breaks under its caller.
//
// Thread-safe: the code under test may call it from any thread while the test
// reads what was recorded. Readers return copies taken under the lock. Raw
// and realtime records are kept as the bytes they gave at the time of the
// call (ToBytes), since the link owns them and the test cannot look later.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/interfaces.h"

namespace fakes {

class FakeLink final : public common::IEkvarCommunicator {
 public:
  struct Text {
    common::TextRecordType type;
    std::int32_t hash;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct SlaveResponse {
    std::uint32_t requestId;
    common::CommandResultType status;
    std::shared_ptr<const common::TYPE> param;  // may be null
    bool traceLog;
  };
  struct Warning {
    std::int32_t type;
    std::int64_t txid;
    std::int32_t oid;
    bool operator==(const Warning&) const = default;
  };
  // One call on the must-get-response table, in the order made.
  struct MustGetResponseCall {
    enum Kind { kQueue, kDecrement, kRemove } kind;
    std::uint32_t requestId;
    common::RequestInfo request;     // kQueue only
    std::int32_t responseCount = 0;  // kQueue only
  };

  FakeLink() = default;
  explicit FakeLink(common::IMasterAgent* master) : master_(master) {}

  // What GetMaster returns; null until set. The master must outlive its use.
  void SetMaster(common::IMasterAgent* master) {
    std::scoped_lock lock(mu_);
    master_ = master;
  }
  // While set, SendText returns false and records nothing (a text that the
  // link could not queue); the attempts are still counted.
  void FailSendText(bool fail) {
    std::scoped_lock lock(mu_);
    failSendText_ = fail;
  }
  // Makes every later call of `operation` ("SendWarning", "SendText"...)
  // throw once it has been recorded.
  void ThrowOn(std::string operation) {
    std::scoped_lock lock(mu_);
    throwOn_ = std::move(operation);
  }
  // While set, the must-get-response calls also act as the link's queue
  // does: an entry waits with its count, a count-down that leaves less than
  // one answers the request empty (a SendSlaveResponse with result 2), a
  // removal ends the wait. Calls on a key that is not waiting do nothing.
  void ModelMustGetResponse(bool model) {
    std::scoped_lock lock(mu_);
    modelQueue_ = model;
  }
  // What the link does past the deadlines: every waiting entry is answered
  // empty and leaves the queue.
  void ExpireMustGetResponse() {
    std::scoped_lock lock(mu_);
    for (const auto& [key, count] : waiting_) AnswerEmpty(key);
    waiting_.clear();
  }
  // The profile encoding fails for every later SendTransaction: it then
  // sends nothing and returns this failure.
  void FailTransaction(std::string failure) {
    std::scoped_lock lock(mu_);
    failTransaction_ = std::move(failure);
  }

  // --- common::IEkvarCommunicator ---
  void DecrementMustGetResponse(std::uint32_t requestId) override {
    Record("DecrementMustGetResponse", [&] {
      mustGetResponse_.push_back({MustGetResponseCall::kDecrement, requestId, {}, 0});
      auto entry = waiting_.find(requestId);
      if (!modelQueue_ || entry == waiting_.end()) return;
      if (--entry->second < 1) {
        waiting_.erase(entry);
        AnswerEmpty(requestId);
      }
    });
  }
  common::IMasterAgent* GetMaster() override {
    std::scoped_lock lock(mu_);
    return master_;
  }
  void QueueMustGetResponse(const common::RequestInfo& mustResponsePacket,
                            std::int32_t responseCount) override {
    Record("QueueMustGetResponse", [&] {
      mustGetResponse_.push_back({MustGetResponseCall::kQueue, mustResponsePacket.RequestKey,
                                  mustResponsePacket, responseCount});
      if (modelQueue_) waiting_.insert_or_assign(mustResponsePacket.RequestKey, responseCount);
    });
  }
  // Without the model every removal finds its request waiting.
  bool RemoveMustGetResponse(std::uint32_t requestId) override {
    bool waited = true;
    Record("RemoveMustGetResponse", [&] {
      mustGetResponse_.push_back({MustGetResponseCall::kRemove, requestId, {}, 0});
      waited = waiting_.erase(requestId) > 0 || !modelQueue_;
    });
    return waited;
  }
  void SendProfile(common::ProfileData data) override {
    Record("SendProfile", [&] { profiles_.push_back(std::move(data)); });
  }
  void SendRawRecord(std::unique_ptr<common::IRawRecord> record) override {
    common::ByteBuffer bytes = record ? record->ToBytes() : common::ByteBuffer{};
    Record("SendRawRecord", [&] { rawRecords_.push_back(std::move(bytes)); });
  }
  void SendRealtimeRecord(std::unique_ptr<common::IRealtimeObjectRecord> record) override {
    common::ByteBuffer bytes = record ? record->ToBytes() : common::ByteBuffer{};
    Record("SendRealtimeRecord", [&] { realtimeRecords_.push_back(std::move(bytes)); });
  }
  void SendSlaveResponse(std::uint32_t requestId, common::CommandResultType status,
                         std::shared_ptr<const common::TYPE> param, bool traceLog) override {
    Record("SendSlaveResponse", [&] {
      slaveResponses_.push_back({requestId, status, std::move(param), traceLog});
    });
  }
  bool SendText(common::TextRecordType recordType, std::int32_t hash,
                const std::string& text) override {
    bool sent = false;
    Record("SendText", [&] {
      ++sendTextCalls_;
      if (failSendText_) return;
      texts_.push_back({recordType, hash, text});
      sent = true;
    });
    return sent;
  }
  void SendWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid) override {
    Record("SendWarning", [&] { warnings_.push_back({warningType, txid, oid}); });
  }
  void SendZorivPoint(const common::ZorivPointData& data) override {
    Record("SendZorivPoint", [&] { zorivPoints_.push_back(data); });
  }
  // As the interface's own: the profile, then the point; or, told to fail,
  // nothing at all and the failure.
  common::Status SendTransaction(common::ProfileData profile,
                                 const std::optional<common::ZorivPointData>& point) override {
    {
      std::scoped_lock lock(mu_);
      if (!failTransaction_.empty()) return common::Status::Error(failTransaction_);
    }
    SendProfile(std::move(profile));
    if (point) SendZorivPoint(*point);
    return common::Status::Ok();
  }

  // --- what was recorded ---
  // Forgets everything recorded so far; the knobs stay.
  void Clear() {
    std::scoped_lock lock(mu_);
    calls_.clear();
    sendTextCalls_ = 0;
    texts_.clear();
    profiles_.clear();
    zorivPoints_.clear();
    rawRecords_.clear();
    realtimeRecords_.clear();
    slaveResponses_.clear();
    warnings_.clear();
    mustGetResponse_.clear();
    waiting_.clear();
  }
  // The calls in order, by operation name ("SendText", "SendProfile"...);
  // GetMaster is not counted.
  std::vector<std::string> Calls() const { return Copy(calls_); }
  std::size_t CallCount() const {
    std::scoped_lock lock(mu_);
    return calls_.size();
  }
  std::vector<Text> Texts() const { return Copy(texts_); }
  // Every SendText call, the failed ones too.
  std::size_t SendTextCalls() const {
    std::scoped_lock lock(mu_);
    return sendTextCalls_;
  }
  std::vector<common::ProfileData> Profiles() const { return Copy(profiles_); }
  std::vector<common::ZorivPointData> ZorivPoints() const { return Copy(zorivPoints_); }
  std::vector<common::ByteBuffer> RawRecords() const { return Copy(rawRecords_); }
  std::vector<common::ByteBuffer> RealtimeRecords() const { return Copy(realtimeRecords_); }
  std::vector<SlaveResponse> SlaveResponses() const { return Copy(slaveResponses_); }
  std::vector<Warning> Warnings() const { return Copy(warnings_); }
  std::vector<MustGetResponseCall> MustGetResponseCalls() const { return Copy(mustGetResponse_); }
  // The request ids of the count-downs, and of the removals, in order.
  std::vector<std::uint32_t> Decremented() const {
    return RequestIds(MustGetResponseCall::kDecrement);
  }
  std::vector<std::uint32_t> Removed() const { return RequestIds(MustGetResponseCall::kRemove); }

 private:
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) const {
    std::scoped_lock lock(mu_);
    return v;
  }

  std::vector<std::uint32_t> RequestIds(MustGetResponseCall::Kind kind) const {
    std::scoped_lock lock(mu_);
    std::vector<std::uint32_t> ids;
    for (const MustGetResponseCall& call : mustGetResponse_) {
      if (call.kind == kind) ids.push_back(call.requestId);
    }
    return ids;
  }

  // Under mu_.
  void AnswerEmpty(std::uint32_t requestId) {
    calls_.push_back("SendSlaveResponse");
    slaveResponses_.push_back({requestId, common::CommandResultSuccessWithNoInfo, nullptr, false});
  }

  template <typename F>
  void Record(const char* operation, F&& keep) {
    std::scoped_lock lock(mu_);
    calls_.push_back(operation);
    keep();
    if (throwOn_ == operation) throw std::runtime_error(std::string(operation) + " failed");
  }

  mutable std::mutex mu_;
  common::IMasterAgent* master_ = nullptr;
  bool failSendText_ = false;
  std::string throwOn_;
  bool modelQueue_ = false;
  std::string failTransaction_;
  std::map<std::uint32_t, std::int32_t> waiting_;  // modelled queue: key -> count
  std::vector<std::string> calls_;
  std::size_t sendTextCalls_ = 0;
  std::vector<Text> texts_;
  std::vector<common::ProfileData> profiles_;
  std::vector<common::ZorivPointData> zorivPoints_;
  std::vector<common::ByteBuffer> rawRecords_;
  std::vector<common::ByteBuffer> realtimeRecords_;
  std::vector<SlaveResponse> slaveResponses_;
  std::vector<Warning> warnings_;
  std::vector<MustGetResponseCall> mustGetResponse_;
};

}  // namespace fakes
