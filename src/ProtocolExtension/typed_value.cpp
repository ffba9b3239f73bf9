#include "ProtocolExtension/typed_value.h"

#include <charconv>
#include <cmath>

#include "ByteOrder/byte_order.h"
#include "common/log.h"

namespace ProtocolExtension {

namespace {

// The element counts of INTS and STRINGS and the length of tiny bytes are
// short fields. Writing more elements than the field can say would leave the
// reader out of step with the rest of the stream, so the surplus is dropped.
constexpr std::size_t kMaxInts = 32767;
constexpr std::size_t kMaxStrings = 65535;

void WriteStringsPayload(common::ByteBuffer& buffer, std::span<const std::string> texts) {
  std::size_t n = std::min(texts.size(), kMaxStrings);
  ByteOrder::WriteInt16(buffer, static_cast<std::int16_t>(static_cast<std::uint16_t>(n)));
  for (std::size_t i = 0; i < n; ++i) ByteOrder::WriteString(buffer, texts[i]);
}

std::string NullText() { return "null"; }

}  // namespace

std::optional<bool> ParseTruthWord(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string FloatToString(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  std::string out(text, result.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

void BYTE::WriteStream(common::ByteBuffer& buffer) const { buffer.push_back(Data); }
void SHORT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt16(buffer, Data); }
void INT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt32(buffer, Data); }
void LONG::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteInt64(buffer, Data); }

bool FLOAT::ToBool(bool) const {
  // NaN and infinities are not zero after truncation either.
  return std::trunc(Data) != 0;
}
void FLOAT::WriteStream(common::ByteBuffer& buffer) const { ByteOrder::WriteFloat(buffer, Data); }

template <>
void TextValue<common::DT_TINY_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteTinyString(buffer, Data);
}
template <>
void TextValue<common::DT_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteString(buffer, Data);
}
template <>
void TextValue<common::DT_LONG_STRING>::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteLongString(buffer, Data);
}

void LONG_BYTES::WriteStream(common::ByteBuffer& buffer) const {
  if (!Data) {
    ByteOrder::WriteInt32(buffer, 0);
    return;
  }
  std::size_t n = std::min(Data->size(), ByteOrder::kLongStringCap);
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(n));
  buffer.insert(buffer.end(), Data->begin(), Data->begin() + static_cast<std::ptrdiff_t>(n));
}

std::string INTS::ToString() const {
  std::string out = "int[";
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(Data[i]);
  }
  out += ']';
  return out;
}

void INTS::WriteStream(common::ByteBuffer& buffer) const {
  std::size_t n = std::min(Data.size(), kMaxInts);
  ByteOrder::WriteInt16(buffer, static_cast<std::int16_t>(n));
  for (std::size_t i = 0; i < n; ++i) ByteOrder::WriteInt32(buffer, Data[i]);
}

std::string STRINGS::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (i > 0) out += '\n';
    out += Data[i];
  }
  return out;
}

void STRINGS::WriteStream(common::ByteBuffer& buffer) const { WriteStringsPayload(buffer, Data); }

std::string TLIST::ToString() const {
  std::string out = "(TLIST){";
  for (std::size_t i = 0; i < Data.size(); ++i) {
    if (i > 0) out += ',';
    out += Data[i] ? Data[i]->ToString() : NullText();
  }
  out += '}';
  return out;
}

void TLIST::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(Data.size()));
  for (const auto& value : Data) WriteTagged(buffer, value.get());
}

std::string TMAP::ToString() const {
  std::string out = "(TMAP){";
  for (const auto& [key, value] : Data) {
    out += key;
    out += '=';
    out += value ? value->ToString() : NullText();
    out += ',';
  }
  out += '}';
  return out;
}

void TMAP::WriteStream(common::ByteBuffer& buffer) const {
  ByteOrder::WriteInt32(buffer, static_cast<std::int32_t>(Data.size()));
  for (const auto& [key, value] : Data) {
    ByteOrder::WriteTinyString(buffer, key);
    WriteTagged(buffer, value.get());
  }
}

void TMAP::AppendString(std::string key, std::string text) {
  Set(std::move(key), std::make_unique<STRING>(std::move(text)));
}
void TMAP::AppendTinyString(std::string key, std::string text) {
  Set(std::move(key), std::make_unique<TINY_STRING>(std::move(text)));
}
void TMAP::AppendLong(std::string key, std::int64_t value) {
  Set(std::move(key), std::make_unique<LONG>(value));
}
void TMAP::AppendByte(std::string key, std::uint8_t value) {
  Set(std::move(key), std::make_unique<BYTE>(value));
}
void TMAP::AppendBool(std::string key, bool value) {
  Set(std::move(key), std::make_unique<BYTE>(value ? 1 : 0));
}
void TMAP::AppendAsSTRINGS(std::string key, std::string text, bool isNil) {
  Set(std::move(key), NewSTRINGS(std::move(text), isNil));
}
void TMAP::AppendArrayAsSTRINGS(std::string key, std::vector<std::string> texts, bool isNil) {
  Set(std::move(key), NewArraySTRINGS(std::move(texts), isNil));
}

const common::TYPE* TMAP::Find(std::string_view key) const {
  auto it = Data.find(key);
  return it == Data.end() ? nullptr : it->second.get();
}

std::string TMAP::GetString(std::string_view key) const {
  const common::TYPE* value = Find(key);
  if (value == nullptr) return {};
  if (auto* v = dynamic_cast<const TINY_STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const LONG_STRING*>(value)) return v->Data;
  if (auto* v = dynamic_cast<const STRINGS*>(value)) return v->ToString();
  if (common::DebugMode) {
    throw TypeError("Not supported type in TMAP: " + std::to_string(value->Type()));
  }
  return {};
}

std::optional<std::span<const std::uint8_t>> TMAP::GetLongBytes(std::string_view key) const {
  auto* value = dynamic_cast<const LONG_BYTES*>(Find(key));
  if (value == nullptr) return std::nullopt;
  if (!value->Data) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(*value->Data);
}

std::unique_ptr<TMAP> NewTMAP() { return std::make_unique<TMAP>(); }

std::unique_ptr<STRINGS> NewSTRINGS(std::string text, bool isNil) {
  auto out = std::make_unique<STRINGS>();
  if (!isNil) out->Data.push_back(std::move(text));
  return out;
}

std::unique_ptr<STRINGS> NewArraySTRINGS(std::vector<std::string> texts, bool isNil) {
  auto out = std::make_unique<STRINGS>();
  if (!isNil) out->Data = std::move(texts);
  return out;
}

void WriteTagged(common::ByteBuffer& buffer, const common::TYPE* value) {
  if (value == nullptr) {
    buffer.push_back(common::DT_NULL);
    return;
  }
  if (dynamic_cast<const StreamType*>(value) == nullptr) markType(buffer, value->Type());
  value->WriteStream(buffer);
}

void WriteTinyString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_TINY_STRING);
  ByteOrder::WriteTinyString(buffer, text);
}

void WriteString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_STRING);
  ByteOrder::WriteString(buffer, text);
}

void WriteLongString(common::ByteBuffer& buffer, std::string_view text, bool allowNull) {
  if (allowNull && text.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_LONG_STRING);
  ByteOrder::WriteLongString(buffer, text);
}

void WriteStringList(common::ByteBuffer& buffer, std::span<const std::string> texts,
                     bool allowNull) {
  if (allowNull && texts.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_STRINGS);
  WriteStringsPayload(buffer, texts);
}

void WriteInt64(common::ByteBuffer& buffer, std::int64_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_LONG);
  ByteOrder::WriteInt64(buffer, value);
}

void WriteInt32(common::ByteBuffer& buffer, std::int32_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_INT);
  ByteOrder::WriteInt32(buffer, value);
}

void WriteInt16(common::ByteBuffer& buffer, std::int16_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_SHORT);
  ByteOrder::WriteInt16(buffer, value);
}

void WriteFloat32(common::ByteBuffer& buffer, float value, bool allowNull) {
  if (allowNull && value == 0.0f) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_FLOAT);
  ByteOrder::WriteFloat(buffer, value);
}

void WriteByte(common::ByteBuffer& buffer, std::uint8_t value, bool allowNull) {
  if (allowNull && value == 0) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_BYTE);
  buffer.push_back(value);
}

void WriteTinyBytes(common::ByteBuffer& buffer, std::span<const std::uint8_t> bytes,
                    bool allowNull) {
  if (allowNull && bytes.empty()) return buffer.push_back(common::DT_NULL);
  markType(buffer, common::DT_TINY_BYTES);
  std::size_t n = std::min(bytes.size(), ByteOrder::kTinyStringCap);
  buffer.push_back(static_cast<std::uint8_t>(n));
  buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

void WriteBool(common::ByteBuffer& buffer, bool value, bool allowNull) {
  WriteByte(buffer, value ? 1 : 0, allowNull);
}

}  // namespace ProtocolExtension
