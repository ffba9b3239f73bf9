/*
 * Validates and repairs UTF-8. Utf8SequenceLength judges one sequence by the ranges of its lead
 * and second bytes. FirstInvalidUtf8 skips ASCII in 16-byte SSE2 blocks and 8-byte words and
 * checks each non-ASCII byte with Utf8SequenceLength. The repair functions copy the valid prefix
 * whole, then walk sequence by sequence.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {

std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned b = p[0];
  if (b < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 exceed U+10FFFF.
  if (b < 0xC2 || b > 0xF4) return 0;
  auto cont = [](unsigned c) { return (c & 0xC0) == 0x80; };
  if (b < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  // Second-byte limits: after 0xE0 and 0xF0 they reject overlong forms, after 0xED surrogates, and
  // after 0xF4 values past U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  if (b < 0xF0) return avail >= 3 && p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  return avail >= 4 && p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
}

std::size_t FirstInvalidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most texts are ASCII: skip whole blocks of it.
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high != 0) {
        // The mask has a bit per byte with its high bit set, so the lowest set bit puts i on the
        // first such byte.
        i += static_cast<unsigned>(__builtin_ctz(high));
        break;
      }
      i += 16;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    // An ASCII byte left over before a non-ASCII one in the same word.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t RepairUtf8Into(char* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = FirstInvalidUtf8(text);
  char* w = out;
  if (i > 0) std::memcpy(w, p, i);
  w += i;
  while (i < n) {
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    // One U+FFFD per bad byte, then decoding restarts at the next byte. Example: E2 82 41 gives E2
    // → U+FFFD (third byte is no continuation), 82 → U+FFFD, 41 copied.
    if (len == 0) {
      std::memcpy(w, kUtf8Replacement.data(), kUtf8Replacement.size());
      w += kUtf8Replacement.size();
      ++i;
    } else {
      std::memcpy(w, p + i, len);
      w += len;
      i += len;
    }
  }
  return static_cast<std::size_t>(w - out);
}

void AppendRepairedUtf8(std::string& out, std::string_view text) {
  const std::size_t valid = FirstInvalidUtf8(text);
  if (valid == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t start = out.size();
  // Each bad byte grows to three bytes and valid ones are copied as they are, so three times the
  // input bounds the output; the next resize trims to what was written.
  out.resize(start + 3 * text.size());
  out.resize(start + RepairUtf8Into(out.data() + start, text));
}

}  // namespace common
