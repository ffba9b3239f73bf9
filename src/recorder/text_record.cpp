/*
 * Builds records in two styles: the text and warning bodies are written straight into Data with
 * the ByteOrder and ProtocolExtension writers, so their ItemCount stays 0, while the connection
 * and active-service records go through the item writers and count their items.
 */
#include "recorder/text_record.h"

#include <span>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/typed_value.h"
#include "recorder/profile_record.h"

namespace recorder {

RawRecord CreateRawRecordFromText(common::TextRecordType div, std::int32_t key,
                                  std::string_view text) {
  RawRecord r;
  // 7 is the 2-byte kind, the text kind byte and the 4-byte key; 4 more cover the widest length
  // prefix, the one used for SQL.
  r.Data.reserve(7 + 4 + text.size());
  // The kind and the text kind byte by byte: g++ 12 misreads a range insert
  // into this fresh buffer as an overflow.
  r.Data.push_back(static_cast<std::uint8_t>(common::RecordFields_TYPE_TEXT >> 8));
  r.Data.push_back(static_cast<std::uint8_t>(common::RecordFields_TYPE_TEXT & 0xFF));
  r.Data.push_back(div);
  ByteOrder::WriteInt32(r.Data, key);
  switch (div) {
    case common::TextRecordTypeSql:
      ByteOrder::WriteLongString(r.Data, text);
      break;
    case common::TextRecordTypeUserId:
      ByteOrder::WriteTinyString(r.Data, text);
      break;
    default:
      ByteOrder::WriteString(r.Data, text);
      break;
  }
  return r;
}

RawRecord CreateRawRecordFromWarning(std::int32_t warningType, std::int64_t txid,
                                     std::int32_t oid) {
  RawRecord r;
  auto& out = r.Data;
  out.reserve(48);
  ByteOrder::WriteInt16(out, common::RecordFields_TYPE_ERROR);
  // Only warningType, txid and oid vary; the other values are fixed, so every warning has the same
  // layout.
  ProtocolExtension::WriteInt64(out, 0, true);
  ProtocolExtension::WriteInt16(out, static_cast<std::int16_t>(warningType), true);
  ProtocolExtension::WriteByte(out, 4, true);
  ProtocolExtension::WriteString(out, "", true);
  ProtocolExtension::WriteInt32(out, 0, true);
  ProtocolExtension::WriteInt64(out, txid, true);
  ProtocolExtension::WriteInt32(out, oid, true);
  ProtocolExtension::WriteInt32(out, 0, true);
  ProtocolExtension::WriteTinyBytes(out, {}, true);
  ProtocolExtension::WriteFloat32(out, -1.0f, true);
  return r;
}

RawRecord CreateRawRecordFromDbConnectionInfo(const common::DBConnection& dbStat) {
  RawRecord r;
  // The whole body is one nested item holding 3 items, small enough for the kept head, so
  // r.ItemCount() ends at 1.
  auto nested = r.BeginRecord(false);
  r.WriteString("default", false);
  r.WriteEncodedInt32(dbStat.Total);
  r.WriteEncodedInt32(dbStat.Active);
  r.EndRecord(nested);
  return r;
}

RawRecord CreateRawRecordFromActiveService(const common::ActiveService& o) {
  RawRecord r;
  // Items carry no keys, so the order of these calls is the layout; adding or moving one shifts
  // every item after it.
  r.WriteInt32(o.ServiceHash);
  r.WriteEncodedInt64(o.ElapsedTime);
  r.WriteInt64(o.Id);
  r.WriteEncodedInt64(o.Tmonid);
  r.WriteEncodedInt32(o.ThreadHash);
  // The address is filled from BytesFromIP and so always present; a record
  // that never got one has no address rather than a present empty one.
  if (o.ClientAddress.empty()) {
    r.WriteNullableBytes(std::nullopt);
  } else {
    r.WriteNullableBytes(std::span<const std::uint8_t>(o.ClientAddress));
  }
  // Absent incoming info is the empty item 00, the same byte WriteIncomingCall writes when it has
  // nothing.
  if (const auto* in = o.IncomingRemoteCallInfo.get()) {
    WriteIncomingCall(r, in->IncomingType, in->CallKey, in->Sid, in->AgentId);
  } else {
    r.WriteRecord(nullptr, true);
  }
  r.WriteEncodedInt64(o.CpuTime);
  r.WriteString(o.RunningDataSourceName, false);
  r.WriteString(o.RunningConnectionName, false);
  r.WriteByte(o.RunningMode);
  r.WriteEncodedInt32(o.RunningHash);
  r.WriteEncodedInt32(o.RunningTime);
  r.WriteEncodedInt32(o.RunningQuelboOracleSequence);
  r.WriteString(o.RunningQuelboOracleInstName, false);
  WriteOutgoingCall(r, o.OutgoingRemoteCallInfo.get());
  r.WriteEncodedInt32(o.SqlCount);
  r.WriteEncodedInt32(o.FetchCount);
  r.WriteEncodedInt32(o.StatusCode);
  r.WriteEncodedInt64(o.StartTime);
  r.WriteEncodedInt32(0);
  r.WriteEncodedInt64(0);
  r.WriteString("", true);
  // -1 takes one byte of two's complement, so it is written as 01 FF rather than as the empty
  // item.
  r.WriteEncodedInt64(-1);
  r.WriteEncodedInt32(0);
  return r;
}

}  // namespace recorder
