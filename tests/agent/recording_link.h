#pragma once

// A data-server link that keeps everything handed to it, in call order, for
// the handler tests: texts, profiles, points, warnings, answers (as their
// tagged bytes), and the must-get-response count-downs and removals. Any
// call can be made to throw, to stand for a link that fails under a handler.
// Safe to call from several connection threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ProtocolExtension/typed_value.h"
#include "common/interfaces.h"

namespace agent_test {

class RecordingLink : public common::IEkvarCommunicator {
 public:
  struct Text {
    common::TextRecordType type;
    std::int32_t hash;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Warning {
    std::int32_t type;
    std::int64_t txid;
    std::int32_t oid;
    bool operator==(const Warning&) const = default;
  };
  struct Response {
    std::uint32_t requestId;
    common::CommandResultType status;
    common::ByteBuffer body;  // the answer as a tagged value; empty for none
    bool traceLog;
  };

  // The calls in order, by operation name ("SendText", "SendProfile"...).
  std::vector<std::string> Calls() const { return Locked(calls_); }
  std::vector<Text> Texts() const { return Locked(texts_); }
  std::vector<common::ProfileData> Profiles() const { return Locked(profiles_); }
  std::vector<common::ZorivPointData> Points() const { return Locked(points_); }
  std::vector<Warning> Warnings() const { return Locked(warnings_); }
  std::vector<Response> Responses() const { return Locked(responses_); }
  std::vector<std::uint32_t> Decremented() const { return Locked(decremented_); }
  std::vector<std::uint32_t> Removed() const { return Locked(removed_); }
  std::size_t CallCount() const {
    std::scoped_lock lock(mutex_);
    return calls_.size();
  }

  // Makes every later call of `operation` throw after it has been recorded.
  void ThrowOn(std::string operation) {
    std::scoped_lock lock(mutex_);
    throwOn_ = std::move(operation);
  }
  // What SendText reports.
  void SetSendTextResult(bool result) {
    std::scoped_lock lock(mutex_);
    sendTextResult_ = result;
  }

  void DecrementMustGetResponse(std::uint32_t requestId) override {
    Record("DecrementMustGetResponse", [&] { decremented_.push_back(requestId); });
  }
  common::IMasterAgent* GetMaster() override { return nullptr; }
  void QueueMustGetResponse(const common::RequestInfo&, std::int32_t) override {
    Record("QueueMustGetResponse", [] {});
  }
  void RemoveMustGetResponse(std::uint32_t requestId) override {
    Record("RemoveMustGetResponse", [&] { removed_.push_back(requestId); });
  }
  void SendProfile(common::ProfileData data) override {
    Record("SendProfile", [&] { profiles_.push_back(std::move(data)); });
  }
  void SendRawRecord(std::unique_ptr<common::IRawRecord>) override {
    Record("SendRawRecord", [] {});
  }
  void SendRealtimeRecord(std::unique_ptr<common::IRealtimeObjectRecord>) override {
    Record("SendRealtimeRecord", [] {});
  }
  void SendSlaveResponse(std::uint32_t requestId, common::CommandResultType status,
                         std::shared_ptr<const common::TYPE> param, bool traceLog) override {
    Record("SendSlaveResponse", [&] {
      Response response{requestId, status, {}, traceLog};
      if (param) ProtocolExtension::WriteTagged(response.body, param.get());
      responses_.push_back(std::move(response));
    });
  }
  bool SendText(common::TextRecordType recordType, std::int32_t hash,
                const std::string& text) override {
    bool result = true;
    Record("SendText", [&] {
      texts_.push_back({recordType, hash, text});
      result = sendTextResult_;
    });
    return result;
  }
  void SendWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid) override {
    Record("SendWarning", [&] { warnings_.push_back({warningType, txid, oid}); });
  }
  void SendZorivPoint(const common::ZorivPointData& data) override {
    Record("SendZorivPoint", [&] { points_.push_back(data); });
  }

 private:
  template <typename T>
  T Locked(const T& value) const {
    std::scoped_lock lock(mutex_);
    return value;
  }

  template <typename F>
  void Record(const char* operation, F&& keep) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(operation);
    keep();
    if (throwOn_ == operation) throw std::runtime_error(std::string(operation) + " failed");
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Text> texts_;
  std::vector<common::ProfileData> profiles_;
  std::vector<common::ZorivPointData> points_;
  std::vector<Warning> warnings_;
  std::vector<Response> responses_;
  std::vector<std::uint32_t> decremented_;
  std::vector<std::uint32_t> removed_;
  std::string throwOn_;
  bool sendTextResult_ = true;
};

}  // namespace agent_test
