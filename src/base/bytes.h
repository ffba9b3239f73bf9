#pragma once

#include <cstdint>
#include <vector>

namespace common {

// The append-only output buffer of the wire codec and the record encoders
// (in the base library, below every package, like common::Status).
// Writers only append; callers reuse one buffer with clear() on hot paths.
using ByteBuffer = std::vector<std::uint8_t>;

}  // namespace common
