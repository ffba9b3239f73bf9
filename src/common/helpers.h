#pragma once

// Small conversions shared by many packages: text hashes, decimal and
// hexadecimal forms, address bytes and tagged-value writing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "common/interfaces.h"

namespace common {

// Lower-case hexadecimal, two digits a byte, "-" between bytes ("0a-ff").
std::string HexEncodeToString(std::span<const std::uint8_t> bytes);

// Decimal with "," between groups of three digits ("-1,234,567").
std::string FormatWithComma(std::int64_t n);
std::string UInt64ToString(std::uint64_t n);

// Plain decimal ("%d").
std::string Int32ToString(std::int32_t n);

inline std::int32_t Min32(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t Max32(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

// CRC-32 (IEEE) of the text's bytes, its 32 bits read as a signed value: the
// hash by which texts and SQL statements are known to the data server.
std::int32_t GetHashCode(std::string_view text);

// Address text to bytes: 4 for IPv4 and IPv4-mapped IPv6 addresses, 16 for
// other IPv6 addresses, 4 zero bytes for the empty text and anything that is
// not a literal address (host names, zone suffixes).
std::vector<std::uint8_t> BytesFromIP(std::string_view text);

// Appends the value's type code byte, then its encoding.
void WriteBytesToStream(ByteBuffer& buffer, const TYPE& value);

// Appends the single "no value" byte 0x00 of the typed value format.
inline void WriteNullBytes(ByteBuffer& buffer) { buffer.push_back(0x00); }

}  // namespace common
