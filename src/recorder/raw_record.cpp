/*
 * Writes the item encoding: length prefixes of one to five bytes, texts and byte runs with an
 * optional 0x01 presence marker, nested records, bare lists and the kind that opens a top-level
 * record. WriteRecord copies a record built apart in as one item, while endRecordSlow finishes a
 * record opened in place by BeginRecord whenever the inline EndRecord cannot use the room it kept.
 * Counted writers raise itemCount_ through writeItemLength; the bare list prefix and the kind
 * bytes are not counted.
 */
#include "recorder/raw_record.h"

#include <array>
#include <cassert>

namespace recorder {

namespace {

// Appends the low `width` bytes of `value`, most significant first.
void AppendLowBytes(common::ByteBuffer& out, std::uint64_t value, int width) {
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(width));
  std::uint8_t* p = out.data() + at;
  // The slots fill from the last one back, shifting 8 bits each step, so higher bytes are dropped:
  // 0x0107 with width 1 gives 07, with width 4 gives 00 00 01 07.
  for (int i = width - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}

// Writes the length prefix into `out` and returns the bytes used (1 to 5).
std::size_t RawLengthTo(std::uint8_t* out, std::int32_t length) {
  auto put = [out](std::uint8_t mark, std::uint32_t value, int width) -> std::size_t {
    out[0] = mark;
    for (int i = 0; i < width; ++i) {
      out[1 + i] = static_cast<std::uint8_t>(value >> ((width - 1 - i) * 8));
    }
    return static_cast<std::size_t>(width) + 1;
  };
  if (length <= 127) {
    out[0] = static_cast<std::uint8_t>(length);
    return 1;
  }
  if (length <= 0x7FFF) return put(0xFE, static_cast<std::uint32_t>(length), 2);
  // 0x8000 is the first value past the 2-byte form and becomes FD 00 80 00; from 0x800000 the FC
  // form with four bytes is used.
  if (length <= 0x7FFFFF) return put(0xFD, static_cast<std::uint32_t>(length), 3);
  return put(0xFC, static_cast<std::uint32_t>(length), 4);
}

// Lengths of items and counts are 32-bit on the wire. A record never gets
// near 2 GiB; should one, the prefix keeps the low bits rather than go
// negative.
std::int32_t WireLength(std::size_t n) { return static_cast<std::int32_t>(n & 0x7FFFFFFF); }

// Room that BeginRecord keeps for the head.
std::size_t ReservedHead(bool nullable) { return nullable ? 3 : 2; }

}  // namespace

void AppendRawLength(common::ByteBuffer& out, std::int32_t length) {
  std::array<std::uint8_t, 5> head;
  std::size_t n = RawLengthTo(head.data(), length);
  out.insert(out.end(), head.begin(), head.begin() + n);
}

void RawRecord::WriteString(std::string_view text, bool nullable) {
  if (text.empty()) {
    writeItemLength(0);
    return;
  }
  // The length counts the marker: nullable "ab" is 03 01 61 62, plain "ab" is 02 61 62.
  if (nullable) {
    writeItemLength(WireLength(text.size() + 1));
    Data.push_back(0x01);
  } else {
    writeItemLength(WireLength(text.size()));
  }
  Data.insert(Data.end(), text.begin(), text.end());
}

void RawRecord::WriteNullableBytes(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) {
    writeItemLength(0);
    return;
  }
  // A present but empty span still costs 01 01, which tells it apart from the absent 00.
  writeItemLength(WireLength(bytes->size() + 1));
  Data.push_back(0x01);
  Data.insert(Data.end(), bytes->begin(), bytes->end());
}

void RawRecord::WriteRecord(const RawRecord* sub, bool nullable) {
  if (sub == nullptr || (nullable && sub->itemCount_ == 0)) {
    writeItemLength(0);
    return;
  }
  // The payload is marker, count prefix, then the sub's bytes: a nullable sub of 2 items in 5
  // bytes becomes 07 01 02 and those 5 bytes.
  std::array<std::uint8_t, 6> head;
  std::size_t head_size = 0;
  if (nullable) head[head_size++] = 0x01;
  head_size += RawLengthTo(head.data() + head_size, sub->itemCount_);
  writeItemLength(WireLength(head_size + sub->Data.size()));
  Data.insert(Data.end(), head.begin(), head.begin() + head_size);
  Data.insert(Data.end(), sub->Data.begin(), sub->Data.end());
}

void RawRecord::WriteListRecord(const RawRecord* list) {
  if (list == nullptr) {
    writeItemLength(0);
    return;
  }
  // Only the item count precedes the bytes, with no total length, and writeRawLength leaves
  // itemCount_ alone.
  writeRawLength(list->itemCount_);
  Data.insert(Data.end(), list->Data.begin(), list->Data.end());
}

void RawRecord::endRecordSlow(const Nested& nested) {
  std::size_t reserved = ReservedHead(nested.nullable);
  assert(nested.start + reserved <= Data.size());
  std::int32_t count = itemCount_;
  // The outer count is restored first, plus one for the nested item, so every return below leaves
  // it right.
  itemCount_ = nested.outerCount + 1;
  if (nested.nullable && count == 0) {
    Data.resize(nested.start);
    Data.push_back(0x00);
    return;
  }
  std::size_t body = Data.size() - nested.start - reserved;
  // body + reserved - 1 is everything after the first length byte: a plain record of 3 items in 10
  // bytes gets the head 0B 03.
  if (count <= 127 && body + reserved - 1 <= 127) {
    // The common case: the head fits the room kept for it.
    std::uint8_t* head = Data.data() + nested.start;
    head[0] = static_cast<std::uint8_t>(body + reserved - 1);
    if (nested.nullable) head[1] = 0x01;
    head[reserved - 1] = static_cast<std::uint8_t>(count);
    return;
  }
  // Item prefix, marker, count prefix: at most 5 + 1 + 5 bytes.
  std::array<std::uint8_t, 11> head;
  std::array<std::uint8_t, 6> inner;
  std::size_t inner_size = 0;
  if (nested.nullable) inner[inner_size++] = 0x01;
  inner_size += RawLengthTo(inner.data() + inner_size, count);
  // For a plain record of 200 items in 50 bytes, inner is FE 00 C8, the length 53 takes one byte,
  // so the head needs 4 bytes against the 2 kept.
  std::size_t head_size = RawLengthTo(head.data(), WireLength(inner_size + body));
  std::copy(inner.begin(), inner.begin() + inner_size, head.begin() + head_size);
  head_size += inner_size;
  auto at = Data.begin() + static_cast<std::ptrdiff_t>(nested.start);
  if (head_size > reserved) {
    // The extra bytes go in right after the kept room, shifting the body once; the head then
    // overwrites from start. The insert may reallocate, hence the iterator is taken again.
    Data.insert(at + static_cast<std::ptrdiff_t>(reserved), head_size - reserved, 0);
    at = Data.begin() + static_cast<std::ptrdiff_t>(nested.start);
  }
  std::copy(head.begin(), head.begin() + head_size, at);
}

RawRecord CreateRawRecord(common::RootRawDataType dataType) {
  RawRecord record;
  // Kind 7 gives 00 00 00 07; AppendLowBytes touches only Data, so the kind is not an item.
  AppendLowBytes(record.Data, static_cast<std::uint32_t>(dataType), 4);
  return record;
}

}  // namespace recorder
