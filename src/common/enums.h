#pragma once

// Enumerations of package common. The constant names are the protocol's own;
// their values are fixed by the data server and the slaves.

#include <cstdint>

namespace common {

// Type code byte of a tagged value of the data server's typed value format.
enum ProtocolTYPE : std::uint8_t {
  DT_NULL = 0x00,
  DT_BYTE = 0x01,
  DT_SHORT = 0x02,
  DT_INT = 0x03,
  DT_LONG = 0x04,
  DT_FLOAT = 0x05,
  DT_DOUBLE = 0x06,
  DT_INT3 = 0x07,
  DT_LONG5 = 0x08,
  DT_TINY_STRING = 0x11,
  DT_STRING = 0x12,
  DT_LONG_STRING = 0x13,
  DT_BYTES = 0x21,
  DT_LONG_BYTES = 0x23,
  DT_TINY_BYTES = 0x24,
  DT_SHORTS = 0x25,
  DT_INTS = 0x26,
  DT_LONGS = 0x27,
  DT_FLOATS = 0x28,
  DT_DOUBLES = 0x29,
  DT_INT3S = 0x2a,
  DT_TINY_STRINGS = 0x2b,
  DT_STRINGS = 0x2c,
  DT_LONG_STRINGS = 0x2d,
  DT_LONG5S = 0x2e,
  DT_TLIST = 0x31,
  DT_TMAP = 0x32,
  DT_TABLE = 0x34,
  ERROR = 0x51,
};

// Kind of a text record; TextRecordTypeCount is the value after the last kind.
enum TextRecordType : std::uint8_t {
  TextRecordTypeMethod = 1,
  TextRecordTypeSql = 2,
  TextRecordTypeEventDetailMsg = 3,
  TextRecordTypeService = 4,
  TextRecordTypeTxcall = 5,
  TextRecordTypeBrowserInfo = 6,
  TextRecordTypeThreadName = 7,
  TextRecordTypeThreadStack = 8,
  TextRecordTypeUserId = 9,
  TextRecordTypeDbc = 10,
  TextRecordTypeStackTrace = 11,
  TextRecordTypeCount = 12,
};

// Result status of a response packet. The master sends only 1 and 2.
enum CommandResultType : std::uint8_t {
  CommandResultSuccessWithInfo = 1,
  CommandResultSuccessWithNoInfo = 2,
  CommandResultFailedNotSupportKey = 3,
  CommandResultFailedSessionError = 4,
  CommandResultFailedException = 5,
};

// Command numbers of the data-server protocol. The named constants live with
// the command-name table in package AppConfig.
using CommandKey = std::int16_t;
using SubCommandKey = std::uint8_t;

// Kind of a profile element (IPiTypedData::Type).
enum DataTypeId : std::uint8_t {
  PiEmpty = 0x00,
  PiError = 0x01,
  PiMethod = 0x10,
  PiExternalCall = 0x20,
  PiSQLExec = 0x30,
  PiSQLFetch = 0x40,
  PiMessage = 0x50,
  PiDBMessage = 0x60,
  PiFile = 0x80,
  PiSocket = 0x90,
  PiException = 0xa0,
  PiMethodParam = 0xd0,
  PiMethodReturn = 0xe0,
};

// Placeholder convention of a statement's database driver.
enum ParameterStyleType : std::uint8_t {
  ParameterStyleQmark = 1,
  ParameterStyleNumeric = 2,
  ParameterStyleNamed = 3,
  ParameterStyleFormat = 4,
  ParameterStylePyFormat = 5,
};

// Kind of a configuration record.
enum ConfigFileType : std::uint8_t {
  ConfigFileTypeNone = 0,
  ConfigFileTypeServer = 1,
  ConfigFileTypeLocal = 2,
  ConfigFileTypeInstance = 3,
  ConfigFileTypeMerged = 4,
};

// Kind of a top-level raw record (4 bytes on the wire).
enum RootRawDataType : std::uint8_t {
  RootRawDataType_ACTIVE_SERVICE_LIST = 5,
  RootRawDataType_TRANSACTION = 6,
  RootRawDataType_PROFILE_LIST = 7,
  RootRawDataType_SEPARATED_CPU_TIME_BETA = 8,
  RootRawDataType_DEPLOY_EVENT = 9,
  RootRawDataType_DEPLOY_RESOURCE = 10,
  RootRawDataType_STACK_TRACE = 11,
  RootRawDataType_SEPARATED_CPU_TIME = 12,
  RootRawDataType_DB_CONNECTION_COUNT = 13,
  RootRawDataType_ACCUMULATED_GC_TIME = 17,
  RootRawDataType_ACCUMULATED_GC_COUNT = 18,
  RootRawDataType_DISK_OR_PARTITION = 22,
  RootRawDataType_EKVAR_FRONT_MEASURE = 23,
};

// Key of a realtime record entry. The named constants live with the realtime
// record in package recorder.
using RealTimeMetricKey = std::int16_t;

enum ParameterValueType : std::uint8_t {
  BoundParameterValueStringType = 1,
  BoundParameterValueNumericType = 2,
};

enum IncomingOutgoingType : std::int32_t {
  IncomingOutgoingTypeIncoming = 0,
  IncomingOutgoingTypeOutgoing = 1,
  IncomingOutgoingTypeSqlOutgoing = 2,
  IncomingOutgoingTypeNone = 3,
};

enum LoadedClassTreeNodeTypeDef : std::uint8_t {
  LoadedClassTreeNodeTypeNone = 0,
  LoadedClassTreeNodeTypePackage = 1,
  LoadedClassTreeNodeTypeClass = 2,
  LoadedClassTreeNodeTypeMethod = 3,
};

enum LanguageTypeDef : std::uint8_t {
  LanguageTypeJava = 1,
  LanguageTypeDOTNET = 2,
  LanguageTypePHP = 3,
  LanguageTypePYTHON = 4,
};

enum OTypeDef : std::uint8_t {
  OTypeDef_SYSTEM = 1,
  OTypeDef_BUSINESS = 2,
  OTypeDef_SERVICE = 3,
  OTypeDef_SQL = 4,
  OTypeDef_TXCALL = 5,
  OTypeDef_VESK = 6,
};

enum AgentSendPriority : std::uint8_t {
  AgentSendPriority_ESSENTIAL_HIGH = 0,
  AgentSendPriority_ESSENTIAL_LOW = 1,
  AgentSendPriority_LOSABLE_HIGH = 2,
  AgentSendPriority_LOSABLE_LOW = 3,
};

// Kind number at the head of a record body sent to the data server.
enum RecordFields : std::int16_t {
  RecordFields_TYPE_UNKNOWN = 1,
  RecordFields_TYPE_LOADED_CLASS = 100,
  RecordFields_TYPE_REALTIME_SERIES = 101,
  RecordFields_TYPE_REALTIME_METRICS = 102,
  RecordFields_TYPE_REALTIME_OBJECT = 103,
  RecordFields_TYPE_ZORIV_POINT = 201,
  RecordFields_TYPE_ZORIV_PROFILE = 202,
  RecordFields_TYPE_ZORIV_POINT_FULL = 203,
  RecordFields_TYPE_FRONT_END_MEASURE = 204,
  RecordFields_TYPE_DB_CONNECTION = 206,
  RecordFields_TYPE_ACTIVE_SERVICE_SUMMARY = 301,
  RecordFields_TYPE_TEXT = 302,
  RecordFields_TYPE_DELTA = 304,
  RecordFields_TYPE_SLA_RESULT = 305,
  RecordFields_TYPE_SERVICE_PERF = 306,
  RecordFields_TYPE_SERVICE_SQLTX = 307,
  RecordFields_TYPE_VISIT_USER = 308,
  RecordFields_TYPE_THREAD_DUMP_LIST = 309,
  RecordFields_TYPE_THREAD_DUMP_DATA = 310,
  RecordFields_TYPE_VESK_SUMMARY = 311,
  RecordFields_TYPE_SQLTX = 312,
  RecordFields_TYPE_ERROR = 313,
  RecordFields_TYPE_NEW_EVENT = 314,
  RecordFields_TYPE_LOG_AGENT = 401,
  RecordFields_TYPE_LOG_SERVER = 402,
  RecordFields_TYPE_SELF_MON = 403,
  RecordFields_TYPE_AGENT_INFO = 404,
};

inline constexpr std::int8_t MaxSByte = 127;
inline constexpr std::int8_t MinSByte = -128;
inline constexpr std::uint8_t MaxByte = 255;
inline constexpr std::uint8_t MinByte = 0;
inline constexpr std::int16_t MaxInt16 = 32767;
inline constexpr std::int16_t MinInt16 = -32768;
inline constexpr std::uint16_t MaxUint16 = 65535;
inline constexpr std::uint16_t MinUint16 = 0;
inline constexpr std::int32_t MaxInt32 = 2147483647;
inline constexpr std::int32_t MinInt32 = -2147483647 - 1;
inline constexpr std::uint32_t MaxUint32 = 4294967295u;
inline constexpr std::uint32_t MinUint32 = 0;
inline constexpr std::int64_t MaxInt64 = 9223372036854775807LL;
inline constexpr std::int64_t MinInt64 = -9223372036854775807LL - 1;
inline constexpr std::uint64_t MaxUint64 = ~std::uint64_t{0};
inline constexpr std::uint64_t MinUint64 = 0;

}  // namespace common
