#include "common/utils/unicode_upper.h"

#include <algorithm>
#include <iterator>

namespace utils {
namespace {

struct UpperRange {
  char32_t first;
  char32_t last;
  std::int32_t stride;
  std::int32_t delta;
};

constexpr UpperRange kUpperRanges[] = {
#include "common/utils/unicode_upper_table.inc"
};

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

char32_t ToUpperSimple(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  const auto* end = std::end(kUpperRanges);
  const auto* it = std::upper_bound(std::begin(kUpperRanges), end, c,
                                    [](char32_t v, const UpperRange& r) { return v < r.first; });
  if (it == std::begin(kUpperRanges)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

void AppendUpperUtf8(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    char32_t c;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
      ++p;
      continue;
    }
    // Valid UTF-8 is promised; a stray byte is copied as it is rather than
    // read past the end.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || end - p < len) {
      out.push_back(static_cast<char>(b));
      ++p;
      continue;
    }
    c = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
    p += len;
    AppendUtf8(ToUpperSimple(c), out);
  }
}

}  // namespace utils
