#pragma once

// Reading one tagged value from the data server's bytes, and the one writer
// that takes its payload from a file.
//
// The bytes are hostile: every declared length and count is checked against
// the bytes that remain before anything is allocated, nesting of lists and
// maps is bounded, and no read goes past the input.
//
// What a decode costs: the whole value is checked first, in one pass that
// allocates nothing, so a request that does not decode costs nothing. A
// list or map then stays as its received bytes (typed_value.h: ValueList,
// ValueMap) and builds an element only when a reader reaches it; a map
// marks the entries whose key comes again when it is first walked, with a
// table of at most about its own size that is dropped at once. A decoded
// request thus holds at most its own bytes once more (none when it shares
// the packet's body) and a bit per map entry, however many elements it
// has, and gives them back when its value is dropped. Checking and walking
// every element of a list or map of small elements runs at 20 to 150 MB/s
// (bench/request_cost.cpp).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/encoded_value.h"
#include "ProtocolExtension/typed_value.h"
#include "base/bytes.h"
#include "base/status.h"

namespace ProtocolExtension {

// Lists and maps nested deeper than this fail to decode, so that a body of
// nested lists cannot exhaust the reader thread's stack.
inline constexpr int kMaxDecodeDepth = 64;
static_assert(kMaxDecodeDepth == encoded::kMaxDepth);

// The outcome of a decode: a value, no value (ok and null), or a failure.
template <typename T>
using Decoded = common::StatusOr<std::unique_ptr<T>>;
using DecodeResult = Decoded<common::TYPE>;

// Reads one tagged value from the front of `buffer` and consumes exactly its
// bytes. An empty buffer or the byte 00 gives no value. A code outside the
// readable set fails with "error to decode ekvar protocol packet (type: %d,
// 0x%x)"; so do a length or count beyond the remaining bytes, a negative
// length or count, a null element or map value, and nesting beyond
// kMaxDecodeDepth. A fixed-width number cut short by the end reads as 0.
// After a failure the reader's position is of no further use.
// A decoded list or map keeps a copy of its own bytes, so the value does
// not depend on `buffer`'s bytes staying alive.
DecodeResult Decode(ByteOrder::Reader& buffer);
inline DecodeResult Decode(std::span<const std::uint8_t> bytes) {
  ByteOrder::Reader reader(bytes);
  return Decode(reader);
}
// The same for the value at the front of `bytes`, without a copy: a decoded
// list or map views `bytes` and holds `owner`, which must keep them alive and
// unchanged.
DecodeResult Decode(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner);

// Steps over one tagged value, checked as Decode checks it (the same
// failures), without building it.
common::Status SkipValue(ByteOrder::Reader& buffer);

// Appends a LONG_BYTES value holding `readSize` bytes of the file at
// `filePath` from byte `startPos`; bytes past the end of the file (or that
// cannot be read) are zeros. A file that cannot be opened gives the text
// "Error occurred while reading" as the payload instead. `readSize` is
// clamped to 0 .. 2^31 - 1.
void WriteFile(common::ByteBuffer& ms, const std::string& filePath, std::int64_t startPos,
               std::int64_t readSize);

}  // namespace ProtocolExtension
