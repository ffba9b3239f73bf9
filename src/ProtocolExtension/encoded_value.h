#pragma once

// The encoded form behind decoded lists and maps (package-internal: used by
// typed_value.cpp and decode.cpp).
//
// A request is checked once, whole, by every rule of the decoder (Check).
// Its lists and maps then stay as their encoded bytes; an element is built
// only when a reader reaches it (Make), and stepping over an element walks
// its bytes (Skip). So a decoded request costs its own bytes and a few bytes
// per container, not an object per element.
//
// Skip, Make and the key readers take bytes that Check accepted; they still
// never read past `bytes`, whatever they are given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/status.h"
#include "common/interfaces.h"

namespace ProtocolExtension::encoded {

// A big-endian number from `p`; 0 when it is cut short by `end` (a fixed-
// width number at the end of the data reads as 0).
template <typename T>
T Load(const std::uint8_t* p, const std::uint8_t* end) {
  if (end - p < static_cast<std::ptrdiff_t>(sizeof(T))) return 0;
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | p[i]);
  return static_cast<T>(u);
}

// Lists and maps nested deeper than this fail to check (kMaxDecodeDepth).
inline constexpr int kMaxDepth = 64;

// The length of the tagged value at the front of `bytes` when it follows
// every rule of the decoder (0 for an empty input: no value), or the decode
// failure with its text.
common::StatusOr<std::size_t> Check(std::span<const std::uint8_t> bytes);

// The offset just past the checked tagged value that starts at `pos`.
std::size_t Skip(std::span<const std::uint8_t> bytes, std::size_t pos);

// The checked tagged value that starts at `pos`, built: a scalar, text or
// byte array as its own value; a list or map as a view of its elements in
// `bytes`, sharing `owner`, which keeps `bytes` alive. Null for 00.
std::unique_ptr<common::TYPE> Make(const std::shared_ptr<const void>& owner,
                                   std::span<const std::uint8_t> bytes, std::size_t pos);

// The payload of the checked text (0x11, 0x12, 0x13) or byte array (0x23)
// at `pos`; none for any other kind.
std::optional<std::span<const std::uint8_t>> PayloadAt(std::span<const std::uint8_t> bytes,
                                                       std::size_t pos);

// The key of the map entry at `pos` (its 1-byte length and bytes).
std::string_view KeyAt(std::span<const std::uint8_t> bytes, std::size_t pos);
// The offset of the entry's value.
std::size_t ValueOf(std::span<const std::uint8_t> bytes, std::size_t pos);
// The offset just past the entry.
inline std::size_t SkipEntry(std::span<const std::uint8_t> bytes, std::size_t pos) {
  return Skip(bytes, ValueOf(bytes, pos));
}

}  // namespace ProtocolExtension::encoded
