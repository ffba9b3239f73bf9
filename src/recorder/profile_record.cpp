/*
 * Encodes transaction profiles and call descriptions into raw records. WriteProfileItems writes
 * the transaction id, the service hash and a list of elements. Each element is a record holding
 * its kind byte, a position record (index, parent index) and a detail record filled by
 * WriteDetail. The per-kind layout of each detail starts with time items from the WriteStart
 * family. WriteDetail uses As to check that the element's content has the exact concrete type its
 * kind names; a mismatch, empty content or unknown kind fails the whole profile. Incoming and
 * outgoing calls are written either as standalone optional records or as nullable nested records,
 * and both forms share the same fill helpers.
 */
#include "recorder/profile_record.h"

#include <fmt/format.h>

#include <iterator>
#include <span>
#include <string_view>
#include <typeinfo>

#include "common/helpers.h"
#include "common/log.h"
#include "profile/profile.h"

namespace recorder {

namespace {

bool IncomingCallAbsent(std::int32_t callType, std::int64_t callKey) {
  // Both a key of 0 with an HTTP type and a non-zero key with type None count as no incoming call.
  return callKey == 0 || callType == common::IncomingOutgoingTypeNone;
}

void FillIncomingCall(RawRecord& r, std::int64_t callKey, std::int16_t sid, std::int32_t agentId) {
  // Key, sid and agent id are written in fixed widths, not encoded, in this order; the standalone
  // and nested forms both rely on it.
  r.WriteInt64(callKey);
  r.WriteInt16(sid);
  r.WriteInt32(agentId);
}

void FillOutgoingCall(RawRecord& r, const common::OutgoingRemoteCallInfo& info) {
  r.WriteByte(info.CallType);
  // Two items always, so the nullable address record is always present.
  auto address = r.BeginRecord(true);
  r.WriteString(info.RemoteIpPortOrNull.IpAddress, false);
  r.WriteEncodedInt32(info.RemoteIpPortOrNull.Port);
  r.EndRecord(address);
  r.WriteEncodedInt64(info.HttpRequestKeyOrZero);
  r.WriteEncodedInt16(info.ReceiverSidOrZero);
  r.WriteEncodedInt32(info.ReceiverInstanceOidOrZero);
  r.WriteEncodedInt32(info.FullMethodDescriptionHashKeyOrZero);
}

// The time items that open every detail record.
void WriteStart(RawRecord& r, const common::PiData& data) {
  r.WriteEncodedInt64(data.StartTime);
  r.WriteEncodedInt64(data.StartCPU);
}

// Start, start CPU and elapsed time: the opening items of the fetch and message details.
void WriteStartAndElapsed(RawRecord& r, const common::PiData& data) {
  WriteStart(r, data);
  r.WriteEncodedInt64(data.ElapsedTime);
}

// All four time items, used by the method, external call, SQL and DB message details.
void WriteAllTimes(RawRecord& r, const common::PiData& data) {
  WriteStartAndElapsed(r, data);
  r.WriteEncodedInt64(data.ElapsedCPU);
}

const common::OutgoingRemoteCallInfo* OrNull(
    const std::optional<common::OutgoingRemoteCallInfo>& call) {
  // The pointer points into the optional, so it stays valid only while the element lives.
  return call ? &*call : nullptr;
}

void WriteInlineParameters(RawRecord& r, const std::vector<common::InlineParam>& params) {
  auto list = r.BeginRecord(false);
  for (const auto& p : params) {
    auto item = r.BeginRecord(false);
    r.WriteString(p.Value, false);
    r.WriteEncodedInt32(p.Index);
    r.EndRecord(item);
  }
  r.EndRecord(list);
}

void WriteBoundParameters(RawRecord& r,
                          const std::vector<std::optional<common::BoundParam>>& params) {
  auto list = r.BeginRecord(false);
  for (const auto& p : params) {
    // Empty slots are left out: a statement with three slots whose middle one is empty writes two
    // items.
    if (!p) continue;
    auto item = r.BeginRecord(false);
    r.WriteString(p->Key, false);
    r.WriteString(p->Value, false);
    r.WriteByte(static_cast<std::uint8_t>(p->ParamType));
    r.WriteEncodedInt32(p->StartIndex);
    r.WriteEncodedInt32(p->EndIndex);
    r.EndRecord(item);
  }
  r.EndRecord(list);
}

// The content's concrete record, when it is the one its kind promises.
// The content records are final, so comparing the exact type is enough and
// cheaper than a cast through the hierarchy.
template <typename T>
const T* As(const common::PiData& data) {
  const common::IPiTypedData* content = data.Content.get();
  // An element whose Type() names one kind but whose object is another record gives nullptr, and
  // WriteDetail then reports that the content has no encoding.
  if (content == nullptr || typeid(*content) != typeid(T)) return nullptr;
  return static_cast<const T*>(content);
}

// Writes the detail items of one element into the open record `r`. False
// when the content has no encoding.
[[gnu::flatten]] bool WriteDetail(RawRecord& r, std::int64_t txid, const common::PiData& data,
                                  common::DataTypeId kind) {
  switch (kind) {
    case common::PiError:
      if (auto c = As<profile::PiError>(data)) {
        WriteStart(r, data);
        auto nested = r.BeginRecord(false);
        r.WriteInt16(c->ErrorType);
        r.WriteEncodedInt32(c->ErrorHash);
        r.EndRecord(nested);
        return true;
      }
      return false;
    case common::PiMethod:
      if (auto c = As<profile::PiMethod>(data)) {
        WriteAllTimes(r, data);
        r.WriteEncodedInt32(c->Key);
        r.WriteEncodedInt32(c->ErrorHash);
        r.WriteEncodedBool(false);
        return true;
      }
      return false;
    case common::PiExternalCall:
      if (auto c = As<profile::PiExternalCall>(data)) {
        WriteAllTimes(r, data);
        // The nullable call record comes before the bare call-type byte, which is 0 when the
        // element carries no outgoing call.
        WriteOutgoingCall(r, OrNull(c->OutgoingRemoteCall));
        r.WriteByte(c->OutgoingRemoteCall ? c->OutgoingRemoteCall->CallType : 0);
        r.WriteInt32(c->TextHash);
        r.WriteInt32(c->DescHash);
        r.WriteEncodedInt32(c->ErrorHash);
        return true;
      }
      return false;
    case common::PiSQLExec:
      if (auto c = As<profile::PiDBSqlExec>(data)) {
        WriteAllTimes(r, data);
        WriteOutgoingCall(r, OrNull(c->OutgoingRemoteCall));
        r.WriteByte(c->Method);
        r.WriteInt32(c->QueryHash);
        // Fixed values fill several positions: -1 and an empty text here, and after the error hash
        // two nullable empty texts and -1.
        r.WriteEncodedInt32(-1);
        r.WriteString("", false);
        WriteInlineParameters(r, c->InlineParams);
        WriteBoundParameters(r, c->BoundParams);
        r.WriteEncodedInt32(c->ErrorHash);
        r.WriteString("", true);
        r.WriteString("", true);
        r.WriteEncodedInt64(-1);
        return true;
      }
      return false;
    case common::PiSQLFetch:
      if (auto c = As<profile::PiDBFetch>(data)) {
        WriteStartAndElapsed(r, data);
        r.WriteEncodedInt32(c->Count);
        return true;
      }
      return false;
    case common::PiMessage:
      if (auto c = As<profile::PiMessage>(data)) {
        WriteStartAndElapsed(r, data);
        r.WriteString(c->Message, true);
        return true;
      }
      return false;
    case common::PiDBMessage:
      if (auto c = As<profile::PiDBMessage>(data)) {
        WriteAllTimes(r, data);
        r.WriteByte(c->MessageType);
        r.WriteString(c->Message, true);
        // The DB message is the only detail that repeats the transaction id, which is passed in
        // from the profile.
        r.WriteEncodedInt64(txid);
        return true;
      }
      return false;
    case common::PiFile:
      if (auto c = As<profile::PiFile>(data)) {
        WriteStart(r, data);
        r.WriteByte(c->Mode);
        r.WriteString(c->Name, false);
        return true;
      }
      return false;
    case common::PiSocket:
      if (auto c = As<profile::PiSocket>(data)) {
        WriteStart(r, data);
        // A fixed 7 precedes the text; host db, port 5432 and local port 40000 give
        // Socket[addr=db,port=5432,localport=40000].
        r.WriteEncodedInt32(7);
        fmt::memory_buffer text;
        fmt::format_to(std::back_inserter(text), "Socket[addr={},port={},localport={}]", c->Host,
                       c->HostPort, c->LocalPort);
        r.WriteString(std::string_view(text.data(), text.size()), false);
        return true;
      }
      return false;
    case common::PiMethodParam:
      if (auto c = As<profile::PiMethodParam>(data)) {
        WriteStart(r, data);
        r.WriteInt32(c->Key);
        r.WriteString(c->Param, false);
        return true;
      }
      return false;
    case common::PiMethodReturn:
      if (auto c = As<profile::PiMethodReturn>(data)) {
        WriteStart(r, data);
        r.WriteInt32(c->Key);
        r.WriteString(c->Ret, false);
        return true;
      }
      return false;
    default:
      // Elements with empty content arrive here as PiEmpty and also fail.
      return false;
  }
}

}  // namespace

std::optional<RawRecord> createFromProfileIncomingRemoteCallArg(std::int32_t callType,
                                                                std::int64_t callKey,
                                                                std::int16_t sid,
                                                                std::int32_t agentId) {
  // An absent call gives nullopt and leaves the caller to choose how to write the gap;
  // WriteIncomingCall writes a null record instead.
  if (IncomingCallAbsent(callType, callKey)) return std::nullopt;
  RawRecord r;
  FillIncomingCall(r, callKey, sid, agentId);
  return r;
}

std::optional<RawRecord> createFromProfileOutgoingRemoteCallInfo(
    const common::OutgoingRemoteCallInfo* info) {
  if (info == nullptr) return std::nullopt;
  RawRecord r;
  FillOutgoingCall(r, *info);
  return r;
}

void WriteIncomingCall(RawRecord& out, std::int32_t callType, std::int64_t callKey,
                       std::int16_t sid, std::int32_t agentId) {
  if (IncomingCallAbsent(callType, callKey)) {
    // A null nullable record keeps the field's place in the layout.
    out.WriteRecord(nullptr, true);
    return;
  }
  auto nested = out.BeginRecord(true);
  FillIncomingCall(out, callKey, sid, agentId);
  out.EndRecord(nested);
}

void WriteOutgoingCall(RawRecord& out, const common::OutgoingRemoteCallInfo* info) {
  if (info == nullptr) {
    out.WriteRecord(nullptr, true);
    return;
  }
  auto nested = out.BeginRecord(true);
  FillOutgoingCall(out, *info);
  out.EndRecord(nested);
}

RawRecord CreateRawRecordFromZorivData(const common::ZorivPointData& x) {
  RawRecord r;
  // The fixed kind byte leads, then the times and counts in a fixed order; moving any of these
  // lines changes the layout.
  r.WriteByte(ZORIV_PYTHON_HTTP);
  r.WriteEncodedInt64(x.EndTime);
  r.WriteEncodedInt64(x.Elapsed);
  r.WriteEncodedInt64(x.ElapsedCpu);
  r.WriteEncodedInt32(x.SqlCount);
  r.WriteEncodedInt64(x.SqlTime);
  r.WriteEncodedInt32(x.ExternalCallCount);
  r.WriteEncodedInt64(x.ExternalCallTime);
  r.WriteEncodedInt32(x.FetchCount);
  r.WriteEncodedInt64(x.FetchTime);
  r.WriteInt64(x.Id);
  // The client address is written as the bytes BytesFromIP gives, and the Guid text as its raw
  // bytes, both as nullable bytes.
  std::vector<std::uint8_t> address = common::BytesFromIP(x.ClientAddress);
  r.WriteNullableBytes(std::span<const std::uint8_t>(address));
  r.WriteEncodedInt64(x.Tmonid);
  r.WriteEncodedInt32(x.UserHash);
  r.WriteNullableBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(x.Guid.data()), x.Guid.size()));
  r.WriteEncodedInt32(x.BrowserInfoHash);
  r.WriteInt16(x.ErrorCode);
  // Written as a nested record, or as a null record when IncomingCallAbsent says there is no
  // incoming call.
  WriteIncomingCall(r, x.IncomingType, x.IncomingKey, x.IncomingSid, x.IncomingAgentId);
  r.WriteInt32(x.ServiceHash);
  // Three fixed trailing items: false, 0 and 0.
  r.WriteEncodedBool(false);
  r.WriteEncodedInt64(0);
  r.WriteEncodedInt16(0);
  return r;
}

namespace {

// The profile's three items, appended to `r`. Fails (after the process log
// line) when an element's content has no encoding.
[[gnu::flatten]] common::Status WriteProfileItems(RawRecord& r, const common::ProfileData& data) {
  // Most elements take a few dozen bytes; one allocation up front spares the
  // buffer its doublings.
  r.Data.reserve(r.Data.size() + 64 + data.Profiles.size() * 64);
  // Transaction id and service hash go in fixed widths before the element list. With ten elements,
  // the reservation above adds 64 + 640 = 704 bytes.
  r.WriteInt64(data.Txid);
  r.WriteInt32(data.ServiceHash);
  auto list = r.BeginRecord(false);
  for (const auto& element : data.Profiles) {
    // Empty content becomes PiEmpty, which WriteDetail has no case for, so a profile containing
    // such an element fails.
    auto kind = element.Content ? element.Content->Type() : common::PiEmpty;
    auto record = r.BeginRecord(false);
    r.WriteByte(kind);
    auto position = r.BeginRecord(false);
    r.WriteEncodedInt32(element.Index);
    r.WriteEncodedInt32(element.ParentIndex);
    r.EndRecord(position);
    auto detail = r.BeginRecord(false);
    // On failure the record is left with nested records still open; both callers drop it and
    // return only the status.
    if (!WriteDetail(r, data.Txid, element, kind)) {
      std::string line = fmt::format("undefined ProfileData Type: {}", static_cast<int>(kind));
      common::ProcessLog(line);
      return common::Status::Error(std::move(line));
    }
    r.EndRecord(detail);
    r.EndRecord(record);
  }
  r.EndRecord(list);
  return common::Status::Ok();
}

}  // namespace

common::StatusOr<RawRecord> CreateRawRecordFromProfile(const common::ProfileData& data) {
  RawRecord r;
  // When writing fails, the partly written r is dropped and only the status is returned.
  if (common::Status written = WriteProfileItems(r, data); !written.ok()) return written;
  return r;
}

common::StatusOr<RawRecord> CreateProfileListRecord(const common::ProfileData& data) {
  // The root header and the count prefix come first, followed by the same items that
  // CreateRawRecordFromProfile writes on their own.
  RawRecord top = CreateRawRecord(common::RootRawDataType_PROFILE_LIST);
  // The list's count prefix: the body always has three items.
  top.Data.push_back(3);
  if (common::Status written = WriteProfileItems(top, data); !written.ok()) return written;
  return top;
}

}  // namespace recorder
