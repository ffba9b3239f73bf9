#pragma once

// The data server's compact item encoding. A record is a byte buffer of
// items; every item is a length prefix followed by its payload, and the empty
// item (the single byte 00) stands for zero, false, an empty text and an
// absent value. Records nest: a nested record is one item of its parent, a
// list is written bare (count prefix and bytes) right after a top-level kind.
//
// A record belongs to the one thread that builds it; nothing here locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/enums.h"
#include "common/interfaces.h"

namespace recorder {

class RawRecord : public common::IRawRecord {
 public:
  // An in-place nested record, opened by BeginRecord and closed by EndRecord.
  // While it is open, the item writers count into the nested record.
  struct Nested {
    std::size_t start = 0;
    std::int32_t outerCount = 0;
    bool nullable = false;
  };

  RawRecord() = default;

  // The encoded bytes. Builders of plain record bodies (texts, warnings)
  // append to it directly; nobody else should.
  common::ByteBuffer Data;

  std::int32_t ItemCount() const { return itemCount_; }

  // Empties the record for reuse, keeping the buffer's capacity.
  void Clear() {
    Data.clear();
    itemCount_ = 0;
  }

  void WriteByte(std::uint8_t value);
  // An empty text is the empty item whether nullable or not.
  void WriteString(std::string_view text, bool nullable);
  void WriteEncodedInt64(std::int64_t value);
  void WriteEncodedInt32(std::int32_t value);
  void WriteEncodedInt16(std::int16_t value);
  void WriteEncodedBool(bool value);
  // No `bytes` is the empty item; present bytes (even none) get the 0x01
  // presence marker.
  void WriteNullableBytes(std::optional<std::span<const std::uint8_t>> bytes);
  void WriteInt16(std::int16_t value);
  void WriteInt32(std::int32_t value);
  void WriteInt64(std::int64_t value);
  // One item holding `sub` (null: the empty item). A nullable nested record
  // without items is the empty item too.
  void WriteRecord(const RawRecord* sub, bool nullable);
  // The bare list form, which adds nothing to the item count; a null list is
  // the empty item (counted).
  void WriteListRecord(const RawRecord* list);

  // The same bytes as building a record apart and passing it to WriteRecord,
  // without the separate buffer: the nested items are written straight into
  // this record and the head is slid in front of them when it closes.
  Nested BeginRecord(bool nullable);
  void EndRecord(const Nested& nested);

  // The record's bytes (a copy; Data stays as it is).
  common::ByteBuffer ToBytes() override { return Data; }

 private:
  void writeItemLength(std::int32_t n);
  void writeRawLength(std::int32_t length);
  void writeEncoded(std::int64_t value);

  std::int32_t itemCount_ = 0;
};

// A new top-level record whose buffer starts with the kind as a big-endian
// 32-bit integer.
RawRecord CreateRawRecord(common::RootRawDataType dataType);

// The length prefix of `length` (non-negative) appended to `out`: one byte up
// to 127, else FE/FD/FC followed by 2, 3 or 4 big-endian bytes.
void AppendRawLength(common::ByteBuffer& out, std::int32_t length);

// The fewest bytes of two's complement that hold `value` (1 to 8; 0 gives 1).
int EncodedWidth(std::int64_t value);

}  // namespace recorder
