#pragma once

// Test-side reading of a table answer whose columns a test knows: the head,
// checked against the column names, then each cell as text, checked against
// the value type its column must have. A null cell (the 00 byte) reads as
// kNullCell, which no row of the tests holds. Unlike the other header-only
// fakes it uses the value decoder, so its users link the protocol package.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "common/enums.h"
#include "fakes/read_into.h"

namespace fakes {

inline constexpr std::string_view kNullCell = "<null>";

// Reads the table code, the row and column counts and the column names,
// which must be `columns`; the row count.
inline std::int32_t ReadTableHead(ByteOrder::Reader& reader,
                                  std::initializer_list<std::string_view> columns) {
  std::uint8_t code = 0;
  std::int32_t rows = 0;
  std::int32_t count = 0;
  EXPECT_TRUE(ReadInto(reader, code) && ReadInto(reader, rows) && ReadInto(reader, count));
  EXPECT_EQ(code, common::DT_TABLE);
  EXPECT_EQ(count, static_cast<std::int32_t>(columns.size()));
  for (std::string_view column : columns) EXPECT_EQ(ByteOrder::ReadTinyString(reader), column);
  return rows;
}

inline std::string CellText(ByteOrder::Reader& reader, common::ProtocolTYPE kind) {
  auto decoded = ProtocolExtension::Decode(reader);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  if (!decoded.ok() || *decoded == nullptr) return std::string(kNullCell);
  EXPECT_EQ((*decoded)->Type(), kind);
  return (*decoded)->ToString();
}

}  // namespace fakes
