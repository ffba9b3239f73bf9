#include "ProtocolExtension/decode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ProtocolExtension {

namespace {

using ByteOrder::Reader;

std::string BytesToText(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class Decoder {
 public:
  explicit Decoder(Reader& reader) : in_(reader) {}

  // One tagged value; null with an empty error for no value.
  std::unique_ptr<common::TYPE> Value(int depth) {
    if (in_.Empty()) return nullptr;
    std::uint8_t code = 0;
    in_.ReadBigEndian(code);
    switch (code) {
      case common::DT_NULL:
        return nullptr;
      case common::DT_BYTE:
        return std::make_unique<BYTE>(Fixed<std::uint8_t>());
      case common::DT_SHORT:
        return std::make_unique<SHORT>(Fixed<std::int16_t>());
      case common::DT_INT:
        return std::make_unique<INT>(Fixed<std::int32_t>());
      case common::DT_LONG:
        return std::make_unique<LONG>(Fixed<std::int64_t>());
      case common::DT_TINY_STRING:
        return TextOf<TINY_STRING, std::uint8_t>();
      case common::DT_STRING:
        return TextOf<STRING, std::uint16_t>();
      case common::DT_LONG_STRING:
        return TextOf<LONG_STRING, std::uint32_t>();
      case common::DT_LONG_BYTES:
        return LongBytes();
      case common::DT_INTS:
        return Ints();
      case common::DT_STRINGS:
        return Strings();
      case common::DT_TLIST:
        return List(depth);
      case common::DT_TMAP:
        return Map(depth);
      default:
        Fail(fmt::format("error to decode ekvar protocol packet (type: {}, 0x{:x})", code, code));
        return nullptr;
    }
  }

  bool failed() const { return !error_.empty(); }
  std::string TakeError() { return std::move(error_); }

 private:
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  template <typename T>
  T Fixed() {
    T value = 0;
    in_.ReadBigEndian(value);  // cut short: 0, the rest consumed
    return value;
  }

  // A length or count field; false (and a failure) when it is cut short.
  template <typename T>
  bool Field(T& value, const char* what) {
    if (in_.ReadBigEndian(value)) return true;
    Fail(fmt::format("{} cut short", what));
    return false;
  }

  bool Fits(std::uint64_t declared, const char* what) {
    if (declared <= in_.Remaining()) return true;
    Fail(fmt::format("{} {} beyond the {} bytes left", what, declared, in_.Remaining()));
    return false;
  }

  template <typename Kind, typename Length>
  std::unique_ptr<common::TYPE> TextOf() {
    Length n = 0;
    if (!Field(n, "text length") || !Fits(n, "text length")) return nullptr;
    return std::make_unique<Kind>(BytesToText(in_.Take(n)));
  }

  std::unique_ptr<common::TYPE> LongBytes() {
    std::int32_t n = 0;
    if (!Field(n, "byte length")) return nullptr;
    if (n < 0) {
      Fail(fmt::format("negative byte length {}", n));
      return nullptr;
    }
    if (!Fits(static_cast<std::uint32_t>(n), "byte length")) return nullptr;
    auto bytes = in_.Take(static_cast<std::size_t>(n));
    return std::make_unique<LONG_BYTES>(common::ByteBuffer(bytes.begin(), bytes.end()));
  }

  std::unique_ptr<common::TYPE> Ints() {
    std::int16_t n = 0;
    if (!Field(n, "element count")) return nullptr;
    if (n < 0) {
      Fail(fmt::format("negative element count {}", n));
      return nullptr;
    }
    if (!Fits(static_cast<std::uint16_t>(n), "element count")) return nullptr;
    auto out = std::make_unique<INTS>();
    out->Data.reserve(static_cast<std::size_t>(n));
    for (std::int16_t i = 0; i < n; ++i) out->Data.push_back(Fixed<std::int32_t>());
    return out;
  }

  std::unique_ptr<common::TYPE> Strings() {
    std::uint16_t n = 0;
    if (!Field(n, "text count") || !Fits(n, "text count")) return nullptr;
    auto out = std::make_unique<STRINGS>();
    out->Data.reserve(n);
    for (std::uint16_t i = 0; i < n; ++i) {
      std::uint16_t length = 0;
      if (!Field(length, "text length") || !Fits(length, "text length")) return nullptr;
      out->Data.push_back(BytesToText(in_.Take(length)));
    }
    return out;
  }

  bool Enter(int depth) {
    if (depth < kMaxDecodeDepth) return true;
    Fail(fmt::format("lists and maps nested deeper than {}", kMaxDecodeDepth));
    return false;
  }

  // An element of a list or a value of a map: null is refused.
  std::unique_ptr<common::TYPE> Element(int depth, const char* what) {
    auto value = Value(depth);
    if (value == nullptr && !failed()) Fail(fmt::format("null {}", what));
    return value;
  }

  std::unique_ptr<common::TYPE> List(int depth) {
    std::uint32_t n = 0;
    if (!Field(n, "element count") || !Fits(n, "element count") || !Enter(depth)) return nullptr;
    auto out = std::make_unique<TLIST>();
    // No reserve from the declared count: nested lists could each claim the
    // whole remaining input and multiply the allocation.
    for (std::uint32_t i = 0; i < n; ++i) {
      auto element = Element(depth + 1, "list element");
      if (failed()) return nullptr;
      out->Data.push_back(std::move(element));
    }
    return out;
  }

  std::unique_ptr<common::TYPE> Map(int depth) {
    std::uint32_t n = 0;
    if (!Field(n, "entry count") || !Fits(n, "entry count") || !Enter(depth)) return nullptr;
    auto out = std::make_unique<TMAP>();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t length = 0;
      if (!Field(length, "key length") || !Fits(length, "key length")) return nullptr;
      std::string key = BytesToText(in_.Take(length));
      auto value = Element(depth + 1, "map value");
      if (failed()) return nullptr;
      out->Set(std::move(key), std::move(value));
    }
    return out;
  }

  Reader& in_;
  std::string error_;
};

}  // namespace

DecodeResult Decode(ByteOrder::Reader& buffer) {
  Decoder decoder(buffer);
  std::unique_ptr<common::TYPE> value = decoder.Value(0);
  if (decoder.failed()) return common::Status::Error(decoder.TakeError());
  return value;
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
  auto size = static_cast<std::size_t>(
      std::clamp<std::int64_t>(readSize, 0, static_cast<std::int64_t>(ByteOrder::kLongStringCap)));
  ByteOrder::WriteInt32(ms, static_cast<std::int32_t>(size));
  std::size_t start = ms.size();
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
