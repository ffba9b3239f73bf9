#pragma once

// Shared by the tests of the information, upload and file-status handlers:
// request bodies, a reader for the table answers (which the value decoder
// does not read), and the shared fake master with a slave that takes every command. Everything is
// local to each test file that includes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/typed_value.h"
#include "common/interfaces.h"
#include "fakes/fake_master.h"
#include "fakes/read_into.h"

namespace infotest {
namespace {

// A request whose body is `map` (or no body when null).
inline ProtocolExtension::InputPacketData Request(const ProtocolExtension::TMAP* map,
                                                  std::uint32_t requestKey = 77) {
  auto request = ProtocolExtension::MakeInputPacketData();
  request.RequestKey = requestKey;
  if (map != nullptr) request.WriteType(*map);
  return request;
}

// A map of one entry.
inline ProtocolExtension::TMAP MapOf(std::string key, std::unique_ptr<common::TYPE> value) {
  ProtocolExtension::TMAP map;
  map.Set(std::move(key), std::move(value));
  return map;
}

// The one value of an answer; the answer must hold exactly it.
inline std::unique_ptr<common::TYPE> DecodeAnswer(const common::ByteBuffer& answer) {
  ByteOrder::Reader reader(answer);
  auto decoded = ProtocolExtension::Decode(reader);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_TRUE(reader.Empty()) << "bytes after the answer's value";
  return std::move(*decoded);
}

template <typename T>
const T* As(const common::TYPE* value) {
  return dynamic_cast<const T*>(value);
}

// A table answer taken apart: column names, cells (null for the 00 byte) and
// the property map (null when the table has none).
struct Table {
  std::vector<std::string> head;
  std::vector<std::vector<std::unique_ptr<common::TYPE>>> rows;
  std::unique_ptr<common::TYPE> properties;

  std::int64_t LongAt(std::size_t row, std::size_t col) const {
    auto* v = As<ProtocolExtension::LONG>(rows.at(row).at(col).get());
    return v ? v->Data : 0;
  }
  std::int32_t IntAt(std::size_t row, std::size_t col) const {
    auto* v = As<ProtocolExtension::INT>(rows.at(row).at(col).get());
    return v ? v->Data : 0;
  }
  std::string TextAt(std::size_t row, std::size_t col) const {
    const common::TYPE* v = rows.at(row).at(col).get();
    return v ? v->ToString() : std::string();
  }
  std::int32_t Property(std::string_view key) const {
    auto* map = As<ProtocolExtension::TMAP>(properties.get());
    auto* v = map ? As<ProtocolExtension::INT>(map->Find(key)) : nullptr;
    return v ? v->Data : -999999;
  }
};

inline std::optional<Table> ReadTable(const common::ByteBuffer& answer) {
  ByteOrder::Reader reader(answer);
  std::uint8_t code = 0;
  std::int32_t rows = 0, cols = 0;
  if (!fakes::ReadInto(reader, code) || code != common::DT_TABLE) return std::nullopt;
  if (!fakes::ReadInto(reader, rows) || !fakes::ReadInto(reader, cols)) return std::nullopt;
  if (rows < 0 || cols < 0) return std::nullopt;
  Table table;
  for (std::int32_t c = 0; c < cols; ++c) {
    std::uint8_t n = 0;
    if (!fakes::ReadInto(reader, n) || reader.Remaining() < n) return std::nullopt;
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
  if (As<ProtocolExtension::TMAP>(properties->get())) {
    table.properties = std::move(*properties);
  }
  return table;
}

// The master with one slave that takes every command.
struct RecordingMaster : fakes::FakeMaster {
  RecordingMaster() { slaveWritable = {true}; }
};

}  // namespace
}  // namespace infotest
