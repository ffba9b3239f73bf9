#pragma once

// The text and warning bodies (plain big-endian bodies of a record request,
// carried in a RawRecord), and the item-encoded database-connection and
// active-service records that the collection pass puts into its top-level
// records. The builders keep no state; any thread may call them.

#include <cstdint>
#include <string_view>

#include "common/enums.h"
#include "common/records.h"
#include "recorder/raw_record.h"

namespace recorder {

// 302, the text kind, the text's hash and the text with a length prefix whose
// width follows the kind: 4 bytes for SQL, 1 byte for user ids, else 2 bytes
// (the 1- and 2-byte forms cut the text at 127 and 32767 bytes).
RawRecord CreateRawRecordFromText(common::TextRecordType div, std::int32_t key,
                                  std::string_view text);

// 313 followed by ten typed values, zero values written as the null byte.
RawRecord CreateRawRecordFromWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid);

// One item: the nested record {"default", Total, Active}.
RawRecord CreateRawRecordFromDbConnectionInfo(const common::DBConnection& dbStat);

// The 25 items of one running transaction.
RawRecord CreateRawRecordFromActiveService(const common::ActiveService& o);

}  // namespace recorder
