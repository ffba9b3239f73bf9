#include "common/utils/sql_parse.h"

namespace utils {

std::vector<common::InlineParam> SQL::ToInlineParameter() const {
  std::vector<common::InlineParam> params;
  if (InlineParameterPack.empty() || inlineParameterIndex.empty()) return params;
  std::string_view rest = InlineParameterPack;
  for (std::size_t k = 0; k < inlineParameterIndex.size(); ++k) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::string value;
    for (std::size_t at; (at = piece.find(COMMA)) != std::string_view::npos;) {
      value.append(piece.substr(0, at)).push_back(',');
      piece.remove_prefix(at + COMMA.size());
    }
    value.append(piece);
    params.push_back(common::InlineParam{std::move(value), inlineParameterIndex[k]});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return params;
}

// Placeholder until the normaliser lands: every statement is its own normal
// form.
SqlRef SqlParse(std::int32_t sqlHash, std::string_view sql, bool enableParseSql,
                bool enableParseSqlTableName, common::ParameterStyleType parameterStyle) {
  auto record = std::make_shared<SQL>();
  if (sql.empty()) return record;
  record->hash = sqlHash;
  record->ParsedSql.assign(sql);
  record->ParsedSqlHash = sqlHash;
  return record;
}

}  // namespace utils
