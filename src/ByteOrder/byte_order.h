#pragma once

// Byte-order primitives of the data-server wire and of the raw records.
//
// Writers append to a common::ByteBuffer and never fail. Multi-byte numbers
// are big-endian, except WriteInt32LT (the frame's array key). Length-prefixed
// texts are cut to what their signed length field can hold: 127 bytes for the
// 1-byte length, 32767 for the 2-byte length, 2^31 - 1 for the 4-byte length.
//
// Reader is a read cursor over bytes owned by the caller; every read consumes
// from the front, and a read that finds fewer bytes than it needs consumes
// what remains. No shared state: a buffer and a reader belong to one thread.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/status.h"

namespace ByteOrder {

inline constexpr std::size_t kTinyStringCap = 127;
inline constexpr std::size_t kStringCap = 32767;
inline constexpr std::size_t kLongStringCap = 2147483647;

// Appends `value` as sizeof(T) big-endian bytes.
template <typename T>
inline void AppendBigEndian(common::ByteBuffer& buffer, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
}

// The integer whose big-endian bytes these are.
template <typename T>
inline T LoadBigEndian(std::span<const std::uint8_t, sizeof(T)> bytes) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::uint8_t b : bytes) u = static_cast<U>((u << 8) | b);
  return static_cast<T>(u);
}

// Overwrites 4 bytes at `offset` (which must lie inside the buffer) with
// `value` big-endian: the back-filled counts and frame lengths.
inline void PutUInt32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<std::uint8_t>(value);
}

inline void WriteInt16(common::ByteBuffer& buffer, std::int16_t value) {
  AppendBigEndian(buffer, value);
}
inline void WriteInt32(common::ByteBuffer& buffer, std::int32_t value) {
  AppendBigEndian(buffer, value);
}
inline void WriteUInt32(common::ByteBuffer& buffer, std::uint32_t value) {
  AppendBigEndian(buffer, value);
}
inline void WriteInt64(common::ByteBuffer& buffer, std::int64_t value) {
  AppendBigEndian(buffer, value);
}
// The IEEE 754 single-precision bit pattern, big-endian.
inline void WriteFloat(common::ByteBuffer& buffer, float value) {
  AppendBigEndian(buffer, std::bit_cast<std::uint32_t>(value));
}
// Little-endian: only the array key of a frame is written this way.
inline void WriteInt32LT(common::ByteBuffer& buffer, std::int32_t value) {
  auto u = static_cast<std::uint32_t>(value);
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                           static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  buffer.insert(buffer.end(), bytes, bytes + 4);
}

inline void AppendBytes(common::ByteBuffer& buffer, std::string_view text, std::size_t n) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  buffer.insert(buffer.end(), p, p + n);
}

// 1-byte length n = min(length, 127), then the first n bytes.
inline void WriteTinyString(common::ByteBuffer& buffer, std::string_view text) {
  std::size_t n = std::min(text.size(), kTinyStringCap);
  buffer.push_back(static_cast<std::uint8_t>(n));
  AppendBytes(buffer, text, n);
}

// 2-byte signed length n = min(length, 32767), then the first n bytes.
inline void WriteString(common::ByteBuffer& buffer, std::string_view text) {
  std::size_t n = std::min(text.size(), kStringCap);
  WriteInt16(buffer, static_cast<std::int16_t>(n));
  AppendBytes(buffer, text, n);
}

// 4-byte signed length, then the text. A text of 2 GiB or more is cut to
// 2^31 - 1 bytes so that the length field still describes what follows.
inline void WriteLongString(common::ByteBuffer& buffer, std::string_view text) {
  std::size_t n = std::min(text.size(), kLongStringCap);
  WriteInt32(buffer, static_cast<std::int32_t>(n));
  AppendBytes(buffer, text, n);
}

// A read cursor over bytes that the caller keeps alive.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Remaining() const { return bytes_.size() - pos_; }
  bool Empty() const { return pos_ == bytes_.size(); }
  std::size_t Position() const { return pos_; }
  // The unread bytes.
  std::span<const std::uint8_t> Rest() const { return bytes_.subspan(pos_); }

  // Consumes min(n, Remaining()) bytes and returns them.
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, Remaining());
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // Reads sizeof(T) bytes big-endian. When fewer remain, consumes them and
  // fails with "EOF" (nothing was left) or "unexpected EOF" (cut short).
  template <typename T>
  common::StatusOr<T> ReadBigEndian() {
    if (Remaining() < sizeof(T)) {
      const char* why = Empty() ? "EOF" : "unexpected EOF";
      pos_ = bytes_.size();
      return common::Status::Error(why);
    }
    T value = LoadBigEndian<T>(bytes_.subspan(pos_).template first<sizeof(T)>());
    pos_ += sizeof(T);
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The next 4 bytes as a big-endian int32. When fewer remain, logs
// "ReadInt32 error - %v" (code "Diag"), consumes them and returns 0.
std::int32_t ReadInt32(Reader& buffer);

// The next 8 bytes as a big-endian int64; 0 when fewer remain (no log line).
std::int64_t ReadInt64(Reader& buffer);

// One unsigned length byte n (0 to 255), then n bytes. An empty input gives ""
// and consumes nothing; when fewer than n bytes follow, the result is "" and
// everything that remained is consumed.
std::string ReadTinyString(Reader& buffer);

}  // namespace ByteOrder
