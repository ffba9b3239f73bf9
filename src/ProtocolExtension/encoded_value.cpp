/*
 * Validates and lazily interprets the tagged values of the data-server protocol. A Walker follows
 * one value's tags, lengths and counts up to an end pointer; it builds nothing and keeps the first
 * failure's text. Check runs the Walker once over a whole request. The offset readers and Make
 * then read bytes that Check accepted, clamping every length to the bytes present instead of
 * failing. ElementSlot::Build makes scalars and texts in its inline slot and passes lists, maps
 * and arrays to Make, which puts them on the heap.
 */
#include "ProtocolExtension/encoded_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProtocolExtension/typed_value.h"
#include "common/enums.h"

namespace ProtocolExtension::encoded {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Walks one tagged value by the decoder's rules. Builds nothing; on
// failure keeps the first failure's text and returns null. The texts are
// those the decoder has always given.
class Walker {
 public:
  // end_ is one past the last byte, and every length and count check measures against it.
  explicit Walker(const std::uint8_t* end) : end_(end) {}

  // The position after the value at `p`; `p` itself for no value (the
  // input has ended, or the byte 00).
  const std::uint8_t* Value(const std::uint8_t* p, int depth) {
    // Reaching end_ at a tag means no value, not a failure; Element turns this into a failure
    // inside lists and maps.
    if (p == end_) return p;
    const std::uint8_t code = *p++;
    switch (code) {
      case common::DT_NULL:
        // Returning the tag's own position signals no value, the same signal as an ended input;
        // Check then counts the 00 byte as length 1.
        return p - 1;
      case common::DT_BYTE:
        return Fixed(p, 1);
      case common::DT_SHORT:
        return Fixed(p, 2);
      case common::DT_INT:
        return Fixed(p, 4);
      case common::DT_LONG:
        return Fixed(p, 8);
      case common::DT_TINY_STRING:
        return Text<std::uint8_t>(p);
      case common::DT_STRING:
        return Text<std::uint16_t>(p);
      case common::DT_LONG_STRING:
        return Text<std::uint32_t>(p);
      case common::DT_LONG_BYTES:
        return LongBytes(p);
      case common::DT_INTS:
        return Ints(p);
      case common::DT_STRINGS:
        return Strings(p);
      case common::DT_TLIST:
        return List(p, depth);
      case common::DT_TMAP:
        return Map(p, depth);
      default:
        // An unknown code such as 0x7f fails with the text "type: 127, 0x7f".
        return Fail(
            fmt::format("error to decode ekvar protocol packet (type: {}, 0x{:x})", code, code));
    }
  }

  bool failed() const { return !error_.empty(); }
  std::string TakeError() { return std::move(error_); }

 private:
  std::size_t Left(const std::uint8_t* p) const { return static_cast<std::size_t>(end_ - p); }

  const std::uint8_t* Fail(std::string text) {
    // Later calls leave the first text in place, so the reported failure is the earliest one
    // found.
    if (error_.empty()) error_ = std::move(text);
    return nullptr;
  }

  // A number cut short by the end reads as 0 and takes what remained.
  const std::uint8_t* Fixed(const std::uint8_t* p, std::size_t width) {
    // Unlike a length field, a truncated fixed-width number is accepted. With 3 bytes left, an INT
    // advances by 3, which matches Load reading it as 0.
    return p + std::min(width, Left(p));
  }

  // A length or count field; null (and a failure) when it is cut short.
  template <typename T>
  const std::uint8_t* Field(const std::uint8_t* p, T& value, const char* what) {
    if (Left(p) < sizeof(T)) return Fail(fmt::format("{} cut short", what));
    // Load cannot come up short here, because the check above ensured sizeof(T) bytes.
    value = Load<T>(p, end_);
    return p + sizeof(T);
  }

  bool Fits(const std::uint8_t* p, std::uint64_t declared, const char* what) {
    // Every element takes at least one byte, so a count larger than the bytes left can never be
    // met. A list count of 4000000000 with 10 bytes left fails here, before any loop runs.
    if (declared <= Left(p)) return true;
    Fail(fmt::format("{} {} beyond the {} bytes left", what, declared, Left(p)));
    return false;
  }

  template <typename Length>
  const std::uint8_t* Text(const std::uint8_t* p) {
    Length n = 0;
    // Every text kind's length type is unsigned, so no negative check is needed; a STRING length
    // of 0xFFFF means 65535.
    if ((p = Field(p, n, "text length")) == nullptr || !Fits(p, n, "text length")) return nullptr;
    return p + n;
  }

  const std::uint8_t* LongBytes(const std::uint8_t* p) {
    std::int32_t n = 0;
    if ((p = Field(p, n, "byte length")) == nullptr) return nullptr;
    // Here the 4-byte length is signed, unlike LONG_STRING's: a length with the top bit set fails
    // instead of reading as about 4 GiB.
    if (n < 0) return Fail(fmt::format("negative byte length {}", n));
    if (!Fits(p, static_cast<std::uint32_t>(n), "byte length")) return nullptr;
    return p + n;
  }

  const std::uint8_t* Ints(const std::uint8_t* p) {
    std::int16_t n = 0;
    if ((p = Field(p, n, "element count")) == nullptr) return nullptr;
    if (n < 0) return Fail(fmt::format("negative element count {}", n));
    // Only the count itself is checked against the bytes left, not four bytes per element.
    if (!Fits(p, static_cast<std::uint16_t>(n), "element count")) return nullptr;
    // The end is therefore clamped. Ten ints with 12 bytes left advance by 12, and Make reads the
    // missing ints as 0.
    return p + std::min(Left(p), std::size_t{4} * static_cast<std::size_t>(n));
  }

  const std::uint8_t* Strings(const std::uint8_t* p) {
    std::uint16_t n = 0;
    if ((p = Field(p, n, "text count")) == nullptr || !Fits(p, n, "text count")) return nullptr;
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint16_t length = 0;
      if ((p = Field(p, length, "text length")) == nullptr || !Fits(p, length, "text length")) {
        return nullptr;
      }
      p += length;
    }
    return p;
  }

  bool Enter(int depth) {
    // depth is 0 for the outermost value and grows by one per list or map. So 64 nested containers
    // are accepted, and the 65th fails, which bounds the recursion.
    if (depth < kMaxDepth) return true;
    Fail(fmt::format("lists and maps nested deeper than {}", kMaxDepth));
    return false;
  }

  // An element of a list or a value of a map: no value is refused.
  const std::uint8_t* Element(const std::uint8_t* p, int depth, const char* what) {
    const std::uint8_t* next = Value(p, depth);
    // A 00 element and an ended input both leave next equal to p; inside a list or map, either one
    // is a failure.
    if (next == p) return Fail(fmt::format("null {}", what));
    return next;
  }

  const std::uint8_t* List(const std::uint8_t* p, int depth) {
    std::uint32_t n = 0;
    if ((p = Field(p, n, "element count")) == nullptr || !Fits(p, n, "element count") ||
        !Enter(depth)) {
      return nullptr;
    }
    // The loop stops as soon as an element fails, because p becomes null.
    for (std::uint32_t i = 0; i < n && p != nullptr; ++i) {
      p = Element(p, depth + 1, "list element");
    }
    return p;
  }

  const std::uint8_t* Map(const std::uint8_t* p, int depth) {
    std::uint32_t n = 0;
    if ((p = Field(p, n, "entry count")) == nullptr || !Fits(p, n, "entry count") ||
        !Enter(depth)) {
      return nullptr;
    }
    for (std::uint32_t i = 0; i < n && p != nullptr; ++i) {
      std::uint8_t length = 0;
      // A key is a 1-byte length followed by raw bytes with no tag. Only the value after it is a
      // tagged element, and the key bytes are stepped over unread.
      if ((p = Field(p, length, "key length")) == nullptr || !Fits(p, length, "key length")) {
        return nullptr;
      }
      p = Element(p + length, depth + 1, "map value");
    }
    return p;
  }

  const std::uint8_t* end_;
  std::string error_;
};

std::string TextAt(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A length field of a checked value, cut to the bytes that are there.
template <typename T>
std::size_t LengthAt(const std::uint8_t*& p, const std::uint8_t* end) {
  // The length is cut to the bytes present. A declared length of 300 with 120 bytes after the
  // field gives 120, so reads stay inside the span whatever bytes are passed.
  auto n = static_cast<std::size_t>(Load<T>(p, end));
  // The cursor moves past the field even when the field is cut short, but never past end.
  p += std::min(sizeof(T), static_cast<std::size_t>(end - p));
  return std::min(n, static_cast<std::size_t>(end - p));
}

}  // namespace

common::StatusOr<std::size_t> Check(Bytes bytes) {
  Walker walker(bytes.data() + bytes.size());
  const std::uint8_t* end = walker.Value(bytes.data(), 0);
  if (walker.failed()) return common::Status::Error(walker.TakeError());
  // No value: the 00 byte is read, an empty input gives nothing.
  if (end == bytes.data()) return bytes.empty() ? 0 : 1;
  return static_cast<std::size_t>(end - bytes.data());
}

std::size_t Skip(Bytes bytes, std::size_t pos) {
  if (pos >= bytes.size()) return bytes.size();
  // The small kinds without the walker: most elements of a long list.
  const std::size_t left = bytes.size() - pos - 1;
  // left counts the bytes after the tag. With pos 7 in 10 bytes, left is 2, so an INT there ends
  // at 10, not at 12.
  switch (bytes[pos]) {
    case common::DT_BYTE:
      return pos + 1 + std::min<std::size_t>(1, left);
    case common::DT_SHORT:
      return pos + 1 + std::min<std::size_t>(2, left);
    case common::DT_INT:
      return pos + 1 + std::min<std::size_t>(4, left);
    case common::DT_LONG:
      return pos + 1 + std::min<std::size_t>(8, left);
    case common::DT_TINY_STRING:
    case common::DT_STRING:
    case common::DT_LONG_STRING:
    case common::DT_LONG_BYTES: {
      std::optional<Bytes> payload = PayloadAt(bytes, pos);
      // PayloadAt always returns a span for these four kinds, and its clamped length keeps the
      // result within bytes.
      return static_cast<std::size_t>(payload->data() + payload->size() - bytes.data());
    }
    default:
      break;
  }
  Walker walker(bytes.data() + bytes.size());
  const std::uint8_t* end = walker.Value(bytes.data() + pos, 0);
  // Only bytes that were not checked fail; stop at their end.
  if (end == nullptr) return bytes.size();
  // A 00 tag has no payload; stepping one byte over it keeps a walk over elements moving.
  if (end == bytes.data() + pos) return pos + 1;
  return static_cast<std::size_t>(end - bytes.data());
}

std::optional<Bytes> PayloadAt(Bytes bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const std::uint8_t* end = bytes.data() + bytes.size();
  // p starts just after the tag byte, and LengthAt then moves it past the length field to the
  // payload. LONG_BYTES is read as unsigned here because Check already refused a negative length.
  const std::uint8_t* p = bytes.data() + pos + 1;
  std::size_t n = 0;
  switch (bytes[pos]) {
    case common::DT_TINY_STRING:
      n = LengthAt<std::uint8_t>(p, end);
      break;
    case common::DT_STRING:
      n = LengthAt<std::uint16_t>(p, end);
      break;
    case common::DT_LONG_STRING:
    case common::DT_LONG_BYTES:
      n = LengthAt<std::uint32_t>(p, end);
      break;
    default:
      return std::nullopt;
  }
  return Bytes(p, n);
}

std::string_view KeyAt(Bytes bytes, std::size_t pos) {
  if (pos >= bytes.size()) return {};
  // The key length byte is clamped to what follows: a length of 9 with 4 bytes left gives a 4-byte
  // key.
  std::size_t n = std::min<std::size_t>(bytes[pos], bytes.size() - pos - 1);
  return std::string_view(reinterpret_cast<const char*>(bytes.data() + pos + 1), n);
}

std::size_t ValueOf(Bytes bytes, std::size_t pos) {
  if (pos >= bytes.size()) return bytes.size();
  return std::min(bytes.size(), pos + 1 + bytes[pos]);
}

std::unique_ptr<common::TYPE> Make(const std::shared_ptr<const void>& owner, Bytes bytes,
                                   std::size_t pos) {
  // A position past the end gives null, as does a 00 tag, which falls to the default case.
  if (pos >= bytes.size()) return nullptr;
  const std::uint8_t* end = bytes.data() + bytes.size();
  const std::uint8_t* p = bytes.data() + pos + 1;
  switch (bytes[pos]) {
    case common::DT_BYTE:
      return std::make_unique<BYTE>(Load<std::uint8_t>(p, end));
    case common::DT_SHORT:
      return std::make_unique<SHORT>(Load<std::int16_t>(p, end));
    case common::DT_INT:
      return std::make_unique<INT>(Load<std::int32_t>(p, end));
    case common::DT_LONG:
      return std::make_unique<LONG>(Load<std::int64_t>(p, end));
    case common::DT_TINY_STRING: {
      std::size_t n = LengthAt<std::uint8_t>(p, end);
      return std::make_unique<TINY_STRING>(TextAt(p, n));
    }
    case common::DT_STRING: {
      std::size_t n = LengthAt<std::uint16_t>(p, end);
      return std::make_unique<STRING>(TextAt(p, n));
    }
    case common::DT_LONG_STRING: {
      std::size_t n = LengthAt<std::uint32_t>(p, end);
      return std::make_unique<LONG_STRING>(TextAt(p, n));
    }
    case common::DT_LONG_BYTES: {
      std::size_t n = LengthAt<std::uint32_t>(p, end);
      return std::make_unique<LONG_BYTES>(common::ByteBuffer(p, p + n));
    }
    case common::DT_INTS: {
      std::size_t n = LengthAt<std::uint16_t>(p, end);
      // n is clamped to the bytes left, not to that number divided by 4. With a count of 10 and 12
      // bytes after it, n is 10; values 0 to 2 are read, and values 3 to 9 read as 0 because Load
      // then finds fewer than 4 bytes.
      std::vector<std::int32_t> values(n);
      for (std::size_t i = 0; i < n; ++i, p += std::min<std::ptrdiff_t>(4, end - p)) {
        values[i] = Load<std::int32_t>(p, end);
      }
      return std::make_unique<INTS>(std::move(values));
    }
    case common::DT_STRINGS: {
      std::size_t n = LengthAt<std::uint16_t>(p, end);
      std::vector<std::string> texts;
      // n is at most the number of bytes left, which bounds this reservation; each length read in
      // the loop is clamped too, so p stays within end.
      texts.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t length = LengthAt<std::uint16_t>(p, end);
        texts.push_back(TextAt(p, length));
        p += length;
      }
      return std::make_unique<STRINGS>(std::move(texts));
    }
    case common::DT_TLIST: {
      // The count is taken as declared, without clamping, because Check already bounded it by the
      // bytes that were left.
      auto n = static_cast<std::uint32_t>(Load<std::uint32_t>(p, end));
      // Elements begin after the tag byte and the 4-byte count, and min keeps the subspan from
      // starting past the end. The view runs to the end of bytes, not just to the end of this
      // container's elements, and it carries the count n.
      std::size_t first = std::min(bytes.size(), pos + 5);
      return std::make_unique<TLIST>(ValueList(EncodedElements{owner, bytes.subspan(first), n}));
    }
    case common::DT_TMAP: {
      auto n = static_cast<std::uint32_t>(Load<std::uint32_t>(p, end));
      std::size_t first = std::min(bytes.size(), pos + 5);
      return std::make_unique<TMAP>(ValueMap(EncodedElements{owner, bytes.subspan(first), n}));
    }
    default:
      return nullptr;
  }
}

}  // namespace ProtocolExtension::encoded

namespace ProtocolExtension {

const common::TYPE* ElementSlot::Build(const std::shared_ptr<const void>& owner,
                                       std::span<const std::uint8_t> bytes, std::size_t pos) {
  // Any heap value from an earlier build is dropped first, so the slot holds one value at a time,
  // and the returned pointer lasts until the next Build.
  heap_.reset();
  if (pos < bytes.size()) {
    const std::uint8_t* end = bytes.data() + bytes.size();
    const std::uint8_t* p = bytes.data() + pos + 1;
    auto text = [&] {
      // text is called only for the three text tags, for which PayloadAt always returns a span.
      std::span<const std::uint8_t> t = *encoded::PayloadAt(bytes, pos);
      return std::string(reinterpret_cast<const char*>(t.data()), t.size());
    };
    // Scalars and texts are built in the inline slot without a heap object for the value; every
    // other kind goes on to Make.
    switch (bytes[pos]) {
      case common::DT_BYTE:
        return &inline_.emplace<BYTE>(encoded::Load<std::uint8_t>(p, end));
      case common::DT_SHORT:
        return &inline_.emplace<SHORT>(encoded::Load<std::int16_t>(p, end));
      case common::DT_INT:
        return &inline_.emplace<INT>(encoded::Load<std::int32_t>(p, end));
      case common::DT_LONG:
        return &inline_.emplace<LONG>(encoded::Load<std::int64_t>(p, end));
      case common::DT_TINY_STRING:
        return &inline_.emplace<TINY_STRING>(text());
      case common::DT_STRING:
        return &inline_.emplace<STRING>(text());
      case common::DT_LONG_STRING:
        return &inline_.emplace<LONG_STRING>(text());
      default:
        break;
    }
  }
  // The inline slot is emptied so that a stale scalar does not sit beside the heap value. A
  // position past the end also ends up here, and Make returns null for it.
  inline_.emplace<std::monostate>();
  heap_ = encoded::Make(owner, bytes, pos);
  return heap_.get();
}

}  // namespace ProtocolExtension
