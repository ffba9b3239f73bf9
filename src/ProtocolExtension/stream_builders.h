#pragma once

// Streaming builders: lists, maps and tables written into a byte buffer as
// they are built, with the element count back-filled when the value is
// written out. Each is a common::TYPE whose WriteStream writes its own code
// byte first, so a caller writing a tagged value adds no code for a builder
// (WriteTagged knows this).
//
// WriteStream appends the finished bytes to `out` and leaves the builder as
// it was, so writing it again gives the same bytes. A builder belongs to the
// one thread that builds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ProtocolExtension/typed_value.h"
#include "base/bytes.h"

namespace ProtocolExtension {

// 31, count (4 bytes), then each element as a tagged value (00 for null).
class StreamTLIST final : public StreamType {
 public:
  StreamTLIST();

  // Counts the element (a null one too) and appends it as a tagged value.
  void AppendComplexType(const common::TYPE* value);
  std::int32_t Count() const { return count; }

  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override { return "(StreamTLISTString)"; }
  ProtocolTYPE Type() const override { return common::DT_TLIST; }
  void WriteStream(common::ByteBuffer& out) const override;

 private:
  common::ByteBuffer buffer;
  std::int32_t count = 0;
};

// 32, count (4 bytes), then per entry the key as a 1-byte-length text and the
// value as a tagged value written in full (allowNull false).
class StreamTMAP final : public StreamType {
 public:
  // A map with a buffer of its own.
  StreamTMAP();
  // A map written into `outerBuffer`, which must outlive it (the table's
  // property map). Its WriteStream is not used; the owner of the buffer fills
  // in the count with WriteCountInto.
  explicit StreamTMAP(common::ByteBuffer* outerBuffer);
  StreamTMAP(StreamTMAP&& other) noexcept = default;
  StreamTMAP& operator=(StreamTMAP&& other) noexcept = default;
  StreamTMAP(const StreamTMAP&) = delete;
  StreamTMAP& operator=(const StreamTMAP&) = delete;

  void AppendByte(std::string_view key, std::uint8_t value);
  void AppendTinyBytes(std::string_view key, std::span<const std::uint8_t> value);
  void AppendBool(std::string_view key, bool value);
  void AppendString(std::string_view key, std::string_view value);
  void AppendLongString(std::string_view key, std::string_view value);
  void AppendStringsFromStringArray(std::string_view key, std::span<const std::string> value);
  void AppendStringsFromString(std::string_view key, std::string_view value);
  void AppendInt16(std::string_view key, std::int16_t value);
  void AppendInt32(std::string_view key, std::int32_t value);
  void AppendInt64(std::string_view key, std::int64_t value);
  // An empty list is written as a BYTE 0 (01 00); else 27, the count as
  // int16 (at most 32767 elements are written), each value as 8 bytes.
  void AppendLongs(std::string_view key, std::span<const std::int64_t> value);
  // 00 for null; a builder writes itself; any other value its code and payload.
  void AppendComplexType(std::string_view key, const common::TYPE* value);

  std::uint32_t Count() const { return count; }

  // Writes the entry count into `bytes`, a copy of this map's buffer that
  // begins at `bufferStart`.
  void WriteCountInto(std::span<std::uint8_t> bytes, std::size_t bufferStart) const;

  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override { return "(StreamTMAP)"; }
  ProtocolTYPE Type() const override { return common::DT_TMAP; }
  void WriteStream(common::ByteBuffer& out) const override;

 private:
  friend class StreamTABLE;
  common::ByteBuffer& Buffer() { return outer_ != nullptr ? *outer_ : own_; }
  common::ByteBuffer& StartEntry(std::string_view key);

  std::uint32_t count = 0;
  // Where the 4-byte count sits, from the start of the buffer.
  std::uint32_t countBasePosition = 0;
  common::ByteBuffer own_;
  common::ByteBuffer* outer_ = nullptr;
};

// 34, rows (4 bytes), column count (int32), each column name as a 1-byte-length
// text, the cells row by row as tagged values (00 for an empty text or zero),
// then either a property map in StreamTMAP layout or 01 00 when there is none.
// The caller keeps the cells per row equal to the column count. Once the
// properties have started no cell may be appended.
class StreamTABLE final : public StreamType {
 public:
  explicit StreamTABLE(std::span<const std::string> head);
  StreamTABLE(StreamTABLE&& other) noexcept;
  StreamTABLE& operator=(StreamTABLE&& other) noexcept;
  StreamTABLE(const StreamTABLE&) = delete;
  StreamTABLE& operator=(const StreamTABLE&) = delete;

  void AppendTinyString(std::string_view value, bool endOfRow);
  void AppendString(std::string_view value, bool endOfRow);
  void AppendLong(std::int64_t value, bool endOfRow);
  void AppendInt32(std::int32_t value, bool endOfRow);
  void EndOfRow() { ++rowCount; }

  // Closes the rows and starts the property map on the first call; every call
  // returns that map, which writes into this table.
  StreamTMAP& PropertyStore();
  void PutPropertyInt32(std::string_view key, std::int32_t value);
  void PutPropertyString(std::string_view key, std::string_view value);

  std::int32_t RowCount() const { return rowCount; }

  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override { return "(StreamTABLE)"; }
  ProtocolTYPE Type() const override { return common::DT_TABLE; }
  void WriteStream(common::ByteBuffer& out) const override;

 private:
  void Cell(bool endOfRow) {
    if (endOfRow) EndOfRow();
  }

  std::int32_t rowCount = 0;
  common::ByteBuffer buffer;
  // Writes into `buffer` once started.
  std::optional<StreamTMAP> tmap;
};

StreamTLIST NewStreamTLIST();
// With no outer buffer the map has a buffer of its own.
StreamTMAP NewStreamTMAP(common::ByteBuffer* outerBuffer = nullptr);
StreamTABLE NewStreamTable(std::span<const std::string> head);

}  // namespace ProtocolExtension
