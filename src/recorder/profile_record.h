#pragma once

// The bodies of the two records sent at the end of every transaction: the
// Zoriv point (kind 6) and the profile (kind 7), and the incoming- and
// outgoing-call sub-records that the active-service record shares.
//
// Every builder returns a new headerless record owned by the caller; none
// keeps state, so any thread may call them.

#include <cstdint>
#include <optional>

#include "base/status.h"
#include "common/records.h"
#include "recorder/raw_record.h"

namespace recorder {

// The point kind this system writes (ZORIV_PYTHON_HTTP).
inline constexpr std::uint8_t ZORIV_PYTHON_HTTP = 6;

// The 22 items of a transaction's summary point.
RawRecord CreateRawRecordFromZorivData(const common::ZorivPointData& x);

// The 3 items of a profile: Txid, ServiceHash and the element list. Fails
// with "undefined ProfileData Type: %d", after writing that line to the
// process log, when an element's content has no encoding.
common::StatusOr<RawRecord> CreateRawRecordFromProfile(const common::ProfileData& data);

// The whole kind-7 record: the same bytes as CreateRawRecord(7) with the
// body of CreateRawRecordFromProfile appended by WriteListRecord, written in
// one buffer without the copy. Fails as CreateRawRecordFromProfile does.
common::StatusOr<RawRecord> CreateProfileListRecord(const common::ProfileData& data);

// {callKey, sid, agentId}, or nothing when callKey is 0 or callType is 3
// (IncomingOutgoingTypeNone).
std::optional<RawRecord> createFromProfileIncomingRemoteCallArg(std::int32_t callType,
                                                                std::int64_t callKey,
                                                                std::int16_t sid,
                                                                std::int32_t agentId);

// The 6 items of an outgoing call, or nothing when there is none.
std::optional<RawRecord> createFromProfileOutgoingRemoteCallInfo(
    const common::OutgoingRemoteCallInfo* info);

// The same sub-records written as one nullable nested item of `out` (the
// empty item when absent), without a buffer of their own.
void WriteIncomingCall(RawRecord& out, std::int32_t callType, std::int64_t callKey,
                       std::int16_t sid, std::int32_t agentId);
void WriteOutgoingCall(RawRecord& out, const common::OutgoingRemoteCallInfo* info);

}  // namespace recorder
