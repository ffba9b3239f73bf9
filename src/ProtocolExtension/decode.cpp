/*
 * Takes one tagged value off the front of the bytes. encoded::Check validates the whole value and
 * returns its length, the reader advances exactly that far, and encoded::Make builds the value.
 * WriteFile instead appends a length-prefixed slice of a file, read straight into the output
 * buffer.
 */
#include "ProtocolExtension/decode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ProtocolExtension/encoded_value.h"

namespace ProtocolExtension {

DecodeResult Decode(ByteOrder::Reader& buffer) {
  const std::span<const std::uint8_t> rest = buffer.Rest();
  common::StatusOr<std::size_t> length = encoded::Check(rest);
  if (!length.ok()) {
    buffer.Take(rest.size());
    return length.status();
  }
  const std::span<const std::uint8_t> value = rest.first(*length);
  buffer.Take(*length);
  // Only an empty input reaches this. A 00 byte has length 1 and falls to Make's default case,
  // which gives null.
  if (value.empty()) return std::unique_ptr<common::TYPE>();
  if (value[0] == common::DT_TLIST || value[0] == common::DT_TMAP) {
    // The caller's bytes may go away; the list or map keeps a copy of its
    // own bytes, one allocation for the whole value.
    auto copy = std::make_shared<const common::ByteBuffer>(value.begin(), value.end());
    // The copy is both the owner handed to Make and the bytes it views, so the element views stay
    // valid for as long as the list or map holds it.
    return encoded::Make(copy, *copy, 0);
  }
  return encoded::Make(nullptr, value, 0);
}

DecodeResult Decode(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner) {
  common::StatusOr<std::size_t> length = encoded::Check(bytes);
  if (!length.ok()) return length.status();
  return encoded::Make(owner, bytes.first(*length), 0);
}

common::Status SkipValue(ByteOrder::Reader& buffer) {
  const std::span<const std::uint8_t> rest = buffer.Rest();
  common::StatusOr<std::size_t> length = encoded::Check(rest);
  buffer.Take(length.ok() ? *length : rest.size());
  return length.ok() ? common::Status::Ok() : length.status();
}

void WriteFile(common::ByteBuffer& ms, const std::string& filePath, std::int64_t startPos,
               std::int64_t readSize) {
  static constexpr std::string_view kError = "Error occurred while reading";
  markType(ms, common::DT_LONG_BYTES);
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ByteOrder::WriteLongString(ms, kError);
    return;
  }
  // A readSize of -5 becomes 0, and anything above 2^31 - 1 becomes that cap, so the length
  // written next always fits the signed 32-bit field.
  auto size = static_cast<std::size_t>(
      std::clamp<std::int64_t>(readSize, 0, static_cast<std::int64_t>(ByteOrder::kLongStringCap)));
  ByteOrder::WriteInt32(ms, static_cast<std::int32_t>(size));
  std::size_t start = ms.size();
  // The output grows zero-filled first and pread fills it in place. A short file, a read error or
  // a negative startPos leave the rest zero under a length field that already says size.
  ms.resize(start + size, 0);
  std::size_t done = 0;
  while (done < size && startPos >= 0) {
    ssize_t n = ::pread(fd, ms.data() + start + done, size - done,
                        static_cast<off_t>(startPos) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: the rest stays zero
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace ProtocolExtension
