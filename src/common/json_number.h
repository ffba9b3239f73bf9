#pragma once

// Numbers in the slaves' JSON are read as double-precision values; an integer
// field takes the value truncated toward zero and narrowed to the field's
// width by keeping the low bits. These helpers give that rule one definition
// that is also defined for NaN, infinities and values beyond 64 bits.

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace common {

// The low 64 bits of the integer part of `value` (two's complement); 0 for
// NaN and infinities.
inline std::uint64_t TruncatedLowBits(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The common case first: the conversion itself truncates toward zero.
  // NaN fails both comparisons.
  if (value >= -kTwo63 && value < kTwo63) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
  if (!std::isfinite(value)) return 0;
  double t = std::trunc(value);
  // |t| >= 2^63 is an exact integer; reduce it modulo 2^64 exactly.
  constexpr double kTwo64 = 18446744073709551616.0;
  double r = std::fmod(t, kTwo64);
  if (r < 0) r += kTwo64;
  if (r >= kTwo63) return static_cast<std::uint64_t>(r - kTwo63) + (std::uint64_t{1} << 63);
  return static_cast<std::uint64_t>(r);
}

// `value` truncated toward zero and narrowed to Int's width (low bits kept).
template <typename Int>
Int JsonNumberTo(double value) {
  static_assert(std::is_integral_v<Int>);
  using U = std::make_unsigned_t<Int>;
  return static_cast<Int>(static_cast<U>(TruncatedLowBits(value)));
}

}  // namespace common
