#pragma once

// The profile elements of a finished (or running) transaction, built from the
// slave's parsed JSON, and the builder that turns the slave's list of element
// objects into a ProfileData.
//
// NewData runs on the thread of the slave connection that delivered the
// message; it keeps no state of its own, so several may run at once.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enums.h"
#include "common/interfaces.h"
#include "common/records.h"

namespace profile {

// Kind of error, as the slave numbers it.
using ErrorType = std::int16_t;

// The kinds of callee of an outgoing call, as the slave numbers them.
enum RemoteCallTypeDef : std::uint8_t {
  OutRemoteCallTypeNone = 0,
  OutRemoteCallTypeCustom = 11,
  OutRemoteCallTypeHTTP = 12,
  OutRemoteCallTypeHTTPS = 18,
  OutRemoteCallTypeUnknownSQLDatabase = 21,
  OutRemoteCallTypeOracle = 22,
  OutRemoteCallTypeDB2 = 23,
  OutRemoteCallTypeMysql = 24,
  OutRemoteCallTypePostgreSQL = 25,
  OutRemoteCallTypeCubrid = 26,
  OutRemoteCallTypeMSSql = 27,
  OutRemoteCallTypeSoap = 32,
};

// The element records. Their values are the slave's, copied without
// interpretation; Type() is the element's kind.

struct PiError final : common::IPiTypedData {
  profile::ErrorType ErrorType = 0;
  std::int32_t ErrorHash = 0;
  common::DataTypeId Type() const override { return common::PiError; }
};

struct PiMethod final : common::IPiTypedData {
  std::int32_t Key = 0;
  std::int32_t ErrorHash = 0;
  common::DataTypeId Type() const override { return common::PiMethod; }
};

struct PiExternalCall final : common::IPiTypedData {
  std::string Host;
  std::int16_t Port = 0;
  std::int32_t TextHash = 0;
  std::int32_t DescHash = 0;
  std::int32_t ErrorHash = 0;
  std::optional<common::OutgoingRemoteCallInfo> OutgoingRemoteCall;
  common::DataTypeId Type() const override { return common::PiExternalCall; }
};

struct PiDBSqlExec final : common::IPiTypedData {
  std::string Host;
  std::int16_t Port = 0;
  std::uint8_t Method = 0;
  std::int32_t QueryHash = 0;
  std::int32_t ErrorHash = 0;
  std::vector<common::InlineParam> InlineParams;
  // One slot per bound parameter of the statement; a slot may be empty.
  std::vector<std::optional<common::BoundParam>> BoundParams;
  std::optional<common::OutgoingRemoteCallInfo> OutgoingRemoteCall;
  common::DataTypeId Type() const override { return common::PiSQLExec; }
};

struct PiDBFetch final : common::IPiTypedData {
  std::int32_t Count = 0;
  common::DataTypeId Type() const override { return common::PiSQLFetch; }
};

struct PiMessage final : common::IPiTypedData {
  std::string Message;
  common::DataTypeId Type() const override { return common::PiMessage; }
};

struct PiDBMessage final : common::IPiTypedData {
  std::string Message;
  std::uint8_t MessageType = 0;
  common::DataTypeId Type() const override { return common::PiDBMessage; }
};

struct PiFile final : common::IPiTypedData {
  std::string Name;
  std::uint8_t Mode = 0;
  common::DataTypeId Type() const override { return common::PiFile; }
};

struct PiSocket final : common::IPiTypedData {
  std::string Host;
  std::int64_t HostPort = 0;
  std::int64_t LocalPort = 0;
  common::DataTypeId Type() const override { return common::PiSocket; }
};

struct PiMethodParam final : common::IPiTypedData {
  std::int32_t Key = 0;
  std::string Param;
  common::DataTypeId Type() const override { return common::PiMethodParam; }
};

struct PiMethodReturn final : common::IPiTypedData {
  std::int32_t Key = 0;
  std::string Ret;
  common::DataTypeId Type() const override { return common::PiMethodReturn; }
};

// Registers a text with the data server once per type and hash (the master's
// RecordText). Must be safe to call from several threads at once. The text is
// only valid during the call.
using RecordTextFunc = std::function<std::int32_t(common::TextRecordType recordType,
                                                  std::string_view text, std::int32_t hash)>;

// Builds the profile of transaction `txid` from the slave's list of element
// objects. Every SQL statement (and its normal form, when that differs) goes
// through `recordTextFunc` before the element is finished. Bad input fails
// with the element and the reason ("profile element 3: \"key\" is missing or
// not a number"); texts registered before the failure stay registered.
common::StatusOr<common::ProfileData> NewData(std::int64_t txid, std::int32_t serviceHash,
                                              simdjson::dom::array profilesMap,
                                              const RecordTextFunc& recordTextFunc,
                                              bool enableParseSql, bool enableParseSqlTableName,
                                              std::int32_t bindParameterLength);

// The value of `key` as a 16-bit number: a JSON number (low 16 bits of its
// 32-bit conversion) or a text of 0 to 65535 decimal digits. Absent gives 0
// silently; anything else gives 0 and a "Diag" line.
std::int16_t GetMapDataAsInt16(simdjson::dom::object data, std::string_view key);

// `value` cut to `parameterLength` bytes followed by "..." when it is longer.
// A negative length counts as 0.
std::string GetSqlParameterValue(std::string_view value, std::int32_t parameterLength);

// The shortest decimal form of `value` that reads back as the same double, in
// C's %g layout: exponent form ("1.234567e+06", "1e-05") when the decimal
// exponent is below -4 or at least 6, plain form otherwise.
std::string FormatShortestG(double value);

}  // namespace profile
