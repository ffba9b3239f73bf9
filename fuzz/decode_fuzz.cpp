// Decodes arbitrary bytes as one tagged value of the data server's format.
// Whatever decodes must render, answer the map accessors, and write back
// into bytes that decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/typed_value.h"

namespace {

namespace PE = ProtocolExtension;

void Visit(const common::TYPE& value) {
  (void)value.ToString();
  (void)value.ToBool(true);
  (void)value.NumberValue();
  if (auto* map = dynamic_cast<const PE::TMAP*>(&value)) {
    for (const auto& [key, entry] : map->Data) {
      (void)map->GetString(key);
      (void)map->GetLongBytes(key);
      if (entry) Visit(*entry);
    }
  } else if (auto* list = dynamic_cast<const PE::TLIST*>(&value)) {
    for (const auto& element : list->Data) {
      if (element) Visit(*element);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteOrder::Reader reader(std::span<const std::uint8_t>(data, size));
  auto result = PE::Decode(reader);
  if (reader.Position() > size) std::abort();
  if (!result.ok()) {
    if (result.message().empty()) std::abort();
    return 0;
  }
  if (result.value() == nullptr) return 0;
  Visit(*result.value());

  common::ByteBuffer written;
  PE::WriteTagged(written, result.value().get());
  auto again = PE::Decode(written);
  if (!again.ok() || again.value() == nullptr) std::abort();
  if (again.value()->Type() != result.value()->Type()) std::abort();
  return 0;
}
