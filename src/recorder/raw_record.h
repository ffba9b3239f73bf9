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

#include "base/bytes.h"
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

  void WriteByte(std::uint8_t value) {
    writeItemLength(1);
    Data.push_back(value);
  }
  // An empty text is the empty item whether nullable or not.
  void WriteString(std::string_view text, bool nullable);
  void WriteEncodedInt64(std::int64_t value) { writeEncoded(value); }
  void WriteEncodedInt32(std::int32_t value) { writeEncoded(value); }
  void WriteEncodedInt16(std::int16_t value) { writeEncoded(value); }
  void WriteEncodedBool(bool value) {
    ++itemCount_;
    if (value) {
      Data.push_back(0x01);
      Data.push_back(0x01);
    } else {
      Data.push_back(0x00);
    }
  }
  // No `bytes` is the empty item; present bytes (even none) get the 0x01
  // presence marker.
  void WriteNullableBytes(std::optional<std::span<const std::uint8_t>> bytes);
  void WriteInt16(std::int16_t value) {
    writeItemLength(2);
    appendBigEndian(static_cast<std::uint16_t>(value), 2);
  }
  void WriteInt32(std::int32_t value) {
    writeItemLength(4);
    appendBigEndian(static_cast<std::uint32_t>(value), 4);
  }
  void WriteInt64(std::int64_t value) {
    writeItemLength(8);
    appendBigEndian(static_cast<std::uint64_t>(value), 8);
  }
  // One item holding `sub` (null: the empty item). A nullable nested record
  // without items is the empty item too.
  void WriteRecord(const RawRecord* sub, bool nullable);
  // The bare list form, which adds nothing to the item count; a null list is
  // the empty item (counted).
  void WriteListRecord(const RawRecord* list);

  // The same bytes as building a record apart and passing it to WriteRecord,
  // without the separate buffer: the nested items are written straight into
  // this record, behind room kept for the head (one byte of length, the
  // marker when nullable, one byte of count). A larger head, for a record of
  // 128 bytes or items and more, slides the record's bytes once.
  Nested BeginRecord(bool nullable) {
    Nested nested{Data.size(), itemCount_, nullable};
    Data.push_back(0);
    if (nullable) Data.push_back(0);
    Data.push_back(0);
    itemCount_ = 0;
    return nested;
  }
  void EndRecord(const Nested& nested) {
    std::size_t reserved = nested.nullable ? 3 : 2;
    std::size_t body = Data.size() - nested.start - reserved;
    std::int32_t count = itemCount_;
    if (count > 0 && count <= 127 && body + reserved - 1 <= 127) {
      // The common case: the head fits the room kept for it.
      itemCount_ = nested.outerCount + 1;
      std::uint8_t* head = Data.data() + nested.start;
      head[0] = static_cast<std::uint8_t>(body + reserved - 1);
      if (nested.nullable) head[1] = 0x01;
      head[reserved - 1] = static_cast<std::uint8_t>(count);
      return;
    }
    endRecordSlow(nested);
  }

  // The record's bytes (a copy; Data stays as it is).
  common::ByteBuffer ToBytes() override { return Data; }

 private:
  void writeItemLength(std::int32_t n) {
    ++itemCount_;
    writeRawLength(n);
  }
  void writeRawLength(std::int32_t length);
  void writeEncoded(std::int64_t value);
  void endRecordSlow(const Nested& nested);
  void appendBigEndian(std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      Data.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }

  std::int32_t itemCount_ = 0;
};

// The length prefix of `length` (non-negative) appended to `out`: one byte up
// to 127, else FE/FD/FC followed by 2, 3 or 4 big-endian bytes.
void AppendRawLength(common::ByteBuffer& out, std::int32_t length);

// The fewest bytes of two's complement that hold `value` (1 to 8; 0 gives 1).
inline int EncodedWidth(std::int64_t value) {
  // The significant bits are those left after the redundant copies of the
  // sign bit; the width is the bytes they and one sign bit take.
  int bits = 64 - __builtin_clrsbll(value);
  return (bits + 7) / 8;
}

inline void RawRecord::writeRawLength(std::int32_t length) {
  if (length <= 127) {
    Data.push_back(static_cast<std::uint8_t>(length));
  } else {
    AppendRawLength(Data, length);
  }
}

inline void RawRecord::writeEncoded(std::int64_t value) {
  ++itemCount_;
  if (value == 0) {
    Data.push_back(0x00);
    return;
  }
  int width = EncodedWidth(value);
  Data.push_back(static_cast<std::uint8_t>(width));
  appendBigEndian(static_cast<std::uint64_t>(value), width);
}

// A new top-level record whose buffer starts with the kind as a big-endian
// 32-bit integer.
RawRecord CreateRawRecord(common::RootRawDataType dataType);

}  // namespace recorder
