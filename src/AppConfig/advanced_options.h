#pragma once

// The advanced options: the keys the data server may read and change, the
// table of their built-in defaults that every session request carries, and
// the conversions and comparisons that decide what a server-sent value means
// for a key. Pure functions of their arguments, except the table, which is
// built once; any thread.
//
// The key operations here and Config::getValue/setValue know the same 51
// keys: the 50 advanced keys of the file (with "enable_parse_sql_tablename")
// and "log_rotation". Every other key compares as equal and is never stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "AppConfig/config.h"
#include "ProtocolExtension/typed_value.h"
#include "base/status.h"
#include "common/interfaces.h"

namespace AppConfig {

// The one option that the table and the data server name differently from
// the file: "enable_parse_sql_table_name" for the file's
// "enable_parse_sql_tablename". The key operations know only the file's name.
inline constexpr std::string_view kParseSqlTableNameOption = "enable_parse_sql_table_name";

// The table of the 50 advanced options and their built-in defaults as STRINGS
// lists: a bool as "true"/"false", an integer in decimal, a text as one
// element (none when empty), a list as its elements. Built on the first call,
// never changed afterwards.
const ProtocolExtension::TMAP& GetAdvancedDefaultOptions();

// A server-sent list converted for one key.
struct STRINGSValue {
  std::string valueText;   // the elements joined with ","
  ConfigValue typedValue;  // absent for no value, an empty list or a key outside the 51
};

// Converts a server value (null: none) for `key`: only a STRINGS list with at
// least one element counts. A list key takes the elements as they are; a bool
// key the truth word of the joined text (anything else is false); an integer
// key the joined text as a decimal 64-bit number keeping its low 32 bits (0
// when it does not parse); a text key the joined text.
STRINGSValue getValueFromSTRINGS(std::string_view key, const common::TYPE* value);

// The outcome of comparing two values of one key.
struct ConfigCompareResult {
  // For a list key the changed list in ascending order; otherwise the texts
  // of origin and changed ("" for an absent side); empty when both were
  // absent or the key is unknown.
  Strings valueArray;
  bool isArray = false;
  bool same = false;
};

// Compares by the key's type. A key outside the 51 compares as equal. For
// bool and integer keys an absent side, or a value of another type, is never
// the same; for a text key absent counts as ""; for a list key as the empty
// list.
ConfigCompareResult isSameConfigValue(std::string_view key, const ConfigValue& originValue,
                                      const ConfigValue& changedValue);
ConfigCompareResult compareStringArray(const ConfigValue& origin, const ConfigValue& changed);
ConfigCompareResult compareInt32(const ConfigValue& origin, const ConfigValue& changed);
ConfigCompareResult compareBool(const ConfigValue& origin, const ConfigValue& changed);
ConfigCompareResult compareString(const ConfigValue& origin, const ConfigValue& changed);

// A value the system writes into "SERVER" by itself: a list of texts, a bool
// or an integer.
using ServerConfValue = std::variant<Strings, bool, std::int64_t>;

// Its text as the file's reader gives it back for comparison: a list in
// ascending order joined with "\n", "true"/"false", decimal.
std::string getValueFromObjectAsString(const ServerConfValue& value);

// The rule that keeps a server-sent value on its own line of the file: a value
// is refused when it holds a line break (CR, LF), NUL, a comment mark ('#' or
// ';', which would cut it on reading), '=' (which would stop the line from
// reading as a key line at all), or bytes that are not UTF-8 (which would read
// back changed). Everything else, a leading '[' included, is written as it
// is: a key line starts with its key, so it never reads as a section header.
common::Status CheckOneLineValue(std::string_view value);

}  // namespace AppConfig
