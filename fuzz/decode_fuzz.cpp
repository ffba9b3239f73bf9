// Decodes arbitrary bytes as one tagged value of the data server's format.
// Whatever decodes must render, answer the map accessors alike however an
// element is reached, and write back into bytes that decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ByteOrder/byte_order.h"
#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/typed_value.h"

namespace {

namespace PE = ProtocolExtension;

// Reads every element, and holds the ways to reach one to each other: a
// map's walk gives each key once (its size many), with the value Find gives;
// a list's walk and its indexes give the same elements.
void Visit(const common::TYPE& value) {
  (void)value.ToString();
  (void)value.ToBool(true);
  (void)value.NumberValue();
  if (auto* map = dynamic_cast<const PE::TMAP*>(&value)) {
    std::size_t entries = 0;
    for (const auto& [key, entry] : map->Data) {
      ++entries;
      (void)map->GetString(key);
      (void)map->GetLongBytes(key);
      const common::TYPE* found = map->Find(key);
      if (found == nullptr || entry == nullptr) std::abort();
      if (found->Type() != entry->Type() || found->ToString() != entry->ToString()) std::abort();
      if (map->Data.count(key) != 1) std::abort();
      Visit(*entry);
    }
    if (entries != map->Data.size()) std::abort();
  } else if (auto* list = dynamic_cast<const PE::TLIST*>(&value)) {
    std::size_t index = 0;
    for (const auto& element : list->Data) {
      if (element == nullptr) std::abort();
      // A few elements by index too, from the back.
      if (list->Data.size() - index <= 4 && list->Data[index]->ToString() != element->ToString()) {
        std::abort();
      }
      ++index;
      Visit(*element);
    }
    if (index != list->Data.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteOrder::Reader reader(std::span<const std::uint8_t>(data, size));
  auto result = PE::Decode(reader);
  if (reader.Position() > size) std::abort();
  // Stepping over the value checks it alike and takes the same bytes.
  ByteOrder::Reader skipper(std::span<const std::uint8_t>(data, size));
  common::Status skipped = PE::SkipValue(skipper);
  if (skipped.ok() != result.ok()) std::abort();
  if (result.ok() && skipper.Position() != reader.Position()) std::abort();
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
