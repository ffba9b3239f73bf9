#pragma once

// Reading a length that a peer announced into a buffer that grows with the
// bytes that actually arrive: a peer that announces more than it sends costs
// no more memory than what it sent. One definition for every reader of
// length-prefixed data (the slaves' messages, the data server's frames).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace platform {

// The first step, and the least one: what may be allocated before any byte
// has arrived.
inline constexpr std::size_t kGrowingReadChunk = 64 * 1024;

namespace growing_read_internal {
template <typename Result>
bool Succeeded(const Result& result) {
  if constexpr (std::is_same_v<Result, bool>) {
    return result;
  } else {
    return result.ok();
  }
}
template <typename Result>
Result Success() {
  if constexpr (std::is_same_v<Result, bool>) {
    return true;
  } else {
    return Result();
  }
}
}  // namespace growing_read_internal

// Appends exactly `n` bytes to `out` (a contiguous byte container with
// resize()), each step read by `readFull(std::uint8_t* dst, std::size_t len)`,
// which fills all of dst or fails. Each step is at most what has already
// arrived (and at least kGrowingReadChunk), so the buffer at most doubles
// ahead of the data. `readFull` returns bool or a Status-like type with
// ok(); the result is its failure, with `out` as it was before the call.
template <typename Buffer, typename ReadFull>
auto AppendAsArriving(Buffer& out, std::size_t n, ReadFull&& readFull)
    -> decltype(readFull(std::declval<std::uint8_t*>(), std::size_t{})) {
  using Result = decltype(readFull(std::declval<std::uint8_t*>(), std::size_t{}));
  const std::size_t before = out.size();
  std::size_t got = 0;
  while (got < n) {
    std::size_t step = std::min(n - got, std::max(kGrowingReadChunk, got));
    out.resize(before + got + step);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + before + got;
    Result result = readFull(dst, step);
    if (!growing_read_internal::Succeeded(result)) {
      out.resize(before);
      return result;
    }
    got += step;
  }
  return growing_read_internal::Success<Result>();
}

}  // namespace platform
