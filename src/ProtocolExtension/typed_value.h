#pragma once

// The data server's typed value format: the in-memory value kinds (each a
// common::TYPE holding one field `Data`), the tagged writers that put a value
// straight into a byte buffer, and the fixed answers.
//
// A tagged value is a type code byte followed by a payload; the single byte
// 00 means no value. WriteStream of an in-memory kind appends the payload
// only; the streaming builders (stream_builders.h) write their own code.
// Values are built, written and read by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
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

// A list of values; an element may be null (written as 00).
class TLIST final : public common::TYPE {
 public:
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override;
  ProtocolTYPE Type() const override { return common::DT_TLIST; }
  void WriteStream(common::ByteBuffer& buffer) const override;
  void Add(std::unique_ptr<common::TYPE> value) { Data.push_back(std::move(value)); }
  std::vector<std::unique_ptr<common::TYPE>> Data;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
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
  using Map =
      std::unordered_map<std::string, std::unique_ptr<common::TYPE>, KeyHash, std::equal_to<>>;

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
  const common::TYPE* Find(std::string_view key) const;

  // The text of a text kind, the texts of a STRINGS joined by "\n"; "" for a
  // missing key or a null value. Any other kind gives "", or in debug mode
  // throws TypeError("Not supported type in TMAP: <code>").
  std::string GetString(std::string_view key) const;

  // The bytes of a LONG_BYTES value (empty when it holds none); nullopt when
  // the key is missing or holds another kind.
  std::optional<std::span<const std::uint8_t>> GetLongBytes(std::string_view key) const;

  Map Data;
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
