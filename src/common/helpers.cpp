#include "common/helpers.h"

#include <arpa/inet.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace common {

namespace {

// `magnitude` in decimal with "," every three digits from the right.
std::string GroupDigits(std::uint64_t magnitude, bool negative) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);

  std::string out;
  out.reserve(static_cast<std::size_t>(n + n / 3 + 1));
  if (negative) out.push_back('-');
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(digits[i]);
    if (i > 0 && i % 3 == 0) out.push_back(',');
  }
  return out;
}

}  // namespace

std::string HexEncodeToString(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (bytes.empty()) return out;
  out.reserve(bytes.size() * 3 - 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string FormatWithComma(std::int64_t n) {
  // Negate in unsigned arithmetic: the smallest int64 has no positive twin.
  std::uint64_t magnitude =
      n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  return GroupDigits(magnitude, n < 0);
}

std::string UInt64ToString(std::uint64_t n) { return GroupDigits(n, false); }

std::string Int32ToString(std::int32_t n) { return std::to_string(n); }

std::int32_t GetHashCode(std::string_view text) {
  // libdeflate's CRC-32 uses carry-less multiplication where the processor
  // has it, several times zlib's speed; every statement is hashed on the hot
  // path. Same polynomial, same result.
  return static_cast<std::int32_t>(libdeflate_crc32(0, text.data(), text.size()));
}

std::vector<std::uint8_t> BytesFromIP(std::string_view text) {
  // inet_pton needs a terminated string, so a NUL inside the text would cut
  // it short; anything longer than the longest IPv6 literal cannot be one.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf ||
      std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return std::vector<std::uint8_t>(4, 0);
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  std::uint8_t addr[16];
  if (::inet_pton(AF_INET, buf, addr) == 1) return {addr, addr + 4};
  if (::inet_pton(AF_INET6, buf, addr) == 1) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0) return {addr + 12, addr + 16};
    return {addr, addr + 16};
  }
  return std::vector<std::uint8_t>(4, 0);
}

void WriteBytesToStream(ByteBuffer& buffer, const TYPE& value) {
  buffer.push_back(static_cast<std::uint8_t>(value.Type()));
  value.WriteStream(buffer);
}

}  // namespace common
