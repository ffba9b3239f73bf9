#pragma once

// Test-side readers of what the master sends to the data server: the raw
// records (item encoding, kinds 5, 6, 7, 13, 17, 18), the record bodies of
// texts, warnings and the realtime statistics, and the environment table of
// an agent check answer. They are written from the wire format alone, so
// that the end-to-end tests compare the master's bytes with an independent
// reading rather than with the master's own encoders.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "base/bytes.h"
#include "fakes/read_into.h"

namespace relay_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string TextOf(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// CRC-32 (IEEE) of the text's bytes as a signed 32-bit value: the hash the
// master gives a text the slave sent without one.
inline std::int32_t Crc32(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return static_cast<std::int32_t>(~crc);
}

// ------------------------------------------------------------ raw records

// A length prefix: one byte up to 127, else FE/FD/FC and 2, 3 or 4 bytes.
inline std::optional<std::uint32_t> ReadLength(ByteOrder::Reader& r) {
  auto first = r.Take(1);
  if (first.size() != 1) return std::nullopt;
  int width = first[0] == 0xFE ? 2 : first[0] == 0xFD ? 3 : first[0] == 0xFC ? 4 : 0;
  if (width == 0) {
    if (first[0] > 127) return std::nullopt;
    return first[0];
  }
  auto bytes = r.Take(static_cast<std::size_t>(width));
  if (bytes.size() != static_cast<std::size_t>(width)) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// `count` items, each a length prefix and its payload.
inline std::optional<std::vector<Bytes>> ReadItems(ByteOrder::Reader& r, std::uint32_t count) {
  std::vector<Bytes> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto n = ReadLength(r);
    if (!n || r.Remaining() < *n) return std::nullopt;
    auto payload = r.Take(*n);
    items.emplace_back(payload.begin(), payload.end());
  }
  return items;
}

// The items of a nested record held in one item's payload: the presence
// marker when nullable, the item count, the items, and nothing after them.
inline std::optional<std::vector<Bytes>> Nested(const Bytes& payload, bool nullable) {
  ByteOrder::Reader r(payload);
  if (nullable) {
    auto marker = r.Take(1);
    if (marker.size() != 1 || marker[0] != 0x01) return std::nullopt;
  }
  auto count = ReadLength(r);
  if (!count) return std::nullopt;
  auto items = ReadItems(r, *count);
  if (!items || !r.Empty()) return std::nullopt;
  return items;
}

// An encoded integer: the empty item is 0, else 1 to 8 bytes of two's
// complement, most significant first.
inline std::int64_t Enc(const Bytes& payload) {
  if (payload.empty()) return 0;
  std::uint64_t value = (payload[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::uint8_t b : payload) value = (value << 8) | b;
  return static_cast<std::int64_t>(value);
}

// A fixed-width big-endian item (2, 4 or 8 bytes), signed.
inline std::int64_t Fixed(const Bytes& payload) {
  EXPECT_TRUE(payload.size() == 2 || payload.size() == 4 || payload.size() == 8)
      << "fixed-width item of " << payload.size() << " bytes";
  return Enc(payload);
}

// A nullable text or byte sequence: 01 and the bytes; the empty item when
// absent or empty.
inline std::string NullableText(const Bytes& payload) {
  if (payload.empty()) return "";
  EXPECT_EQ(payload[0], 0x01);
  return std::string(payload.begin() + 1, payload.end());
}

struct RawRecord {
  std::int32_t kind = 0;
  std::vector<Bytes> items;  // the list's items, or the one item of kinds 17 and 18
};

// A top-level record as the data server receives it in a 722/2 body.
inline std::optional<RawRecord> ReadRawRecord(const Bytes& body) {
  ByteOrder::Reader r(body);
  RawRecord record;
  if (!fakes::ReadInto(r, record.kind)) return std::nullopt;
  std::uint32_t count = 1;
  if (record.kind != 17 && record.kind != 18) {
    auto n = ReadLength(r);
    if (!n) return std::nullopt;
    count = *n;
  }
  auto items = ReadItems(r, count);
  if (!items || !r.Empty()) return std::nullopt;
  record.items = std::move(*items);
  return record;
}

// ------------------------------------------------------------ record bodies

struct TextRecord {
  std::uint8_t div = 0;
  std::int32_t key = 0;
  std::string text;
};

// 01 2E, the kind, the hash, then the text with a 4-byte length (SQL), a
// 1-byte length (user ids) or a 2-byte length (every other kind).
inline std::optional<TextRecord> ReadTextRecord(const Bytes& body) {
  ByteOrder::Reader r(body);
  std::int16_t head = 0;
  TextRecord t;
  if (!fakes::ReadInto(r, head) || head != 302 || !fakes::ReadInto(r, t.div) ||
      !fakes::ReadInto(r, t.key)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  if (t.div == 2) {
    if (!fakes::ReadInto(r, length)) return std::nullopt;
  } else if (t.div == 9) {
    std::uint8_t n = 0;
    if (!fakes::ReadInto(r, n)) return std::nullopt;
    length = n;
  } else {
    std::uint16_t n = 0;
    if (!fakes::ReadInto(r, n)) return std::nullopt;
    length = n;
  }
  if (r.Remaining() != length) return std::nullopt;
  t.text = TextOf(r.Take(length));
  return t;
}

// ------------------------------------------------------------ tagged values

// One tagged value of the kinds the master writes into records and answers:
// the code, then a fixed-width big-endian number, a float, or a length (1, 2
// or 4 bytes by the kind) and the bytes.
struct Tagged {
  int code = 0;  // 0: the null byte
  std::int64_t number = 0;
  float real = 0;
  std::string bytes;  // texts and byte strings
};

inline std::optional<Tagged> ReadTagged(ByteOrder::Reader& r) {
  Tagged t;
  std::uint8_t code = 0;
  if (!fakes::ReadInto(r, code)) return std::nullopt;
  t.code = code;
  auto sized = [&](std::size_t width) -> bool {
    std::uint32_t n = 0;
    if (width == 1) {
      std::uint8_t v = 0;
      if (!fakes::ReadInto(r, v)) return false;
      n = v;
    } else if (width == 2) {
      std::uint16_t v = 0;
      if (!fakes::ReadInto(r, v)) return false;
      n = v;
    } else if (!fakes::ReadInto(r, n)) {
      return false;
    }
    if (r.Remaining() < n) return false;
    t.bytes = TextOf(r.Take(n));
    return true;
  };
  switch (code) {
    case common::DT_NULL:
      return t;
    case common::DT_BYTE: {
      std::uint8_t v = 0;
      if (!fakes::ReadInto(r, v)) return std::nullopt;
      t.number = v;
      return t;
    }
    case common::DT_SHORT: {
      std::int16_t v = 0;
      if (!fakes::ReadInto(r, v)) return std::nullopt;
      t.number = v;
      return t;
    }
    case common::DT_INT: {
      std::int32_t v = 0;
      if (!fakes::ReadInto(r, v)) return std::nullopt;
      t.number = v;
      return t;
    }
    case common::DT_LONG:
      if (!fakes::ReadInto(r, t.number)) return std::nullopt;
      return t;
    case common::DT_FLOAT: {
      std::uint32_t bits = 0;
      if (!fakes::ReadInto(r, bits)) return std::nullopt;
      std::memcpy(&t.real, &bits, sizeof bits);
      return t;
    }
    case common::DT_TINY_STRING:
    case common::DT_TINY_BYTES:
      if (!sized(1)) return std::nullopt;
      return t;
    case common::DT_STRING:
      if (!sized(2)) return std::nullopt;
      return t;
    case common::DT_LONG_STRING:
      if (!sized(4)) return std::nullopt;
      return t;
    default:
      return std::nullopt;
  }
}

struct MapEntry {
  std::string key;
  Tagged value;
};

// A streamed map: 32, the entry count, then per entry a key with a 1-byte
// length and a tagged value; nothing after it.
inline std::optional<std::vector<MapEntry>> ReadMapAt(ByteOrder::Reader& r) {
  std::uint8_t code = 0;
  std::int32_t count = 0;
  if (!fakes::ReadInto(r, code) || code != common::DT_TMAP || !fakes::ReadInto(r, count)) {
    return std::nullopt;
  }
  std::vector<MapEntry> out;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t n = 0;
    if (!fakes::ReadInto(r, n) || r.Remaining() < n) return std::nullopt;
    MapEntry e;
    e.key = TextOf(r.Take(n));
    auto value = ReadTagged(r);
    if (!value) return std::nullopt;
    e.value = *value;
    out.push_back(std::move(e));
  }
  return out;
}

inline std::optional<std::vector<MapEntry>> ReadMap(const Bytes& body) {
  ByteOrder::Reader r(body);
  auto map = ReadMapAt(r);
  if (!map || !r.Empty()) return std::nullopt;
  return map;
}

// A list of maps: 31, the element count, then each map.
inline std::optional<std::vector<std::vector<MapEntry>>> ReadMapList(const Bytes& body) {
  ByteOrder::Reader r(body);
  std::uint8_t code = 0;
  std::int32_t count = 0;
  if (!fakes::ReadInto(r, code) || code != common::DT_TLIST || !fakes::ReadInto(r, count)) {
    return std::nullopt;
  }
  std::vector<std::vector<MapEntry>> out;
  for (std::int32_t i = 0; i < count; ++i) {
    auto map = ReadMapAt(r);
    if (!map) return std::nullopt;
    out.push_back(std::move(*map));
  }
  if (!r.Empty()) return std::nullopt;
  return out;
}

// 01 39 and ten tagged values, a zero value being the null byte.
inline std::optional<std::vector<Tagged>> ReadWarningRecord(const Bytes& body) {
  ByteOrder::Reader r(body);
  std::int16_t head = 0;
  if (!fakes::ReadInto(r, head) || head != 313) return std::nullopt;
  std::vector<Tagged> values;
  for (int i = 0; i < 10; ++i) {
    auto value = ReadTagged(r);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  if (!r.Empty()) return std::nullopt;
  return values;
}

inline std::vector<int> Codes(const std::vector<Tagged>& values) {
  std::vector<int> codes;
  for (const Tagged& v : values) codes.push_back(v.code);
  return codes;
}

struct RealtimeEntry {
  std::int16_t key = 0;
  std::uint8_t type = 0;
  std::int64_t integer = 0;  // DT_INT and DT_LONG
  float real = 0;            // DT_FLOAT
};

struct RealtimeRecord {
  std::int64_t time = 0;
  std::uint8_t one = 0;
  std::int32_t agentId = 0;
  std::vector<RealtimeEntry> entries;

  const RealtimeEntry* Find(std::int16_t key) const {
    for (const RealtimeEntry& e : entries) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
  std::vector<std::int16_t> Keys() const {
    std::vector<std::int16_t> keys;
    for (const RealtimeEntry& e : entries) keys.push_back(e.key);
    return keys;
  }
};

// 00 67, the time, 01, the agent id, the entry count, the entries.
inline std::optional<RealtimeRecord> ReadRealtimeRecord(const Bytes& body) {
  ByteOrder::Reader r(body);
  std::int16_t head = 0;
  std::uint16_t count = 0;
  RealtimeRecord rt;
  if (!fakes::ReadInto(r, head) || head != 103 || !fakes::ReadInto(r, rt.time) ||
      !fakes::ReadInto(r, rt.one) || !fakes::ReadInto(r, rt.agentId) ||
      !fakes::ReadInto(r, count)) {
    return std::nullopt;
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    RealtimeEntry e;
    if (!fakes::ReadInto(r, e.key) || !fakes::ReadInto(r, e.type)) return std::nullopt;
    if (e.type == common::DT_INT) {
      std::int32_t v = 0;
      if (!fakes::ReadInto(r, v)) return std::nullopt;
      e.integer = v;
    } else if (e.type == common::DT_LONG) {
      if (!fakes::ReadInto(r, e.integer)) return std::nullopt;
    } else if (e.type == common::DT_FLOAT) {
      std::uint32_t bits = 0;
      if (!fakes::ReadInto(r, bits)) return std::nullopt;
      std::memcpy(&e.real, &bits, sizeof bits);
    } else {
      return std::nullopt;
    }
    rt.entries.push_back(e);
  }
  if (!r.Empty()) return std::nullopt;
  return rt;
}

// ------------------------------------------------------------ env table

// A cell as text; "<null>" for the null byte.
struct EnvRow {
  std::string key;
  std::string type;
  std::string value;
  bool operator==(const EnvRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const EnvRow& row) {
  return os << "{" << row.key << ", " << row.type << ", " << row.value << "}";
}

inline constexpr std::string_view kNull = "<null>";

// 34, rows, 3 columns "key" "type" "value", three cells a row (tiny string,
// tiny string, string; each may be the null byte), then 01 00 (no
// properties).
inline std::optional<std::vector<EnvRow>> ReadEnvTable(const Bytes& body) {
  ByteOrder::Reader r(body);
  std::uint8_t code = 0;
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  if (!fakes::ReadInto(r, code) || code != common::DT_TABLE || !fakes::ReadInto(r, rows) ||
      !fakes::ReadInto(r, columns) || columns != 3) {
    return std::nullopt;
  }
  for (const char* head : {"key", "type", "value"}) {
    if (ByteOrder::ReadTinyString(r) != head) return std::nullopt;
  }
  auto cell = [&](common::ProtocolTYPE kind) -> std::optional<std::string> {
    auto value = ProtocolExtension::Decode(r);
    if (!value.ok()) return std::nullopt;
    if (*value == nullptr) return std::string(kNull);
    if ((*value)->Type() != kind) return std::nullopt;
    return (*value)->ToString();
  };
  std::vector<EnvRow> out;
  for (std::int32_t i = 0; i < rows; ++i) {
    auto key = cell(common::DT_TINY_STRING);
    auto type = cell(common::DT_TINY_STRING);
    auto value = cell(common::DT_STRING);
    if (!key || !type || !value) return std::nullopt;
    out.push_back({*key, *type, *value});
  }
  auto rest = r.Rest();
  if (rest.size() != 2 || rest[0] != 0x01 || rest[1] != 0x00) return std::nullopt;
  return out;
}

// The redaction rule: never "PWD" or "OLDPWD"; else any name holding
// "password", "pw", "key" or "secret" in any case.
inline bool LooksSecret(std::string_view name) {
  if (name == "PWD" || name == "OLDPWD") return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "pw", "key", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Digits grouped by three with ",".
inline bool IsCommaGrouped(std::string_view text) {
  if (text.empty()) return false;
  // Walk from the right: three digits, a comma, three digits, ...
  int digits = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (*it == ',') {
      if (digits != 3) return false;
      digits = 0;
    } else if (*it >= '0' && *it <= '9') {
      ++digits;
      if (digits > 3) return false;
    } else {
      return false;
    }
  }
  return digits >= 1;
}

}  // namespace relay_test
