/*
 * Builds lists, maps and tables as tagged bytes appended to a buffer while elements are added.
 * Each buffer holds zeros where a count goes; WriteStream copies the buffer to `out` and writes
 * the count into that copy, so the builder's own bytes never change. A table's property map holds
 * a pointer to the table's buffer and appends after the last cell; the table's moves repoint it,
 * and the table fills in the map's count when it writes itself out.
 */
#include "ProtocolExtension/stream_builders.h"

#include <algorithm>

#include "ByteOrder/byte_order.h"

namespace ProtocolExtension {

namespace {

// The largest count the int16 field of LONGS can hold; elements past it are dropped.
constexpr std::size_t kMaxLongs = 32767;

// Appends `bytes` to `out` and returns where they begin there.
std::size_t AppendCopy(common::ByteBuffer& out, const common::ByteBuffer& bytes) {
  std::size_t start = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return start;
}

}  // namespace

// The code byte, then four zero bytes where WriteStream puts the count, at offset 1 of the copy.
StreamTLIST::StreamTLIST() { buffer = {common::DT_TLIST, 0, 0, 0, 0}; }

void StreamTLIST::AppendComplexType(const common::TYPE* value) {
  ++count;
  WriteTagged(buffer, value);
}

void StreamTLIST::WriteStream(common::ByteBuffer& out) const {
  std::size_t start = AppendCopy(out, buffer);
  // Only the copy gets the count; `buffer` keeps its zeros, so a second write gives the same
  // bytes.
  ByteOrder::PutUInt32(out, start + 1, static_cast<std::uint32_t>(count));
}

StreamTMAP::StreamTMAP() : StreamTMAP(nullptr) {}

// With an outer buffer, the code and placeholder go at its current end. Example: a table buffer of
// 20 bytes gets the code at 20, and countBasePosition becomes 21.
StreamTMAP::StreamTMAP(common::ByteBuffer* outerBuffer) : outer_(outerBuffer) {
  auto& b = Buffer();
  b.push_back(common::DT_TMAP);
  countBasePosition = static_cast<std::uint32_t>(b.size());
  b.resize(b.size() + 4);  // the count, filled in when written out
}

// Counts the entry and writes its key; the caller then appends the value to the returned buffer.
common::ByteBuffer& StreamTMAP::StartEntry(std::string_view key) {
  ++count;
  auto& b = Buffer();
  ByteOrder::WriteTinyString(b, key);
  return b;
}

void StreamTMAP::AppendByte(std::string_view key, std::uint8_t value) {
  WriteByte(StartEntry(key), value, false);
}
void StreamTMAP::AppendTinyBytes(std::string_view key, std::span<const std::uint8_t> value) {
  WriteTinyBytes(StartEntry(key), value, false);
}
void StreamTMAP::AppendBool(std::string_view key, bool value) {
  WriteBool(StartEntry(key), value, false);
}
void StreamTMAP::AppendString(std::string_view key, std::string_view value) {
  WriteString(StartEntry(key), value, false);
}
void StreamTMAP::AppendLongString(std::string_view key, std::string_view value) {
  WriteLongString(StartEntry(key), value, false);
}
void StreamTMAP::AppendStringsFromStringArray(std::string_view key,
                                              std::span<const std::string> value) {
  WriteStringList(StartEntry(key), value, false);
}
void StreamTMAP::AppendStringsFromString(std::string_view key, std::string_view value) {
  auto& b = StartEntry(key);
  // A STRINGS of exactly one text: code, count 1, then the text.
  markType(b, common::DT_STRINGS);
  ByteOrder::WriteInt16(b, 1);
  ByteOrder::WriteString(b, value);
}
void StreamTMAP::AppendInt16(std::string_view key, std::int16_t value) {
  WriteInt16(StartEntry(key), value, false);
}
void StreamTMAP::AppendInt32(std::string_view key, std::int32_t value) {
  WriteInt32(StartEntry(key), value, false);
}
void StreamTMAP::AppendInt64(std::string_view key, std::int64_t value) {
  WriteInt64(StartEntry(key), value, false);
}

void StreamTMAP::AppendLongs(std::string_view key, std::span<const std::int64_t> value) {
  auto& b = StartEntry(key);
  if (value.empty()) {
    // The entry is still counted, and its key is already written.
    WriteNull(b);
    return;
  }
  std::size_t n = std::min(value.size(), kMaxLongs);
  markType(b, common::DT_LONGS);
  ByteOrder::WriteInt16(b, static_cast<std::int16_t>(n));
  for (std::size_t i = 0; i < n; ++i) ByteOrder::WriteInt64(b, value[i]);
}

void StreamTMAP::AppendComplexType(std::string_view key, const common::TYPE* value) {
  WriteTagged(StartEntry(key), value);
}

void StreamTMAP::WriteCountInto(std::span<std::uint8_t> bytes, std::size_t bufferStart) const {
  // `bufferStart` is where the owning buffer's copy begins in `bytes`, so a table passes its own
  // start, not the map's.
  ByteOrder::PutUInt32(bytes, bufferStart + countBasePosition, count);
}

void StreamTMAP::WriteStream(common::ByteBuffer& out) const {
  const auto& b = outer_ != nullptr ? *outer_ : own_;
  std::size_t start = AppendCopy(out, b);
  WriteCountInto(out, start);
}

StreamTABLE::StreamTABLE(std::span<const std::string> head) {
  std::size_t names = 0;
  // 9 bytes are the code, the row count and the column count. Each name takes a length byte plus
  // at most the tiny-text cap.
  for (const auto& name : head) names += 1 + std::min(name.size(), ByteOrder::kTinyStringCap);
  buffer.reserve(9 + names);
  buffer.push_back(common::DT_TABLE);
  // After the code byte this adds four zero bytes for the row count.
  buffer.resize(5);  // the row count, filled in when written out
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(head.size()));
  for (const auto& name : head) ByteOrder::WriteTinyString(buffer, name);
}

StreamTABLE::StreamTABLE(StreamTABLE&& other) noexcept
    : rowCount(other.rowCount), buffer(std::move(other.buffer)), tmap(std::move(other.tmap)) {
  // The map pointed at `other.buffer`. Without this it would go on writing into the table moved
  // from.
  if (tmap) tmap->outer_ = &buffer;
}

StreamTABLE& StreamTABLE::operator=(StreamTABLE&& other) noexcept {
  rowCount = other.rowCount;
  buffer = std::move(other.buffer);
  tmap = std::move(other.tmap);
  if (tmap) tmap->outer_ = &buffer;
  return *this;
}

void StreamTABLE::AppendTinyString(std::string_view value, bool endOfRow) {
  WriteTinyString(buffer, value, true);
  Cell(endOfRow);
}
void StreamTABLE::AppendString(std::string_view value, bool endOfRow) {
  WriteString(buffer, value, true);
  Cell(endOfRow);
}
void StreamTABLE::AppendLong(std::int64_t value, bool endOfRow) {
  WriteInt64(buffer, value, true);
  Cell(endOfRow);
}
void StreamTABLE::AppendInt32(std::int32_t value, bool endOfRow) {
  WriteInt32(buffer, value, true);
  Cell(endOfRow);
}

StreamTMAP& StreamTABLE::PropertyStore() {
  // The map's code and count placeholder land after the last cell written so far, which is why
  // cells must stop here.
  if (!tmap) tmap.emplace(&buffer);
  return *tmap;
}

void StreamTABLE::PutPropertyInt32(std::string_view key, std::int32_t value) {
  PropertyStore().AppendInt32(key, value);
}

void StreamTABLE::PutPropertyString(std::string_view key, std::string_view value) {
  PropertyStore().AppendString(key, value);
}

void StreamTABLE::WriteStream(common::ByteBuffer& out) const {
  std::size_t start = AppendCopy(out, buffer);
  // The rows go at offset 1 of the copy. The map's bytes are already inside `buffer`, so only its
  // count is written into the copy.
  ByteOrder::PutUInt32(out, start + 1, static_cast<std::uint32_t>(rowCount));
  if (tmap) {
    tmap->WriteCountInto(out, start);
  } else {
    // With no property map, a null goes after the cells in place of the map.
    WriteNull(out);
  }
}

StreamTLIST NewStreamTLIST() { return StreamTLIST(); }
StreamTMAP NewStreamTMAP(common::ByteBuffer* outerBuffer) { return StreamTMAP(outerBuffer); }
StreamTABLE NewStreamTable(std::span<const std::string> head) { return StreamTABLE(head); }

}  // namespace ProtocolExtension
