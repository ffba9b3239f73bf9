#pragma once

// Test-side reading of fixed-width big-endian fields into variables that a
// test declares ahead, so that byte-walking assertions stay one line each.

#include "ByteOrder/byte_order.h"

namespace fakes {

template <typename T>
bool ReadInto(ByteOrder::Reader& reader, T& out) {
  auto value = reader.ReadBigEndian<T>();
  if (!value.ok()) return false;
  out = *value;
  return true;
}

}  // namespace fakes
