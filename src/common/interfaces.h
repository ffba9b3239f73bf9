#pragma once

// The abstract interfaces through which the packages meet. Operations are
// declared in the protocol's slot order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/status.h"
#include "common/enums.h"
#include "common/records.h"

namespace common {

// A tagged value of the data server's typed value format.
class TYPE {
 public:
  virtual ~TYPE() = default;
  virtual float NumberValue() const = 0;
  virtual bool ToBool(bool defaultValue) const = 0;
  virtual std::string ToString() const = 0;
  virtual ProtocolTYPE Type() const = 0;
  // Appends the value's payload (no type code byte).
  virtual void WriteStream(ByteBuffer& buffer) const = 0;
};

// The typed payload of one profile element.
class IPiTypedData {
 public:
  virtual ~IPiTypedData() = default;
  virtual DataTypeId Type() const = 0;
};

// An encoded raw record.
class IRawRecord {
 public:
  virtual ~IRawRecord() = default;
  virtual ByteBuffer ToBytes() = 0;
};

// The realtime statistics record.
class IRealtimeObjectRecord {
 public:
  virtual ~IRealtimeObjectRecord() = default;
  virtual void SetFloat32(RealTimeMetricKey key, float value) = 0;
  virtual void SetInt32(RealTimeMetricKey key, std::int32_t value) = 0;
  virtual void SetInt64(RealTimeMetricKey key, std::int64_t value) = 0;
  virtual ByteBuffer ToBytes() = 0;
};

// A decoded packet of the data server.
class IInputPacketData {
 public:
  virtual ~IInputPacketData() = default;
  // The body. The reference lives as long as the packet and shows what is
  // written to it later; a write may move the bytes, as a std::vector's,
  // which ends pointers and iterators into them.
  virtual const ByteBuffer& GetData() const = 0;
  // The body decoded as one tagged value (null when it holds none), or why it
  // does not decode.
  virtual StatusOr<std::unique_ptr<TYPE>> GetDataAsTYPE() const = 0;
  virtual bool GetTraceLog() const = 0;
  virtual void SetTraceLog(bool traceLog) = 0;
};

class IMasterAgent;

// The data-server link as the rest of the system sees it (NetworkManager).
// Every operation may be called from any thread and never blocks on the network.
class IEkvarCommunicator {
 public:
  virtual ~IEkvarCommunicator() = default;
  virtual void DecrementMustGetResponse(std::uint32_t requestId) = 0;
  virtual IMasterAgent* GetMaster() = 0;
  virtual void QueueMustGetResponse(const RequestInfo& mustResponsePacket,
                                    std::int32_t responseCount) = 0;
  // Ends the wait for a forwarded request's answers because one came with
  // data. True when the request was still waiting; false when it was
  // answered already (empty at its deadline, or by another slave's data):
  // the server then has its one answer and this one is not sent.
  virtual bool RemoveMustGetResponse(std::uint32_t requestId) = 0;
  virtual void SendProfile(ProfileData data) = 0;
  virtual void SendRawRecord(std::unique_ptr<IRawRecord> record) = 0;
  virtual void SendRealtimeRecord(std::unique_ptr<IRealtimeObjectRecord> record) = 0;
  // `param` may be null (an answer without a body).
  virtual void SendSlaveResponse(std::uint32_t requestId, CommandResultType status,
                                 std::shared_ptr<const TYPE> param, bool traceLog) = 0;
  virtual bool SendText(TextRecordType recordType, std::int32_t hash, const std::string& text) = 0;
  virtual void SendWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid) = 0;
  virtual void SendZorivPoint(const ZorivPointData& data) = 0;
  // A finished transaction: its profile, then its point when there is one,
  // as SendProfile and SendZorivPoint send them one after the other. The two
  // go together: a profile that cannot be encoded sends neither and is this
  // call's failure (the caller's message failed); a link that has no room
  // for both takes neither. A link may queue the two records in one step.
  virtual Status SendTransaction(ProfileData profile, const std::optional<ZorivPointData>& point) {
    SendProfile(std::move(profile));
    if (point) SendZorivPoint(*point);
    return Status::Ok();
  }
};

// Called with each slave's figures: pid, garbage-collector time, garbage-
// collector count, uncollectable objects, database connections. Returning
// false stops the walk.
using SlaveInfoCallback =
    std::function<bool(std::int32_t pid, std::int64_t gcTime, std::int64_t gcCount,
                       std::int32_t uncollectable, const DBConnection& dbConnection)>;

// The relay hub (Master) as the link, the collectors and the handlers see it.
class IMasterAgent {
 public:
  virtual ~IMasterAgent() = default;
  virtual void EnumSlaveInfo(const SlaveInfoCallback& callback) = 0;
  virtual AgentInfo& GetAgentInfo() = 0;
  virtual bool GetPreventCallstack() = 0;
  virtual std::int64_t GetSlaveListVersion() = 0;
  virtual float ProcessActiveService(ActiveServices& serviceList) = 0;
  virtual void ResetText() = 0;
  // `paramJson` is the command's parameter already encoded as JSON text (the
  // caller keeps the key order the slave protocol asks for).
  virtual bool SendCommandToSlave(bool onlyFirst, std::string_view commandName,
                                  std::string_view paramJson,
                                  const std::optional<RequestInfo>& mustResponsePacket) = 0;
  virtual void SetPreventCallstack(bool value) = 0;
  virtual void SetProxy(std::shared_ptr<IEkvarCommunicator> communicator) = 0;
};

}  // namespace common
