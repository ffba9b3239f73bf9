/*
 * Maps configuration-file keys to Config members through one table, kFields, and derives from it
 * at compile time the advanced keys: every key outside kNotAdvanced, in table order. A hash index
 * over the advanced keys plus "log_rotation" is built on first use. getValue, setValue, ValueKind
 * and MergeFrom all use it and reach the member through std::visit on the entry's member pointer.
 * Keys the index lacks read as absent and are never written.
 */
#include "AppConfig/config.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace AppConfig {

namespace {

using common::IniField;

// One entry per file key, in record order, pairing the key with its member pointer. A new entry
// changes kAdvancedCount, so the static_assert below fails until the key is listed in kNotAdvanced
// or the asserted count is changed.
constexpr IniField<Config> kFields[] = {
    {"server_address", &Config::ServerAddress},
    {"server_port", &Config::ServerPort},
    {"domain_id", &Config::DomainId},
    {"inst_id", &Config::InstanceId},
    {"inst_name", &Config::InstName},
    {"log_dir", &Config::LogDir},
    {"log_rotation", &Config::LogRotation},
    {"auto_assigned_id", &Config::AutoAssignedId},
    {"enable_sql_trace", &Config::EnableSqlTrace},
    {"ignore_url", &Config::IgnoreUrl},
    {"ignore_url_prefix", &Config::IgnoreUrlPrefix},
    {"ignore_url_postfix", &Config::IgnoreUrlPostfix},
    {"url_additional_request_keys", &Config::UrlAdditionalRequestKeys},
    {"log_max_age", &Config::LogMaxAge},
    {"max_number_of_method", &Config::MaxNumberOfMethod},
    {"max_number_of_text", &Config::MaxNumberOfText},
    {"max_number_of_sql", &Config::MaxNumberOfSql},
    {"max_number_of_stack", &Config::MaxNumberOfStack},
    {"profile_max_size", &Config::ProfileMaxSize},
    {"service_dump_dir", &Config::ServiceDumpDir},
    {"recorder_SystemCpuDebug", &Config::RecorderSystemCpuDebug},
    {"dump_http_query", &Config::DumpHttpQuery},
    {"enable_http_only_for_tmonid_cookie", &Config::EnableHttpOnlyForTmonidCookie},
    {"enable_secure_for_tmonid_cookie", &Config::EnableSecureForTmonidCookie},
    {"expire_date_for_tmonid_cookie", &Config::ExpireDateForTmonidCookie},
    {"min_sql_time_to_collect", &Config::MinSqlTimeToCollect},
    {"min_sql_fetch_time_to_collect", &Config::MinSqlFetchTimeToCollect},
    {"min_sql_time_to_collect_parameter", &Config::MinSqlTimeToCollectParameter},
    {"guid_max_length", &Config::GuidMaxLength},
    {"enable_guid_from_txid", &Config::EnableGuidFromTxid},
    {"guid_http_header_key", &Config::GuidHttpHeaderKey},
    {"redis_as_external_call", &Config::RedisAsExternalCall},
    {"topology_http_header_key", &Config::TopologyHttpHeaderKey},
    {"topology_mode", &Config::TopologyMode},
    {"profile_http_header_all", &Config::ProfileHttpHeaderAll},
    {"profile_http_header", &Config::ProfileHttpHeader},
    {"profile_http_value_length", &Config::ProfileHttpValueLength},
    {"profile_method_return_value_length", &Config::ProfileMethodReturnValueLength},
    {"sql_profile_bind_param_length", &Config::SqlProfileBindParamLength},
    {"enable_multi_tier_trace", &Config::EnableMultiTierTrace},
    {"profile_http_parameter", &Config::ProfileHttpParameter},
    {"enable_parse_sql", &Config::EnableParseSql},
    {"enable_parse_sql_tablename", &Config::EnableParseSqlTablename},
    {"remote_address_header_key", &Config::RemoteAddressHeaderKey},
    {"remote_address_header_key_delimiter", &Config::RemoteAddressHeaderKeyDelimiter},
    {"remote_address_header_key_idx", &Config::RemoteAddressHeaderKeyIdx},
    {"service_naming_by_http_header", &Config::ServiceNamingByHttpHeader},
    {"sql_fetch_warning_count", &Config::SqlFetchWarningCount},
    {"kubernetes_cluster", &Config::KubernetesCluster},
    {"kubernetes_namespace", &Config::KubernetesNamespace},
    {"service_user_param", &Config::ServiceUserParam},
    {"service_user_return", &Config::ServiceUserReturn},
    {"service_guid_param", &Config::ServiceGuidParam},
    {"service_guid_return", &Config::ServiceGuidReturn},
    {"profile_method_class", &Config::ProfileMethodClass},
    {"profile_method_param", &Config::ProfileMethodParam},
    {"profile_method_return", &Config::ProfileMethodReturn},
    {"profile_method_pattern", &Config::ProfileMethodPattern},
    {"profile_method_parameter_value_length", &Config::ProfileMethodParameterValueLength},
};

// Keys of the fields before "enable_sql_trace", plus the one advanced-looking
// field the data server has no say in.
constexpr std::string_view kNotAdvanced[] = {
    "server_address", "server_port",      "domain_id",
    "inst_id",        "inst_name",        "log_dir",
    "log_rotation",   "auto_assigned_id", "recorder_SystemCpuDebug",
};

// A linear scan; it is constexpr so that BuildAdvancedKeys can call it during constant evaluation.
constexpr bool IsNotAdvanced(std::string_view key) {
  for (std::string_view k : kNotAdvanced) {
    if (k == key) return true;
  }
  return false;
}

// Assumes each kNotAdvanced key appears exactly once in kFields: 59 entries minus 9 gives 50.
constexpr std::size_t kAdvancedCount = std::size(kFields) - std::size(kNotAdvanced);

// Copies the advanced keys in kFields order; n reaches exactly kAdvancedCount only when the
// assumption above holds.
constexpr std::array<std::string_view, kAdvancedCount> BuildAdvancedKeys() {
  std::array<std::string_view, kAdvancedCount> keys{};
  std::size_t n = 0;
  for (const auto& f : kFields) {
    if (!IsNotAdvanced(f.key)) keys[n++] = f.key;
  }
  return keys;
}

constexpr std::array<std::string_view, kAdvancedCount> kAdvancedKeys = BuildAdvancedKeys();
// Pins the count, so an edit to either table is noticed at compile time.
static_assert(kAdvancedCount == 50);

// Searched linearly by allowLocalAndServerValue; every entry names a Strings field.
constexpr std::string_view kLocalAndServerKeys[] = {
    "service_guid_return",   "service_user_return",    "service_guid_param",
    "service_user_param",    "profile_method_class",   "profile_method_param",
    "profile_method_return", "profile_method_pattern",
};

using ValueFields = std::unordered_map<std::string_view, const IniField<Config>*>;

// Indexes every advanced key and also "log_rotation", which is not advanced but is still read and
// written by key. The std::find is linear, about 59 × 50 comparisons, paid once.
ValueFields BuildValueFields() {
  ValueFields fields;
  for (const auto& f : kFields) {
    if (f.key == "log_rotation" ||
        std::find(kAdvancedKeys.begin(), kAdvancedKeys.end(), f.key) != kAdvancedKeys.end()) {
      // The stored pointers point into kFields, which has static storage, so they stay valid for
      // the program's life.
      fields.emplace(f.key, &f);
    }
  }
  return fields;
}

// The field of one of the keys that getValue knows: the advanced keys and
// "log_rotation". Asked for every option of a server request, which may name
// millions of keys, so a hash look-up rather than a walk over the table.
const IniField<Config>* ValueField(std::string_view key) {
  // Built on the first call; a function-local static is initialised once even when threads reach
  // it together.
  static const ValueFields fields = BuildValueFields();
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second;
}

// std::visit instantiates the caller's lambda for every member-pointer type an entry may hold.
// Types that are not ConfigValue alternatives, such as the std::uint16_t port, must therefore
// still compile; they yield absent.
template <class T>
ConfigValue ToValue(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int16_t> ||
                std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, Strings>) {
    return v;
  } else {
    return Config::ConfigValueAbsent{};
  }
}

}  // namespace

// Every other field keeps its member-initialiser default.
Config NewConfigFile(common::ConfigFileType kind) {
  Config c;
  c.Kind = kind;
  return c;
}

std::span<const IniField<Config>> ConfigFields() { return kFields; }

std::span<const std::string_view> AdvancedKeys() { return kAdvancedKeys; }

// Reports the type getValue would return for the key. A std::int16_t field would give None, but no
// key the index knows has that type.
ConfigValueKind ValueKind(std::string_view key) {
  const IniField<Config>* field = ValueField(key);
  if (field == nullptr) return ConfigValueKind::None;
  return std::visit(
      [](auto member) {
        using T = std::remove_cvref_t<decltype(std::declval<Config>().*member)>;
        if constexpr (std::is_same_v<T, bool>) return ConfigValueKind::Bool;
        if constexpr (std::is_same_v<T, std::int32_t>) return ConfigValueKind::Int32;
        if constexpr (std::is_same_v<T, std::string>) return ConfigValueKind::Text;
        if constexpr (std::is_same_v<T, Strings>) return ConfigValueKind::List;
        return ConfigValueKind::None;
      },
      field->member);
}

bool allowLocalAndServerValue(std::string_view key) {
  return std::find(std::begin(kLocalAndServerKeys), std::end(kLocalAndServerKeys), key) !=
         std::end(kLocalAndServerKeys);
}

ConfigValue Config::getValue(std::string_view key) const {
  const IniField<Config>* field = ValueField(key);
  // Keys the index lacks, such as "server_port", give absent even though the record holds a value
  // for them.
  if (field == nullptr) return ConfigValueAbsent{};
  return std::visit([this](auto member) { return ToValue(this->*member); }, field->member);
}

void Config::setValue(std::string_view key, const ConfigValue& value) {
  const IniField<Config>* field = ValueField(key);
  if (field == nullptr) return;
  std::visit(
      [&](auto member) {
        auto& target = this->*member;
        using T = std::remove_cvref_t<decltype(target)>;
        // A bool or int32 field accepts only its exact alternative. For example,
        // setValue("max_number_of_sql", std::int16_t{5}) or an absent value leaves MaxNumberOfSql
        // unchanged.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t>) {
          if (const T* v = std::get_if<T>(&value)) target = *v;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Strings>) {
          if (const T* v = std::get_if<T>(&value)) {
            target = *v;
          } else if (std::holds_alternative<ConfigValueAbsent>(value)) {
            target = T{};
          }
        }
      },
      field->member);
}

// The file is consulted only for whether the look-up succeeds; its text is never read, and the
// returned value comes from this record. A key the index lacks gives absent even when the section
// sets it.
ConfigValue Config::valueFrom(const common::IniFile& iniFile, std::string_view section,
                              std::string_view key, ConfigValue defaultValue) const {
  if (!iniFile.GetValue(section, key).ok()) return defaultValue;
  return getValue(key);
}

// Only advanced keys take part, so "log_rotation" is never overlaid even though getValue knows it.
// ValueField never returns null here, because BuildValueFields indexes every advanced key.
void Config::MergeFrom(const Config& target, const common::IniFile& iniFile,
                       std::string_view section) {
  for (std::string_view key : kAdvancedKeys) {
    if (!iniFile.GetValue(section, key).ok()) continue;
    const IniField<Config>* field = ValueField(key);
    // Keys the section does not set keep this record's value.
    std::visit([&](auto member) { this->*member = target.*member; }, field->member);
  }
}

}  // namespace AppConfig
