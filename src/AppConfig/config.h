#pragma once

// The configuration record: one field per key of the configuration file,
// each initialised to its built-in default. A record is built by a load,
// published whole and never modified afterwards; readers hold it through a
// std::shared_ptr<const Config>.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/enums.h"
#include "common/ini_file.h"

namespace ProtocolExtension {
class StreamTMAP;
}

namespace AppConfig {

using Strings = std::vector<std::string>;

struct Config {
  common::ConfigFileType Kind = common::ConfigFileTypeNone;
  std::string ServerAddress;
  std::uint16_t ServerPort = 0;
  std::int16_t DomainId = 0;
  std::int16_t InstanceId = 0;
  std::string InstName;
  std::string LogDir;
  bool LogRotation = true;
  std::int16_t AutoAssignedId = 0;
  bool EnableSqlTrace = true;
  Strings IgnoreUrl;
  Strings IgnoreUrlPrefix;
  Strings IgnoreUrlPostfix = {".css", ".js", ".ico"};
  Strings UrlAdditionalRequestKeys;
  std::int32_t LogMaxAge = 0;  // hours
  std::int32_t MaxNumberOfMethod = 30000;
  std::int32_t MaxNumberOfText = 20000;
  std::int32_t MaxNumberOfSql = 10000;
  std::int32_t MaxNumberOfStack = 30000;
  std::int32_t ProfileMaxSize = 1000;
  std::string ServiceDumpDir = "/tmp";
  bool RecorderSystemCpuDebug = false;  // accepted; nothing reads it
  bool DumpHttpQuery = true;
  bool EnableHttpOnlyForTmonidCookie = false;
  bool EnableSecureForTmonidCookie = false;
  std::int32_t ExpireDateForTmonidCookie = 365;
  std::int32_t MinSqlTimeToCollect = 0;
  std::int32_t MinSqlFetchTimeToCollect = 0;
  std::int32_t MinSqlTimeToCollectParameter = 0;
  std::int32_t GuidMaxLength = -1;
  bool EnableGuidFromTxid = false;
  std::string GuidHttpHeaderKey = "_T_GUID_";
  bool RedisAsExternalCall = false;
  std::string TopologyHttpHeaderKey = "X-T_HTTP_TUID_";
  bool TopologyMode = true;
  bool ProfileHttpHeaderAll = false;
  Strings ProfileHttpHeader;
  std::int32_t ProfileHttpValueLength = 40;
  std::int32_t ProfileMethodReturnValueLength = 80;
  std::int32_t SqlProfileBindParamLength = 50;
  bool EnableMultiTierTrace = true;
  Strings ProfileHttpParameter;
  bool EnableParseSql = true;
  bool EnableParseSqlTablename = true;
  std::string RemoteAddressHeaderKey;
  std::string RemoteAddressHeaderKeyDelimiter = ",";
  std::int32_t RemoteAddressHeaderKeyIdx = 0;
  std::string ServiceNamingByHttpHeader;
  std::int32_t SqlFetchWarningCount = 10000;
  std::string KubernetesCluster;
  std::string KubernetesNamespace;
  Strings ServiceUserParam;
  Strings ServiceUserReturn;
  Strings ServiceGuidParam;
  Strings ServiceGuidReturn;
  Strings ProfileMethodClass;
  Strings ProfileMethodParam;
  Strings ProfileMethodReturn;
  Strings ProfileMethodPattern;
  std::int32_t ProfileMethodParameterValueLength = 80;

  bool operator==(const Config&) const = default;

  // The typed value of one of the keys that the data server may read and
  // change (the advanced keys and "log_rotation"); absent for any other key.
  struct ConfigValueAbsent {
    bool operator==(const ConfigValueAbsent&) const = default;
  };
  // Absent, or the value of a bool, signed 16-bit, signed 32-bit, text or
  // list field.
  using Value =
      std::variant<ConfigValueAbsent, bool, std::int16_t, std::int32_t, std::string, Strings>;
  Value getValue(std::string_view key) const;

  // Stores `value` into the field of `key` (one of the keys getValue knows):
  // for a list or text field an absent value gives the empty list or "";
  // a bool or integer field takes only a value of its own type. Any other
  // key or value changes nothing.
  void setValue(std::string_view key, const Value& value);

  // Appends to `streamMap`, for every option of the advanced-option table,
  // this record's value when it differs from the built-in default: a list in
  // ascending order, anything else as its one text. Only a local record (a
  // merged record is one too) reports; any other kind appends nothing.
  void WriteLocalAdvancedSettings(ProtocolExtension::StreamTMAP& streamMap) const;

  // The value of `key` in this record when `section` of `iniFile` sets the
  // key at least once, else `defaultValue`.
  Value valueFrom(const common::IniFile& iniFile, std::string_view section, std::string_view key,
                  Value defaultValue) const;

  // Overlays every advanced key that `section` sets, taking the value from
  // `target` (the record mapped from that section). Whole values replace: a
  // list set in the section replaces this record's list.
  void MergeFrom(const Config& target, const common::IniFile& iniFile, std::string_view section);
};

using ConfigValue = Config::Value;

// A record with every field at its built-in default and Kind = kind.
Config NewConfigFile(common::ConfigFileType kind);

// Every key of the file with the field it sets, in record order.
std::span<const common::IniField<Config>> ConfigFields();

// The keys the data server may change, in record order. The merged record
// takes them from "SERVER" when that section sets them.
std::span<const std::string_view> AdvancedKeys();

// The type of the value of one of the keys that Config::getValue knows; None
// for any other key.
enum class ConfigValueKind { None, Bool, Int32, Text, List };
ConfigValueKind ValueKind(std::string_view key);

// True for the list options that may stand in "TALVOREN" and in "SERVER" at
// once.
bool allowLocalAndServerValue(std::string_view key);

}  // namespace AppConfig
