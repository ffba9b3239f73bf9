// SQL normalisation over arbitrary bytes. The first byte picks the parameter
// style and the table-name switch; the rest is the statement. Besides the
// sanitizers' checks, the target aborts when a record breaks what its users
// rely on: offsets inside the normal form, keys where their offsets say, valid
// UTF-8 out, and the same record for the same input every time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/enums.h"
#include "common/helpers.h"
#include "common/utils/sql_normalizer.h"
#include "common/utils/sql_parse.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sql_parse_fuzz: %s\n", what);
    std::abort();
  }
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                ? 1
                      : b >= 0xC2 && b < 0xE0 ? 2
                      : b >= 0xE0 && b < 0xF0 ? 3
                      : b >= 0xF0 && b < 0xF5 ? 4
                                              : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool SameRecord(const utils::SQL& a, const utils::SQL& b) {
  return a.hash == b.hash && a.ParsedSql == b.ParsedSql && a.ParsedSqlHash == b.ParsedSqlHash &&
         a.InlineParameterPack == b.InlineParameterPack &&
         a.inlineParameterIndex == b.inlineParameterIndex &&
         a.BoundParameterIndex == b.BoundParameterIndex &&
         a.BoundParameterNames == b.BoundParameterNames && a.parameterSymbol == b.parameterSymbol &&
         a.unnamedParamCount == b.unnamedParamCount;
}

// Whether a pyformat name swallowed a comment mark: the literal pass then
// saw a comment where the placeholder pass sees text (or the other way), and
// a quote in it makes the placeholder pass drop what follows, marks too.
// Names are the only way the two passes part: quoted literals are already
// "'$'" for the second, and the name's ")s" cannot fall inside one.
bool NameOverCommentMark(const utils::SQL& sql, common::ParameterStyleType style) {
  if (style != common::ParameterStylePyFormat) return false;
  for (const auto& key : sql.BoundParameterNames) {
    if (key.find("/*") != std::string::npos || key.find("*/") != std::string::npos ||
        key.find("--") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void CheckRecord(const utils::SQL& sql, common::ParameterStyleType style) {
  const std::string_view text = sql.ParsedSql;
  Require(sql.ParsedSqlHash == common::GetHashCode(text), "hash of the normal form");
  Require(ValidUtf8(text), "normal form is not UTF-8");
  Require(ValidUtf8(sql.InlineParameterPack), "values pack is not UTF-8");
  // Where the passes part, a mark may be dropped: its offset lands where the
  // text goes on, and two dropped ones share it. Everywhere else, in every
  // style, an offset finds its mark.
  const bool parted = NameOverCommentMark(sql, style);
  std::int64_t previous = -1;
  for (std::int32_t at : sql.inlineParameterIndex) {
    Require(at > previous || (parted && at == previous), "literal offsets not ascending");
    Require(static_cast<std::size_t>(at) <= text.size(), "literal offset past the text");
    if (!parted) {
      Require(static_cast<std::size_t>(at) < text.size() && (text[at] == '#' || text[at] == '$'),
              "literal offset misses its mark");
    }
    previous = at;
  }
  Require(sql.BoundParameterIndex.size() == sql.BoundParameterNames.size(), "key lists differ");
  std::int32_t unnamed = 0;
  previous = -1;
  for (std::size_t k = 0; k < sql.BoundParameterIndex.size(); ++k) {
    const std::int32_t at = sql.BoundParameterIndex[k];
    const auto& key = sql.BoundParameterNames[k];
    Require(at > previous, "key offsets not ascending");
    Require(static_cast<std::size_t>(at) + key.size() <= text.size(), "key past the text");
    Require(text.substr(at, key.size()) == key, "key not at its offset");
    Require(!key.empty() && ValidUtf8(key), "key empty or not UTF-8");
    unnamed += key == "?";
    previous = at;
  }
  // A pyformat name may itself be "?" ("%(?)s"), which is not counted.
  Require(style == common::ParameterStylePyFormat ? sql.unnamedParamCount <= unnamed
                                                  : sql.unnamedParamCount == unnamed,
          "placeholder count");
  const auto pairs = sql.ToInlineParameter();
  Require(pairs.size() <= sql.inlineParameterIndex.size(), "more pairs than offsets");
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    Require(pairs[k].Index == sql.inlineParameterIndex[k], "pair offset");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto style = static_cast<common::ParameterStyleType>(1 + (data[0] & 0x7F) % 5);
  const bool table_names = (data[0] & 0x80) != 0;
  const std::string_view sql(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::int32_t hash = common::GetHashCode(sql);

  const utils::SQL first = utils::NormalizeSql(hash, sql, table_names, style);
  CheckRecord(first, style);
  const utils::SQL again = utils::NormalizeSql(hash, sql, table_names, style);
  Require(SameRecord(first, again), "same input, another record");

  // The placeholder pass is skipped where it would change nothing; running
  // it anyway must give the same.
  thread_local utils::SqlNormalizer full;
  full.SetAlwaysRunPlaceholderPass(true);
  full.Normalize(sql, table_names, style);
  Require(full.ParsedSql() == first.ParsedSql &&
              full.InlineParameterPack() == first.InlineParameterPack &&
              std::ranges::equal(full.InlineParameterIndex(), first.inlineParameterIndex) &&
              std::ranges::equal(full.BoundParameterIndex(), first.BoundParameterIndex),
          "skipping the placeholder pass changed the record");

  // Through the cache: the second call is answered with the first's record.
  // A record cached earlier under the same hash may come from another style.
  const auto parsed = utils::SqlParse(hash, sql, true, table_names, style);
  Require(parsed != nullptr, "null record");
  Require(utils::SqlParse(hash, sql, true, table_names, style) == parsed || sql.empty(),
          "cache gave another record");
  if (!sql.empty()) {
    CheckRecord(*parsed, common::ParameterStylePyFormat);
    Require(parsed->hash == hash, "cached record under another hash");
  }
  return 0;
}
