#pragma once

// Test-side reading of a table answer whose columns a test knows: the head,
// checked against the column names, then each cell as text, checked against
// the value type its column must have. A null cell (the 00 byte) reads as
// kNullCell, which no row of the tests holds. Unlike the other header-only
// fakes it uses the value decoder, so its users link the protocol package.
//
// ReadTable takes a whole table answer apart for a test that looks at its
// cells by position.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/typed_value.h"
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

// A table answer taken apart: column names, cells (null for the 00 byte) and
// the property map (null when the table has none).
struct Table {
  std::vector<std::string> head;
  std::vector<std::vector<std::unique_ptr<common::TYPE>>> rows;
  std::unique_ptr<common::TYPE> properties;

  std::int64_t LongAt(std::size_t row, std::size_t col) const {
    auto* v = dynamic_cast<const ProtocolExtension::LONG*>(rows.at(row).at(col).get());
    return v ? v->Data : 0;
  }
  std::int32_t IntAt(std::size_t row, std::size_t col) const {
    auto* v = dynamic_cast<const ProtocolExtension::INT*>(rows.at(row).at(col).get());
    return v ? v->Data : 0;
  }
  std::string TextAt(std::size_t row, std::size_t col) const {
    const common::TYPE* v = rows.at(row).at(col).get();
    return v ? v->ToString() : std::string();
  }
  std::int32_t Property(std::string_view key) const {
    auto* map = dynamic_cast<const ProtocolExtension::TMAP*>(properties.get());
    auto* v = map ? dynamic_cast<const ProtocolExtension::INT*>(map->Find(key)) : nullptr;
    return v ? v->Data : -999999;
  }
};

// The whole answer must be one table with its properties and nothing after;
// nullopt where it is not.
inline std::optional<Table> ReadTable(const common::ByteBuffer& answer) {
  ByteOrder::Reader reader(answer);
  std::uint8_t code = 0;
  std::int32_t rows = 0, cols = 0;
  if (!ReadInto(reader, code) || code != common::DT_TABLE) return std::nullopt;
  if (!ReadInto(reader, rows) || !ReadInto(reader, cols)) return std::nullopt;
  if (rows < 0 || cols < 0) return std::nullopt;
  Table table;
  for (std::int32_t c = 0; c < cols; ++c) {
    std::uint8_t n = 0;
    if (!ReadInto(reader, n) || reader.Remaining() < n) return std::nullopt;
    auto bytes = reader.Take(n);
    table.head.emplace_back(bytes.begin(), bytes.end());
  }
  for (std::int32_t r = 0; r < rows; ++r) {
    auto& row = table.rows.emplace_back();
    for (std::int32_t c = 0; c < cols; ++c) {
      auto cell = ProtocolExtension::Decode(reader);
      if (!cell.ok()) return std::nullopt;
      row.push_back(std::move(*cell));
    }
  }
  auto properties = ProtocolExtension::Decode(reader);
  if (!properties.ok() || !reader.Empty()) return std::nullopt;
  if (dynamic_cast<const ProtocolExtension::TMAP*>(properties->get())) {
    table.properties = std::move(*properties);
  }
  return table;
}

}  // namespace fakes
