#pragma once

// The SQL literal normaliser. A statement is reduced to a normal form in which
// quoted literals read '$', numeric literals read # and the placeholders of
// bound parameters are found (and, for the format and pyformat styles,
// rewritten), so that statements differing only in their values share one
// text and one hash. The values and the byte offsets of their marks travel
// beside the normal form.
//
// Every function here may be called from any thread at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/enums.h"
#include "common/records.h"

namespace utils {

// Written into the values pack in place of a comma inside a quoted literal,
// so that the pack can be split at ",".
inline constexpr std::string_view COMMA = "_t5_c_";

// The normal form of one statement. Built once and never changed; records
// handed out by SqlParse are shared between threads and only read.
struct SQL {
  std::int32_t hash = 0;  // the raw hash the caller gave
  // The normal form, or the raw text when normalising changed nothing or is
  // switched off.
  std::string ParsedSql;
  std::int32_t ParsedSqlHash = 0;   // CRC-32 of ParsedSql, as a signed value
  std::string InlineParameterPack;  // literal values joined by ","
  // Byte offset of each literal's mark ("#", or the "$" of '$') in ParsedSql.
  std::vector<std::int32_t> inlineParameterIndex;
  // Byte offset in ParsedSql of each bound parameter's key, and the key: "?"
  // or an upper-cased pyformat name. Always of the same length.
  std::vector<std::int32_t> BoundParameterIndex;
  std::vector<std::string> BoundParameterNames;
  std::int32_t parameterSymbol = 0;    // 58 (":") on every normalised record
  std::int32_t unnamedParamCount = 0;  // "?" and "%s" placeholders recorded

  // The literal values paired with their offsets: the pack split at ",",
  // COMMA turned back into ",", one pair per recorded offset at most.
  std::vector<common::InlineParam> ToInlineParameter() const;
};

using SqlRef = std::shared_ptr<const SQL>;

// The shared record of `sql`, from the parsed-SQL cache when its raw hash is
// there (whatever style or switch the earlier call passed), else normalised
// and cached. `sqlHash` must be the CRC-32 of `sql` as a signed value. An
// empty text, or `enableParseSql` false, gives a fresh uncached record.
// Never fails and never returns null.
SqlRef SqlParse(std::int32_t sqlHash, std::string_view sql, bool enableParseSql,
                bool enableParseSqlTableName, common::ParameterStyleType parameterStyle);

// Called at a text reset: every thread's small front of recently used
// records is emptied before its next look-up, so no look-up after the reset
// is answered from what a thread kept before it. The shared cache stays.
void ForgetSqlFronts();

}  // namespace utils
