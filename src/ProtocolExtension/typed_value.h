#pragma once

// The data server's typed value format: the in-memory value kinds (each a
// common::TYPE holding one field `Data`), the tagged writers that put a value
// straight into a byte buffer, and the fixed answers.
//
// A tagged value is a type code byte followed by a payload; the single byte
// 00 means no value. WriteStream of an in-memory kind appends the payload
// only; the streaming builders (stream_builders.h) write their own code.
// Values are built, written and read by one thread at a time.
//
// Decoded lists and maps (decode.h) cost memory in proportion to the bytes
// received: they keep their elements as the received bytes, shared with
// the packet's body, and build an element only when a reader reaches it
// (ValueList, ValueMap). Scalars, texts, byte arrays, INTS and STRINGS are
// built whole when reached. Changing a decoded list or map first builds all
// its elements. What a list or map hands out lives by one rule for both
// forms, built or decoded: ValueList and ValueMap state it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "common/enums.h"
#include "common/interfaces.h"

namespace ProtocolExtension {

using common::ProtocolTYPE;

// The truth words: "1", "t", "T", "TRUE", "true", "True" and their false
// counterparts. Anything else (blanks included) is no word.
std::optional<bool> ParseTruthWord(std::string_view text);

// The shortest exponent form that reads back as the same float32:
// 1.5E+00, 1E+02, 0E+00.
std::string FloatToString(float value);

class BYTE final : public common::TYPE {
 public:
  explicit BYTE(std::uint8_t data = 0) : Data(data) {}
  float NumberValue() const override { return Data; }
  bool ToBool(bool) const override { return Data != 0; }
  std::string ToString() const override { return std::to_string(Data); }
  ProtocolTYPE Type() const override { return common::DT_BYTE; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::uint8_t Data;
};

class SHORT final : public common::TYPE {
 public:
  explicit SHORT(std::int16_t data = 0) : Data(data) {}
  float NumberValue() const override { return static_cast<float>(Data); }
  bool ToBool(bool) const override { return Data != 0; }
  std::string ToString() const override { return std::to_string(Data); }
  ProtocolTYPE Type() const override { return common::DT_SHORT; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::int16_t Data;
};

class INT final : public common::TYPE {
 public:
  explicit INT(std::int32_t data = 0) : Data(data) {}
  float NumberValue() const override { return static_cast<float>(Data); }
  bool ToBool(bool) const override { return Data != 0; }
  std::string ToString() const override { return std::to_string(Data); }
  ProtocolTYPE Type() const override { return common::DT_INT; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::int32_t Data;
};

class LONG final : public common::TYPE {
 public:
  explicit LONG(std::int64_t data = 0) : Data(data) {}
  float NumberValue() const override { return static_cast<float>(Data); }
  bool ToBool(bool) const override { return Data != 0; }
  std::string ToString() const override { return std::to_string(Data); }
  ProtocolTYPE Type() const override { return common::DT_LONG; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::int64_t Data;
};

class FLOAT final : public common::TYPE {
 public:
  explicit FLOAT(float data = 0) : Data(data) {}
  float NumberValue() const override { return Data; }
  // The value truncated toward zero is tested: 0.5 is false, -1.5 true.
  bool ToBool(bool) const override;
  std::string ToString() const override { return FloatToString(Data); }
  ProtocolTYPE Type() const override { return common::DT_FLOAT; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  float Data;
};

// The three text kinds differ only in their length field.
template <ProtocolTYPE Code>
class TextValue final : public common::TYPE {
 public:
  TextValue() = default;
  explicit TextValue(std::string data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override {
    return ParseTruthWord(Data).value_or(defaultValue);
  }
  std::string ToString() const override { return Data; }
  ProtocolTYPE Type() const override { return Code; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::string Data;
};
using TINY_STRING = TextValue<common::DT_TINY_STRING>;
using STRING = TextValue<common::DT_STRING>;
using LONG_STRING = TextValue<common::DT_LONG_STRING>;
template <>
void TINY_STRING::WriteStream(common::ByteBuffer& buffer) const;
template <>
void STRING::WriteStream(common::ByteBuffer& buffer) const;
template <>
void LONG_STRING::WriteStream(common::ByteBuffer& buffer) const;

class LONG_BYTES final : public common::TYPE {
 public:
  LONG_BYTES() = default;
  explicit LONG_BYTES(std::optional<common::ByteBuffer> data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return Data.has_value() || defaultValue; }
  std::string ToString() const override { return "[]byte"; }
  ProtocolTYPE Type() const override { return common::DT_LONG_BYTES; }
  // Length as int32 (0 when there are no bytes), then the bytes.
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::optional<common::ByteBuffer> Data;
};

// At most 32767 elements are written (the count is read back signed).
class INTS final : public common::TYPE {
 public:
  INTS() = default;
  explicit INTS(std::vector<std::int32_t> data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override;
  ProtocolTYPE Type() const override { return common::DT_INTS; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::vector<std::int32_t> Data;
};

// At most 65535 texts are written, each cut to 32767 bytes.
class STRINGS final : public common::TYPE {
 public:
  STRINGS() = default;
  explicit STRINGS(std::vector<std::string> data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override {
    return ParseTruthWord(ToString()).value_or(defaultValue);
  }
  // The texts joined by "\n".
  std::string ToString() const override;
  ProtocolTYPE Type() const override { return common::DT_STRINGS; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  std::vector<std::string> Data;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// A look at one element of a list or one value of a map: the value, or null
// for an empty slot. It owns nothing; how long the value lives is said where
// the look is handed out.
class ValueRef {
 public:
  ValueRef() = default;
  explicit ValueRef(const common::TYPE* value) : value_(value) {}
  const common::TYPE* get() const { return value_; }
  const common::TYPE* operator->() const { return value_; }
  const common::TYPE& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }
  friend bool operator==(const ValueRef& ref, std::nullptr_t) { return ref.value_ == nullptr; }

 private:
  const common::TYPE* value_ = nullptr;
};

// The elements of a decoded list or the entries of a decoded map as they
// were received: `bytes` runs from the first element (or entry) on, and
// `owner` keeps those bytes alive and unchanged.
struct EncodedElements {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  std::uint32_t count = 0;  // elements or entries, as encoded
};

// Room for one element built while iterating: a number or text is built in
// place, anything else on the heap, so that walking a long list of small
// elements allocates nothing per element.
class ElementSlot {
 public:
  // Builds the checked element at `pos` (encoded_value.h: Make), replacing
  // what the slot held.
  const common::TYPE* Build(const std::shared_ptr<const void>& owner,
                            std::span<const std::uint8_t> bytes, std::size_t pos);
  void Clear() {
    inline_.emplace<std::monostate>();
    heap_.reset();
  }

 private:
  std::variant<std::monostate, BYTE, SHORT, INT, LONG, TINY_STRING, STRING, LONG_STRING> inline_;
  std::unique_ptr<common::TYPE> heap_;
};

// The elements of a TLIST. A list built in memory owns its elements. A
// decoded list keeps them encoded (the decoder checked them all) and builds
// an element only when it is reached, so it costs its bytes and not an
// object per element; push_back first builds them all.
// How long what a list hands out lives, built or decoded alike:
// - an element from operator[] lives until the list is destroyed or
//   assigned to; push_back leaves it where it is;
// - an element seen through an iterator lives until the iterator moves on;
//   push_back ends the list's iterators.
// operator[] on a decoded list steps forward from the last index asked
// for: meant for a few look-ups, not for walking a long list (iterate
// instead).
class ValueList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ValueRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ValueRef;

    const_iterator() = default;
    const_iterator(const const_iterator& other)
        : list_(other.list_), index_(other.index_), pos_(other.pos_) {}
    const_iterator& operator=(const const_iterator& other);
    ValueRef operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class ValueList;
    const_iterator(const ValueList* list, std::size_t index) : list_(list), index_(index) {}

    const ValueList* list_ = nullptr;
    std::size_t index_ = 0;
    std::size_t pos_ = 0;  // decoded: where element index_ starts
    mutable ElementSlot slot_;
    mutable const common::TYPE* current_ = nullptr;
    mutable bool built_ = false;
  };

  ValueList() = default;
  explicit ValueList(EncodedElements encoded);
  // The elements, encoded or built, and what operator[] handed out go to
  // the new list; the one moved from is left empty and built, like a
  // moved-from std::vector, with no view of the bytes that went. Unlike a
  // vector's, the iterators of both end.
  ValueList(ValueList&& other) noexcept;
  ValueList& operator=(ValueList&& other) noexcept;

  std::size_t size() const { return decoded_ ? encoded_.count : owned_.size(); }
  bool empty() const { return size() == 0; }
  // The element at `index`; null past the end.
  ValueRef operator[](std::size_t index) const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  void push_back(std::unique_ptr<common::TYPE> value);
  // Whether the elements are still encoded (the list was decoded).
  bool encoded() const { return decoded_; }

 private:
  void BuildAll();

  std::vector<std::unique_ptr<common::TYPE>> owned_;
  bool decoded_ = false;
  EncodedElements encoded_;
  // operator[] on a decoded list: the elements built, by index, and where
  // the last one asked for starts. BuildAll makes them the list's own.
  mutable std::vector<std::pair<std::size_t, std::unique_ptr<common::TYPE>>> reached_;
  mutable std::size_t cursorIndex_ = 0;
  mutable std::size_t cursorPos_ = 0;
};

// The entries of a TMAP: a key maps to one value, and setting a key again
// replaces its value. A map built in memory owns its entries (a hash map,
// enumerated in no defined order). A decoded map keeps its entries encoded,
// in the order they came, and builds a value only when it is reached; of a
// key that came twice only the last entry counts (the earlier ones are
// marked, with a table of at most about the map's own size, when the map
// is first walked or its size asked for, and skipped). Changing a decoded
// map (insert_or_assign, erase) first builds all its entries.
// How long what a map hands out lives, built or decoded alike:
// - a value from Find, and the bytes TMAP::GetLongBytes views, live until
//   their own key is set again or erased, or the map is destroyed or
//   assigned to; a change under another key leaves them where they are;
// - a key and value seen through an iterator live until the iterator
//   moves on; any change ends the map's iterators.
// Find on a decoded map walks the entries: it is meant for the few keys a
// reader asks for.
class ValueMap {
 public:
  using Owned =
      std::unordered_map<std::string, std::unique_ptr<common::TYPE>, KeyHash, std::equal_to<>>;
  using Entry = std::pair<const std::string&, ValueRef>;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    const_iterator() = default;
    const_iterator(const const_iterator& other)
        : map_(other.map_), owned_(other.owned_), index_(other.index_), pos_(other.pos_) {}
    const_iterator& operator=(const const_iterator& other);
    Entry operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const;

   private:
    friend class ValueMap;
    const ValueMap* map_ = nullptr;
    Owned::const_iterator owned_;
    std::size_t index_ = 0;  // decoded: the entry's place among those received
    std::size_t pos_ = 0;    // decoded: where it starts
    mutable std::string key_;
    mutable ElementSlot slot_;
    mutable const common::TYPE* value_ = nullptr;
    mutable bool built_ = false;
  };

  ValueMap() = default;
  explicit ValueMap(EncodedElements encoded);
  // The entries, encoded or built, and what Find handed out go to the new
  // map; the one moved from is left empty and built, like a moved-from
  // std::vector, with no view of the bytes that went. Unlike a vector's,
  // the iterators of both end.
  ValueMap(ValueMap&& other) noexcept;
  ValueMap& operator=(ValueMap&& other) noexcept;

  // Distinct keys.
  std::size_t size() const {
    if (!decoded_) return owned_.size();
    MarkSuperseded();
    return distinct_;
  }
  bool empty() const { return size() == 0; }
  std::size_t count(std::string_view key) const;
  const_iterator begin() const;
  const_iterator end() const;
  void insert_or_assign(std::string key, std::unique_ptr<common::TYPE> value);
  std::size_t erase(std::string_view key);

  // The value under `key`, null when the key is missing or holds no value.
  // It lives until its key is set again or erased, or the map is destroyed
  // or assigned to.
  const common::TYPE* Find(std::string_view key) const;
  // Decoded: where the value of `key` starts in Encoded().bytes; none when
  // the key is missing or the map is not decoded.
  std::optional<std::size_t> FindEncoded(std::string_view key) const;
  // Whether the entries are still encoded (the map was decoded).
  bool encoded() const { return decoded_; }
  const EncodedElements& Encoded() const { return encoded_; }

 private:
  bool Superseded(std::size_t index) const {
    return !superseded_.empty() && ((superseded_[index / 64] >> (index % 64)) & 1u) != 0;
  }
  // Finds the repeated keys, once: on the first walk over the entries or
  // the first question about their number. Until then a look-up takes the
  // last entry of its key.
  void MarkSuperseded() const;
  void BuildAll();

  Owned owned_;
  bool decoded_ = false;
  EncodedElements encoded_;
  mutable bool marked_ = false;
  mutable std::size_t distinct_ = 0;
  // One bit per entry received, set for an entry whose key comes again
  // later; empty when no key came twice.
  mutable std::vector<std::uint64_t> superseded_;
  // What Find built, by key (null for a missing key). BuildAll makes each
  // value its key's entry.
  mutable std::vector<std::pair<std::string, std::unique_ptr<common::TYPE>>> found_;
  // A decoded map once changed: the owner of the bytes it was decoded from,
  // which views from GetLongBytes may still point into.
  std::shared_ptr<const void> received_;
};

// A list of values; an element may be null (written as 00).
class TLIST final : public common::TYPE {
 public:
  TLIST() = default;
  explicit TLIST(ValueList data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override;
  ProtocolTYPE Type() const override { return common::DT_TLIST; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  void Add(std::unique_ptr<common::TYPE> value) { Data.push_back(std::move(value)); }
  ValueList Data;
};

// Raised in debug mode by TMAP::GetString for a key that holds a value of a
// kind without a text; the calling thread's fault guard reports it.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A map from text key to value; a value may be null (written as 00). Setting
// an existing key replaces its value. Written in the map's own enumeration
// order; keys are cut to 127 bytes when written.
class TMAP final : public common::TYPE {
 public:
  using Map = ValueMap;

  TMAP() = default;
  explicit TMAP(ValueMap data) : Data(std::move(data)) {}
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  // "(TMAP){" + key=value, per entry, each followed by "," + "}".
  std::string ToString() const override;
  ProtocolTYPE Type() const override { return common::DT_TMAP; }
  void WriteStream(common::ByteBuffer& buffer) const override;

  void Set(std::string key, std::unique_ptr<common::TYPE> value) {
    Data.insert_or_assign(std::move(key), std::move(value));
  }
  void AppendString(std::string key, std::string text);
  void AppendTinyString(std::string key, std::string text);
  void AppendLong(std::string key, std::int64_t value);
  void AppendByte(std::string key, std::uint8_t value);
  void AppendBool(std::string key, bool value);
  void AppendAsSTRINGS(std::string key, std::string text, bool isNil);
  void AppendArrayAsSTRINGS(std::string key, std::vector<std::string> texts, bool isNil);

  // The value under `key`; null when the key is missing or holds no value.
  // It lives until its key is set again or erased, or the map is destroyed
  // or assigned to (ValueMap).
  const common::TYPE* Find(std::string_view key) const { return Data.Find(key); }

  // The text of a text kind, the texts of a STRINGS joined by "\n"; "" for a
  // missing key or a null value. Any other kind gives "", or in debug mode
  // throws TypeError("Not supported type in TMAP: <code>").
  std::string GetString(std::string_view key) const;

  // The bytes of a LONG_BYTES value (empty when it holds none); nullopt when
  // the key is missing or holds another kind. A decoded map hands out the
  // received bytes themselves. Either way they live as a value from Find
  // does: until their key is set again or erased, or the map is destroyed
  // or assigned to.
  std::optional<std::span<const std::uint8_t>> GetLongBytes(std::string_view key) const;

  ValueMap Data;
};

std::unique_ptr<TMAP> NewTMAP();
// A STRINGS of the one text, or of no text when isNil is set.
std::unique_ptr<STRINGS> NewSTRINGS(std::string text, bool isNil);
std::unique_ptr<STRINGS> NewArraySTRINGS(std::vector<std::string> texts, bool isNil);

// Base of the streaming builders (stream_builders.h): their WriteStream
// writes their own code byte first.
class StreamType : public common::TYPE {};

// Appends `value` as a tagged value: 00 for null; a streaming builder writes
// itself (its bytes begin with its own code); any other value its code byte
// and its WriteStream.
void WriteTagged(common::ByteBuffer& buffer, const common::TYPE* value);

// The code byte alone.
inline void markType(common::ByteBuffer& buffer, ProtocolTYPE code) { buffer.push_back(code); }

// Tagged writers. With allowNull an empty value (empty text or list, zero,
// false, no bytes) is written as the single byte 00; without it in full.
void WriteTinyString(common::ByteBuffer& buffer, std::string_view text, bool allowNull);
void WriteString(common::ByteBuffer& buffer, std::string_view text, bool allowNull);
void WriteLongString(common::ByteBuffer& buffer, std::string_view text, bool allowNull);
void WriteStringList(common::ByteBuffer& buffer, std::span<const std::string> texts,
                     bool allowNull);
void WriteInt64(common::ByteBuffer& buffer, std::int64_t value, bool allowNull);
void WriteInt32(common::ByteBuffer& buffer, std::int32_t value, bool allowNull);
void WriteInt16(common::ByteBuffer& buffer, std::int16_t value, bool allowNull);
// -0.0 compares equal to 0.0 and counts as empty too.
void WriteFloat32(common::ByteBuffer& buffer, float value, bool allowNull);
void WriteByte(common::ByteBuffer& buffer, std::uint8_t value, bool allowNull);
void WriteTinyBytes(common::ByteBuffer& buffer, std::span<const std::uint8_t> bytes,
                    bool allowNull);
void WriteBool(common::ByteBuffer& buffer, bool value, bool allowNull);

// Fixed answers: a BYTE 1 (01 01) for success; a BYTE 0 (01 00) for failure
// and for "nothing" (not the null byte).
inline void WriteOK(common::ByteBuffer& buffer) { buffer.insert(buffer.end(), {0x01, 0x01}); }
inline void WriteFail(common::ByteBuffer& buffer) { buffer.insert(buffer.end(), {0x01, 0x00}); }
inline void WriteNull(common::ByteBuffer& buffer) { buffer.insert(buffer.end(), {0x01, 0x00}); }

}  // namespace ProtocolExtension
