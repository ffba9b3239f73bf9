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
#include "fakes/table_cells.h"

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

using fakes::ReadTable;
using fakes::Table;

// The master with one slave that takes every command.
struct RecordingMaster : fakes::FakeMaster {
  RecordingMaster() { slaveWritable = {true}; }
};

}  // namespace
}  // namespace infotest
