#include "common/utils/text_cache.h"

namespace utils {

TextCache::TextCache(std::int32_t maxNumberOfMethod, std::int32_t maxNumberOfSql,
                     std::int32_t maxNumberOfText, std::int32_t maxNumberOfStack,
                     const platform::Clock& clock) {
  for (int kind = common::TextRecordTypeMethod; kind <= common::TextRecordTypeCount; ++kind) {
    std::int32_t capacity = maxNumberOfText;
    switch (kind) {
      case common::TextRecordTypeMethod:
        capacity = maxNumberOfMethod;
        break;
      case common::TextRecordTypeSql:
        capacity = maxNumberOfSql;
        break;
      case common::TextRecordTypeThreadStack:
      case common::TextRecordTypeDbc:
      case common::TextRecordTypeStackTrace:
        capacity = maxNumberOfStack;
        break;
      default:
        break;
    }
    cacheRecord[kind] = NewIntBoundSet(capacity, clock);
  }
}

IntBoundSet* TextCache::SetFor(common::TextRecordType kind) const {
  auto index = static_cast<std::size_t>(kind);
  return index < cacheRecord.size() ? cacheRecord[index].get() : nullptr;
}

bool TextCache::Contains(common::TextRecordType kind, std::int32_t hash) const {
  IntBoundSet* set = SetFor(kind);
  return set != nullptr && set->Contains(hash);
}

void TextCache::Add(common::TextRecordType kind, std::int32_t hash) {
  if (IntBoundSet* set = SetFor(kind)) set->Append(hash);
}

std::shared_ptr<TextCache> NewTextCache(std::int32_t maxNumberOfMethod, std::int32_t maxNumberOfSql,
                                        std::int32_t maxNumberOfText, std::int32_t maxNumberOfStack,
                                        const platform::Clock& clock) {
  return std::make_shared<TextCache>(maxNumberOfMethod, maxNumberOfSql, maxNumberOfText,
                                     maxNumberOfStack, clock);
}

}  // namespace utils
