/*
 * Builds the table of advanced-option defaults, and converts, compares and checks the values the
 * data server sends for those options. The conversion and comparison entry points switch on
 * ValueKind of the key, so a key's kind decides both how a STRINGS list becomes a typed
 * ConfigValue and which comparison applies. The defaults table is made once from a Config of kind
 * None. WriteLocalAdvancedSettings compares a Config of that same kind against the local one, so
 * it sends only the options that differ from the defaults. TableKey supplies the table's spelling
 * of the one option that is renamed.
 */
#include "AppConfig/advanced_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "ProtocolExtension/stream_builders.h"
#include "common/ini_file.h"
#include "common/utf8.h"

namespace AppConfig {

namespace {

// The table's name of a file key.
std::string_view TableKey(std::string_view fileKey) {
  return fileKey == "enable_parse_sql_tablename" ? kParseSqlTableNameOption : fileKey;
}

std::unique_ptr<ProtocolExtension::TMAP> BuildAdvancedDefaultOptions() {
  auto table = ProtocolExtension::NewTMAP();
  // Values are read under the file's spelling (fileKey), because the key operations know only that
  // name; the table entry gets the table's spelling.
  const Config defaults = NewConfigFile(common::ConfigFileTypeNone);
  for (std::string_view fileKey : AdvancedKeys()) {
    std::string key(TableKey(fileKey));
    // A value of any other alternative, such as an absent one, matches no branch and adds no entry
    // for that key.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            table->AppendAsSTRINGS(key, v ? "true" : "false", false);
          } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int16_t>) {
            table->AppendAsSTRINGS(key, std::to_string(v), false);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Passing v.empty() keeps an empty default text from becoming a one-element list
            // holding "".
            table->AppendAsSTRINGS(key, v, v.empty());
          } else if constexpr (std::is_same_v<T, Strings>) {
            table->AppendArrayAsSTRINGS(key, v, false);
          }
        },
        defaults.getValue(fileKey));
  }
  return table;
}

const Strings* AsList(const ConfigValue& v) { return std::get_if<Strings>(&v); }

bool IsAbsent(const ConfigValue& v) { return std::holds_alternative<Config::ConfigValueAbsent>(v); }

std::string JoinSorted(Strings values, std::string_view separator) {
  std::sort(values.begin(), values.end());
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append(values[i]);
  }
  return joined;
}

// Compares two values of a type that has no absent form: a missing side or
// one of another type makes them differ.
template <class T, class ToText>
ConfigCompareResult CompareScalar(const ConfigValue& origin, const ConfigValue& changed,
                                  ToText toText) {
  const T* o = std::get_if<T>(&origin);
  const T* c = std::get_if<T>(&changed);
  ConfigCompareResult r;
  r.valueArray = {o != nullptr ? toText(*o) : "", c != nullptr ? toText(*c) : ""};
  // Equality needs both sides to hold T; for a bool key, an absent side against false is not the
  // same.
  r.same = o != nullptr && c != nullptr && *o == *c;
  return r;
}

}  // namespace

const ProtocolExtension::TMAP& GetAdvancedDefaultOptions() {
  // A function-local static is initialised once even under concurrent first calls, and the table
  // is never changed afterwards.
  static const std::unique_ptr<ProtocolExtension::TMAP> table = BuildAdvancedDefaultOptions();
  return *table;
}

STRINGSValue getValueFromSTRINGS(std::string_view key, const common::TYPE* value) {
  const auto* list = dynamic_cast<const ProtocolExtension::STRINGS*>(value);
  // A value that is not a STRINGS list and an empty list give the same result: text "" and an
  // absent typed value.
  if (list == nullptr || list->Data.empty()) return {"", Config::ConfigValueAbsent{}};

  STRINGSValue out;
  // Elements are joined with ',', so {"a","b"} gives the text "a,b", and each non-list kind is
  // derived from that joined text.
  for (std::size_t i = 0; i < list->Data.size(); ++i) {
    if (i > 0) out.valueText.push_back(',');
    out.valueText.append(list->Data[i]);
  }
  switch (ValueKind(key)) {
    case ConfigValueKind::List:
      out.typedValue = list->Data;
      break;
    case ConfigValueKind::Bool:
      out.typedValue = ProtocolExtension::ParseTruthWord(out.valueText).value_or(false);
      break;
    case ConfigValueKind::Int32: {
      std::int64_t n = 0;
      // The text is parsed as a 64-bit number and narrowed by the cast, so "4294967297" (2^32 + 1)
      // becomes 1, and unparsable text becomes 0.
      if (!common::ParseIniInt(out.valueText, n)) n = 0;
      out.typedValue = static_cast<std::int32_t>(n);
      break;
    }
    case ConfigValueKind::Text:
      out.typedValue = out.valueText;
      break;
    case ConfigValueKind::None:
      out.typedValue = Config::ConfigValueAbsent{};
      break;
  }
  return out;
}

ConfigCompareResult isSameConfigValue(std::string_view key, const ConfigValue& originValue,
                                      const ConfigValue& changedValue) {
  switch (ValueKind(key)) {
    case ConfigValueKind::List:
      return compareStringArray(originValue, changedValue);
    case ConfigValueKind::Int32:
      return compareInt32(originValue, changedValue);
    case ConfigValueKind::Bool:
      return compareBool(originValue, changedValue);
    case ConfigValueKind::Text:
      return compareString(originValue, changedValue);
    case ConfigValueKind::None:
      break;
  }
  // An unknown key yields an empty valueArray, isArray false and same true, so callers skip it.
  return {{}, false, true};
}

ConfigCompareResult compareStringArray(const ConfigValue& origin, const ConfigValue& changed) {
  const Strings* o = AsList(origin);
  const Strings* c = AsList(changed);
  // Only when neither side is a list does this return early. A single missing side is treated as
  // the empty list, so an absent value and {} compare as the same.
  if (o == nullptr && c == nullptr) return {{}, true, true};
  Strings sorted_origin = o != nullptr ? *o : Strings{};
  Strings sorted_changed = c != nullptr ? *c : Strings{};
  // Sorting both makes order irrelevant: {"b","a"} equals {"a","b"}. The result carries the
  // changed side sorted.
  std::sort(sorted_origin.begin(), sorted_origin.end());
  std::sort(sorted_changed.begin(), sorted_changed.end());
  bool same = sorted_origin == sorted_changed;
  return {std::move(sorted_changed), true, same};
}

ConfigCompareResult compareInt32(const ConfigValue& origin, const ConfigValue& changed) {
  return CompareScalar<std::int32_t>(origin, changed,
                                     [](std::int32_t v) { return std::to_string(v); });
}

ConfigCompareResult compareBool(const ConfigValue& origin, const ConfigValue& changed) {
  return CompareScalar<bool>(origin, changed,
                             [](bool v) { return std::string(v ? "true" : "false"); });
}

ConfigCompareResult compareString(const ConfigValue& origin, const ConfigValue& changed) {
  // Past this check, a missing or non-text side reads as "", so an absent value and "" compare as
  // the same.
  if (IsAbsent(origin) && IsAbsent(changed)) return {{}, false, true};
  const std::string* o = std::get_if<std::string>(&origin);
  const std::string* c = std::get_if<std::string>(&changed);
  ConfigCompareResult r;
  r.valueArray = {o != nullptr ? *o : "", c != nullptr ? *c : ""};
  r.same = r.valueArray[0] == r.valueArray[1];
  return r;
}

std::string getValueFromObjectAsString(const ServerConfValue& value) {
  // JoinSorted takes its list by value, so the sort works on a copy. After the list and bool
  // checks, the integer is the only alternative left.
  if (const Strings* list = std::get_if<Strings>(&value)) return JoinSorted(*list, "\n");
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::to_string(std::get<std::int64_t>(value));
}

common::Status CheckOneLineValue(std::string_view value) {
  static constexpr struct {
    char c;
    std::string_view what;
  } kRefused[] = {
      {'\n', "a line break"},  {'\r', "a line break"},  {'\0', "a NUL byte"},
      {'#', "a comment mark"}, {';', "a comment mark"}, {'=', "an '='"},
  };
  // The first refused character in table order names the error: "a=b#c" reports a comment mark,
  // because '#' is checked before '='.
  for (const auto& r : kRefused) {
    if (value.find(r.c) != std::string_view::npos) {
      return common::Status::Errorf("value holds {}", r.what);
    }
  }
  if (!common::IsValidUtf8(value)) return common::Status::Error("value is not UTF-8");
  return common::Status::Ok();
}

void Config::WriteLocalAdvancedSettings(ProtocolExtension::StreamTMAP& streamMap) const {
  // Only a local configuration sends advanced settings; any other kind writes nothing.
  if (Kind != common::ConfigFileTypeLocal) return;
  const Config defaults = NewConfigFile(common::ConfigFileTypeNone);
  for (std::string_view fileKey : AdvancedKeys()) {
    // The table's spelling is not a key the comparison knows, so this option
    // compares as equal and is never reported.
    std::string_view key = TableKey(fileKey);
    ConfigCompareResult r = isSameConfigValue(key, defaults.getValue(key), getValue(key));
    if (r.same) continue;
    // A list option sends the whole sorted changed list; a scalar option sends only the changed
    // side's text.
    if (r.isArray) {
      streamMap.AppendStringsFromStringArray(key, r.valueArray);
    } else {
      streamMap.AppendStringsFromString(key, r.valueArray[1]);
    }
  }
}

}  // namespace AppConfig
