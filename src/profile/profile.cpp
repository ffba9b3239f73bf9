/*
 * Builds common::ProfileData from a parsed JSON array of profile elements. Each element object is
 * read once into an ElementReader, which keeps one slot per known key and records only the first
 * failure. NewData reads the fields every element shares, then BuildContent uses the element's
 * type byte to build the matching content in one ContentBlock that all elements share. SQL
 * executions go through utils::SqlParse: they report query texts through recordTextFunc and bind
 * the parameter values, which GetSqlParameterValue cuts to length. The first failure ends the
 * build with a status that names the element's zero-based position.
 */
#include "profile/profile.h"

#include <fmt/format.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/helpers.h"
#include "common/json_number.h"
#include "common/log.h"
#include "common/records_json.h"
#include "common/utils/sql_parse.h"

namespace profile {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The value of `key` as a 16-bit number, as GetMapDataAsInt16 reads it.
std::int16_t Int16FromValue(std::string_view key, element value);

// The keys an element object may carry. An element is read by one pass over
// its fields into a slot per key, so that reading a key does not rescan the
// object (a lookup by name walks every field before it).
enum Key : std::uint8_t {
  // Each value is both a bit of present_ and an index into slots_ and kKeyNames, so the order here
  // must match kKeyNames.
  kType,
  kIndex,
  kParentIndex,
  kStartTime,
  kStartCpu,
  kEndTime,
  kElapsedTime,
  kEndCpu,
  kErrorType,
  kErrorHash,
  kKey,
  kHost,
  kPort,
  kTextHash,
  kDescHash,
  kOutgoingRemoteCall,
  kQuery,
  kQueryFormat,
  kParams,
  kMethodType,
  kCount,
  kMessage,
  kMessageType,
  kName,
  kMode,
  kLocalPort,
  kParam,
  kRet,
  // There are 28 keys. present_ is 32 bits wide, so there can be at most 32. kUnknownKey equals
  // the count and so lies outside every slot.
  kKeyCount,
  kUnknownKey = kKeyCount,
};

// Indexed by Key, so each entry follows the enum order; error messages and logs show keys by these
// names.
constexpr std::string_view kKeyNames[kKeyCount] = {
    "type",       "index",        "parent_index", "start_time",
    "start_cpu",  "end_time",     "elapsed_time", "end_cpu",
    "error_type", "error_hash",   "key",          "host",
    "port",       "text_hash",    "desc_hash",    "outgoing_remote_call",
    "query",      "query_format", "params",       "method_type",
    "count",      "message",      "message_type", "name",
    "mode",       "local_port",   "param",        "ret",
};

// `k` (whose length the caller has checked) equals `name`; a comparison of
// constant length, which the compiler turns into a few loads.
template <std::size_t N>
bool Is(std::string_view k, const char (&name)[N]) {
  // Compares N - 1 bytes, which leaves out the literal's terminating zero; KeyOf's switch on size
  // ensures that k has exactly that many bytes.
  return std::memcmp(k.data(), name, N - 1) == 0;
}

// Chooses candidates by length first. For example, "port" (4 bytes) is compared only with type,
// host and port. A new key must also be added here under its length, or it is treated as unknown
// and ignored.
Key KeyOf(std::string_view k) {
  switch (k.size()) {
    case 3:
      if (Is(k, "key")) return kKey;
      if (Is(k, "ret")) return kRet;
      break;
    case 4:
      if (Is(k, "type")) return kType;
      if (Is(k, "host")) return kHost;
      if (Is(k, "port")) return kPort;
      if (Is(k, "name")) return kName;
      if (Is(k, "mode")) return kMode;
      break;
    case 5:
      if (Is(k, "index")) return kIndex;
      if (Is(k, "query")) return kQuery;
      if (Is(k, "count")) return kCount;
      if (Is(k, "param")) return kParam;
      break;
    case 6:
      if (Is(k, "params")) return kParams;
      break;
    case 7:
      if (Is(k, "end_cpu")) return kEndCpu;
      if (Is(k, "message")) return kMessage;
      break;
    case 8:
      if (Is(k, "end_time")) return kEndTime;
      break;
    case 9:
      if (Is(k, "start_cpu")) return kStartCpu;
      if (Is(k, "text_hash")) return kTextHash;
      if (Is(k, "desc_hash")) return kDescHash;
      break;
    case 10:
      if (Is(k, "start_time")) return kStartTime;
      if (Is(k, "error_type")) return kErrorType;
      if (Is(k, "error_hash")) return kErrorHash;
      if (Is(k, "local_port")) return kLocalPort;
      break;
    case 11:
      if (Is(k, "method_type")) return kMethodType;
      break;
    case 12:
      if (Is(k, "parent_index")) return kParentIndex;
      if (Is(k, "elapsed_time")) return kElapsedTime;
      if (Is(k, "query_format")) return kQueryFormat;
      if (Is(k, "message_type")) return kMessageType;
      break;
    case 20:
      if (Is(k, "outgoing_remote_call")) return kOutgoingRemoteCall;
      break;
    default:
      break;
  }
  return kUnknownKey;
}

// Reads one element object. Every reader records the first failure and turns
// the following reads into no-ops, so the builders read straight through and
// check once at the end.
class ElementReader {
 public:
  // One pass over the fields fills the slots; unknown keys are skipped without being looked at.
  ElementReader(object obj, std::size_t position) : position_(position) {
    for (auto field : obj) {
      Key key = KeyOf(field.key);
      // The first of repeated keys counts, as with a lookup by name.
      if (key != kUnknownKey && !Has(key)) {
        // Copies the element into raw storage; the present_ bit set next is what makes the slot
        // readable.
        new (&slots_[key]) element(field.value);
        present_ |= std::uint32_t{1} << key;
      }
    }
  }

  bool ok() const { return ok_; }
  // The first failure; ok while ok().
  const common::Status& status() const { return status_; }
  bool Has(Key key) const { return (present_ >> key & 1) != 0; }
  // The key's value; only valid when Has(key).
  element Get(Key key) const { return *slot(key); }

  // A missing key or a value that is not a number fails the reader; once the reader has failed,
  // this returns 0 without looking at the slot.
  [[gnu::flatten]] double Number(Key key) {
    double value = 0;
    if (ok_ && (!Has(key) || slot(key)->get_double().get(value) != simdjson::SUCCESS)) {
      Fail(key, "a number");
    }
    return value;
  }

  template <typename Int>
  [[gnu::flatten]] Int Integer(Key key) {
    // A failed read still hands 0 to JsonNumberTo, so the builders can keep reading and check once
    // at the end.
    return common::JsonNumberTo<Int>(Number(key));
  }

  std::string_view Text(Key key) {
    std::string_view value;
    // The view points into the parsed document's buffer and stays valid only as long as that
    // document lives.
    if (ok_ && (!Has(key) || slot(key)->get_string().get(value) != simdjson::SUCCESS)) {
      Fail(key, "a text");
      return {};
    }
    return value;
  }

  // "outgoing_remote_call": absent or null is no call; an object is one.
  std::optional<common::OutgoingRemoteCallInfo> OutgoingCall() {
    // A JSON null is treated as absent; after an earlier failure, nullopt is returned without
    // looking at the slot.
    if (!ok_ || !Has(kOutgoingRemoteCall) || slot(kOutgoingRemoteCall)->is_null()) {
      return std::nullopt;
    }
    object call;
    if (slot(kOutgoingRemoteCall)->get_object().get(call) != simdjson::SUCCESS) {
      Fail(kOutgoingRemoteCall, "an object");
      return std::nullopt;
    }
    // The detail of a failed conversion is replaced by the generic message, and the key is still
    // named.
    auto info = common::OutgoingRemoteCallInfoFromMap(call);
    if (!info.ok()) {
      Fail(kOutgoingRemoteCall, "a valid outgoing call");
      return std::nullopt;
    }
    return std::move(info).value();
  }

  void Fail(Key key, std::string_view wanted) {
    // Only the first failure is kept. For example, a missing "index" followed by a missing
    // "parent_index" gives a status that names "index".
    if (!ok_) return;
    ok_ = false;
    status_ = common::Status::Errorf("profile element {}: \"{}\" is missing or not {}", position_,
                                     kKeyNames[key], wanted);
  }

  void FailWith(std::string message) {
    if (!ok_) return;
    ok_ = false;
    status_ = common::Status::Errorf("profile element {}: {}", position_, message);
  }

 private:
  std::size_t position_;
  bool ok_ = true;
  common::Status status_;
  // A slot is written only for a key that is present; the storage is left
  // uninitialised so that reading an element does not first clear them all.
  const element* slot(Key key) const {
    // launder is needed because the element was created by placement new in raw bytes, not as a
    // declared object.
    return std::launder(reinterpret_cast<const element*>(&slots_[key]));
  }
  struct Slot {
    alignas(element) unsigned char bytes[sizeof(element)];
  };
  // This is what allows elements to be placed by copy without ever being destroyed, and slots to
  // be left uninitialised.
  static_assert(std::is_trivially_copyable_v<element> && std::is_trivially_destructible_v<element>);

  // Bit k set means slots_[k] holds the first value seen for key k.
  std::uint32_t present_ = 0;
  Slot slots_[kKeyCount];
};

// The contents of one profile live side by side in one block; each PiData
// shares the block and points at its own content, so a profile costs one
// allocation for its contents instead of one per element.
using AnyContent =
    std::variant<std::monostate, PiError, PiMethod, PiExternalCall, PiDBSqlExec, PiDBFetch,
                 PiMessage, PiDBMessage, PiFile, PiSocket, PiMethodParam, PiMethodReturn>;

// Each PiData holds an aliasing shared_ptr into this block, so the block lives until the last
// PiData that points into it is released.
struct ContentBlock {
  // Reserved to the element count up front, so contents never move.
  std::vector<AnyContent> items;

  // Constructs the content in place (a defaulted variant would first be
  // cleared whole, at the size of the largest content).
  template <typename T>
  T* Add() {
    // Adding past the capacity would reallocate and move every content, which would leave the
    // pointers already handed out dangling. NewData reserves one item per element, and each
    // element adds at most one.
    assert(items.size() < items.capacity());
    return &std::get<T>(items.emplace_back(std::in_place_type<T>));
  }
};

// An unknown or empty format becomes Format, which BuildSqlExec binds by position, like qmark.
common::ParameterStyleType StyleFromText(std::string_view format) {
  if (format == "qmark") return common::ParameterStyleQmark;
  if (format == "numeric") return common::ParameterStyleNumeric;
  if (format == "named") return common::ParameterStyleNamed;
  if (format == "pyformat") return common::ParameterStylePyFormat;
  return common::ParameterStyleFormat;
}

// A positional value: a whole number as a decimal integer, others in g form.
std::string PositionalNumber(double value) {
  // This is 2^63. The range check keeps the int64 cast defined: 3.0 gives "3", 2.5 gives "2.5",
  // and 1e19 falls to FormatShortestG.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(value) == value && value >= -kTwo63 && value < kTwo63) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return FormatShortestG(value);
}

// A bound value before it is cut: a text stays a view into the parsed JSON.
struct BoundValue {
  // text views the parsed JSON, while number owns its formatted digits; view() chooses between
  // them by type.
  std::string_view text;
  std::string number;
  common::ParameterValueType type;
  std::string_view view() const {
    return type == common::BoundParameterValueNumericType ? std::string_view(number) : text;
  }
};

// Text or number; any other kind leaves the slot empty.
std::optional<BoundValue> BoundFromElement(element value, bool positional) {
  std::string_view text;
  // A string is tried first. Booleans, null, arrays and objects give nullopt, which leaves the
  // parameter slot empty.
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    return BoundValue{text, {}, common::BoundParameterValueStringType};
  }
  double number;
  // simdjson's get_double also succeeds for integer values, so whole numbers arrive here too.
  if (value.get_double().get(number) == simdjson::SUCCESS) {
    return BoundValue{{},
                      positional ? PositionalNumber(number) : FormatShortestG(number),
                      common::BoundParameterValueNumericType};
  }
  return std::nullopt;
}

const PiDBSqlExec* BuildSqlExec(ContentBlock& block, ElementReader& in,
                                const RecordTextFunc& recordTextFunc, bool enableParseSql,
                                bool enableParseSqlTableName, std::int32_t bindParameterLength) {
  // Both values are read before the check, so a missing query is reported even when the format is
  // missing as well.
  std::string_view query = in.Text(kQuery);
  std::string_view format = in.Text(kQueryFormat);
  if (!in.ok()) return nullptr;
  common::ParameterStyleType style = StyleFromText(format);

  simdjson::dom::array positional;
  object named;
  bool has_positional = false;
  bool has_named = false;
  // An array means positional values and an object means named ones; any other params value binds
  // nothing.
  if (in.Has(kParams)) {
    element params = in.Get(kParams);
    has_positional = params.get_array().get(positional) == simdjson::SUCCESS;
    has_named = !has_positional && params.get_object().get(named) == simdjson::SUCCESS;
  }

  // The raw text is always reported. The parsed text is reported only when its hash differs, so
  // the same text is not recorded twice.
  std::int32_t raw_hash = common::GetHashCode(query);
  recordTextFunc(common::TextRecordTypeSql, query, raw_hash);
  auto sql = utils::SqlParse(raw_hash, query, enableParseSql, enableParseSqlTableName, style);
  if (sql->ParsedSqlHash != raw_hash) {
    recordTextFunc(common::TextRecordTypeSql, sql->ParsedSql, sql->ParsedSqlHash);
  }

  auto* content = block.Add<PiDBSqlExec>();
  const auto& names = sql->BoundParameterNames;
  const auto& offsets = sql->BoundParameterIndex;
  // The count is the smaller of the two lists, so index k is valid in both names and offsets.
  std::size_t slots = std::min(names.size(), offsets.size());
  content->BoundParams.resize(slots);
  std::size_t positional_count = has_positional ? positional.size() : 0;
  // The positional list is walked alongside the slots instead of indexed,
  // which would rescan it from the start for every slot.
  auto next_value = has_positional ? positional.begin() : simdjson::dom::array::iterator{};
  for (std::size_t k = 0; k < slots; ++k) {
    std::optional<BoundValue> bound;
    switch (style) {
      case common::ParameterStyleQmark:
      case common::ParameterStyleFormat:
        if (k < positional_count) {
          bound = BoundFromElement(*next_value, true);
          ++next_value;
        } else {
          // A placeholder beyond the supplied values still gets a parameter, with an empty value
          // and type 0.
          bound = BoundValue{{}, {}, static_cast<common::ParameterValueType>(0)};
        }
        break;
      // PyFormat looks up each placeholder's name in the object, and a name that is missing leaves
      // its slot empty. The numeric and named styles bind nothing.
      case common::ParameterStylePyFormat:
        if (has_named) {
          element value;
          if (named.at_key(names[k]).get(value) == simdjson::SUCCESS) {
            bound = BoundFromElement(value, false);
          }
        }
        break;
      default:
        break;
    }
    if (!bound) continue;
    // For example, a 3-byte name at offset 30 gives StartIndex 30 and EndIndex 33.
    common::BoundParam& param = content->BoundParams[k].emplace();
    param.Key = names[k];
    param.Value = GetSqlParameterValue(bound->view(), bindParameterLength);
    param.ParamType = bound->type;
    param.StartIndex = offsets[k];
    param.EndIndex = offsets[k] + static_cast<std::int32_t>(names[k].size());
  }

  // The port is optional here, and a bad value gives 0 plus a log line rather than a failure.
  content->Port = in.Has(kPort) ? Int16FromValue(kKeyNames[kPort], in.Get(kPort)) : 0;

  // The host is required: either a text, or an array whose first entry is a text.
  if (!in.Has(kHost)) {
    in.Fail(kHost, "a text or a list of texts");
    return nullptr;
  }
  element host = in.Get(kHost);
  std::string_view host_text;
  simdjson::dom::array hosts;
  if (host.get_string().get(host_text) == simdjson::SUCCESS) {
    content->Host = host_text;
  } else if (host.get_array().get(hosts) == simdjson::SUCCESS && hosts.size() > 0 &&
             hosts.at(0).get_string().get(host_text) == simdjson::SUCCESS) {
    content->Host = host_text;
  } else {
    in.Fail(kHost, "a text or a list starting with a text");
    return nullptr;
  }

  // Both fields are read first and checked once; the content already added stays in the block, and
  // the whole block is dropped with the failed profile.
  content->Method = in.Integer<std::uint8_t>(kMethodType);
  content->ErrorHash = in.Integer<std::int32_t>(kErrorHash);
  if (!in.ok()) return nullptr;
  content->InlineParams = sql->ToInlineParameter();
  content->QueryHash = sql->ParsedSqlHash;
  content->OutgoingRemoteCall = in.OutgoingCall();
  if (!in.ok()) return nullptr;
  return content;
}

// Whether the kind carries end data (elapsed time and CPU).
bool HasEndData(common::DataTypeId kind) {
  // Only these kinds are asked for end_time and end_cpu; for any other kind those keys are
  // ignored, even when they are present.
  switch (kind) {
    case common::PiMethod:
    case common::PiExternalCall:
    case common::PiSQLExec:
    case common::PiSQLFetch:
    case common::PiDBMessage:
      return true;
    default:
      return false;
  }
}

const common::IPiTypedData* BuildContent(ContentBlock& block, common::DataTypeId kind,
                                         ElementReader& in, const RecordTextFunc& recordTextFunc,
                                         bool enableParseSql, bool enableParseSqlTableName,
                                         std::int32_t bindParameterLength) {
  // Each case reads all of its fields and returns the content even after a failure; NewData checks
  // in.ok(). Only BuildSqlExec and the default case return null.
  switch (kind) {
    case common::PiError: {
      auto* c = block.Add<PiError>();
      c->ErrorType = in.Integer<profile::ErrorType>(kErrorType);
      c->ErrorHash = in.Integer<std::int32_t>(kErrorHash);
      return c;
    }
    case common::PiMethod: {
      auto* c = block.Add<PiMethod>();
      c->Key = in.Integer<std::int32_t>(kKey);
      c->ErrorHash = in.Integer<std::int32_t>(kErrorHash);
      return c;
    }
    case common::PiExternalCall: {
      auto* c = block.Add<PiExternalCall>();
      c->Host = in.Text(kHost);
      c->Port = in.Integer<std::int16_t>(kPort);
      c->TextHash = in.Integer<std::int32_t>(kTextHash);
      c->DescHash = in.Integer<std::int32_t>(kDescHash);
      c->ErrorHash = in.Integer<std::int32_t>(kErrorHash);
      c->OutgoingRemoteCall = in.OutgoingCall();
      return c;
    }
    case common::PiSQLExec:
      return BuildSqlExec(block, in, recordTextFunc, enableParseSql, enableParseSqlTableName,
                          bindParameterLength);
    case common::PiSQLFetch: {
      auto* c = block.Add<PiDBFetch>();
      c->Count = in.Integer<std::int32_t>(kCount);
      return c;
    }
    case common::PiMessage: {
      auto* c = block.Add<PiMessage>();
      c->Message = in.Text(kMessage);
      return c;
    }
    case common::PiDBMessage: {
      auto* c = block.Add<PiDBMessage>();
      c->Message = in.Text(kMessage);
      c->MessageType = in.Integer<std::uint8_t>(kMessageType);
      return c;
    }
    case common::PiFile: {
      auto* c = block.Add<PiFile>();
      c->Name = in.Text(kName);
      c->Mode = in.Integer<std::uint8_t>(kMode);
      return c;
    }
    case common::PiSocket: {
      auto* c = block.Add<PiSocket>();
      c->Host = in.Text(kHost);
      c->HostPort = in.Integer<std::int64_t>(kPort);
      c->LocalPort = in.Integer<std::int64_t>(kLocalPort);
      return c;
    }
    case common::PiMethodParam: {
      auto* c = block.Add<PiMethodParam>();
      c->Key = in.Integer<std::int32_t>(kKey);
      c->Param = in.Text(kParam);
      return c;
    }
    case common::PiMethodReturn: {
      auto* c = block.Add<PiMethodReturn>();
      c->Key = in.Integer<std::int32_t>(kKey);
      c->Ret = in.Text(kRet);
      return c;
    }
    default:
      // An unknown type byte is both written to the process log and turned into a failure of the
      // whole profile.
      common::ProcessLog(fmt::format("unknown profile type: {}", static_cast<int>(kind)));
      in.FailWith(fmt::format("unknown profile type: {}", static_cast<int>(kind)));
      return nullptr;
  }
}

// Every numeric kind (signed, unsigned, double) falls into the default case.
std::string_view KindName(element_type type) {
  switch (type) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

common::StatusOr<common::ProfileData> NewData(std::int64_t txid, std::int32_t serviceHash,
                                              simdjson::dom::array profilesMap,
                                              const RecordTextFunc& recordTextFunc,
                                              bool enableParseSql, bool enableParseSqlTableName,
                                              std::int32_t bindParameterLength) {
  common::ProfileData data;
  data.Txid = txid;
  data.ServiceHash = serviceHash;
  std::size_t count = profilesMap.size();
  if (count >= 0xFFFFFF) {
    // The parser saturates the stored size; count the elements instead.
    count = 0;
    for ([[maybe_unused]] element item : profilesMap) ++count;
  }
  // The block must be reserved to the same count, so that ContentBlock::Add never grows past its
  // capacity.
  data.Profiles.reserve(count);
  auto block = std::make_shared<ContentBlock>();
  block->items.reserve(count);
  std::size_t position = 0;
  for (element item : profilesMap) {
    object obj;
    // A non-object entry fails the whole profile; position counts from 0.
    if (item.get_object().get(obj) != simdjson::SUCCESS) {
      return common::Status::Errorf("profile element {}: not an object", position);
    }
    ElementReader in(obj, position);
    common::PiData pi;
    // Only the low byte selects the kind, so a type of 0x105 is read as 5.
    auto kind = static_cast<common::DataTypeId>(in.Integer<std::int32_t>(kType) & 0xFF);
    pi.Index = in.Integer<std::int32_t>(kIndex);
    pi.ParentIndex = in.Integer<std::int32_t>(kParentIndex);
    pi.StartTime = in.Integer<std::int64_t>(kStartTime);
    pi.StartCPU = in.Integer<std::int64_t>(kStartCpu);
    // Stops before any content is built when a shared field is missing or not a number.
    if (!in.ok()) return in.status();
    const common::IPiTypedData* content =
        BuildContent(*block, kind, in, recordTextFunc, enableParseSql, enableParseSqlTableName,
                     bindParameterLength);
    if (!in.ok()) return in.status();
    assert(content != nullptr);  // no content only with a failure
    // The aliasing constructor shares ownership of the block while pointing at this element's
    // content.
    pi.Content = std::shared_ptr<const common::IPiTypedData>(block, content);
    if (HasEndData(kind)) {
      // end_time is required and is used as ElapsedTime unless elapsed_time is present, in which
      // case that replaces it. For example, end_time 120 with elapsed_time 80 gives 80.
      pi.ElapsedTime = in.Integer<std::int64_t>(kEndTime);
      if (in.ok() && in.Has(kElapsedTime)) {
        pi.ElapsedTime = in.Integer<std::int64_t>(kElapsedTime);
      }
      pi.ElapsedCPU = in.Integer<std::int64_t>(kEndCpu);
      if (!in.ok()) return in.status();
    }
    data.Profiles.push_back(std::move(pi));
    ++position;
  }
  return data;
}

// A missing key gives 0 silently; a key that is present but unusable gives 0 and a log line.
std::int16_t GetMapDataAsInt16(simdjson::dom::object data, std::string_view key) {
  element value;
  if (data.at_key(key).get(value) != simdjson::SUCCESS) return 0;
  return Int16FromValue(key, value);
}

namespace {

std::int16_t Int16FromValue(std::string_view key, element value) {
  double number;
  if (value.get_double().get(number) == simdjson::SUCCESS) {
    // The int32 result is narrowed to 16 bits, so a value of 40000 becomes -25536.
    return static_cast<std::int16_t>(common::JsonNumberTo<std::int32_t>(number));
  }
  std::string_view text;
  // Only unsigned decimal text is accepted: "8080" gives 8080, "65535" gives -1 through uint16,
  // and signs or trailing characters fail.
  if (value.get_string().get(text) == simdjson::SUCCESS && !text.empty()) {
    std::uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size() && parsed <= 65535) {
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(parsed));
    }
  }
  // A string is logged as its text and anything else as minified JSON, together with its kind.
  std::string shown = value.is_string() ? std::string(text) : simdjson::minify(value);
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "failed to call GetMapDataAsUInt16: {}, {}, {}", key, shown,
                        KindName(value.type()));
  return 0;
}

}  // namespace

std::string GetSqlParameterValue(std::string_view value, std::int32_t parameterLength) {
  // A negative length counts as 0, so every non-empty value becomes "...". With a limit of 5,
  // "abcdefgh" gives "abcde...".
  std::size_t limit = parameterLength < 0 ? 0 : static_cast<std::size_t>(parameterLength);
  if (value.size() <= limit) return std::string(value);
  std::string cut;
  cut.reserve(limit + 3);
  cut.append(value.substr(0, limit)).append("...");
  return cut;
}

// Gives %g-style layout with the shortest digits that round-trip. For example, 1234.5 is
// "1.2345e+03" in scientific form: exponent 3, digits "12345", so the result is "1234.5".
std::string FormatShortestG(double value) {
  // The shortest round-trip digits, in scientific layout: d[.ddd]e±XX.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  // Infinities and NaN are returned as to_chars spells them.
  if (!std::isfinite(value)) return std::string(sci);
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // The '+' is skipped because from_chars for integers does not accept a leading plus.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  // Scientific layout is used outside the range -4..5: 1e6 gives "1e+06", while 0.0001 (exponent
  // -4) stays "0.0001".
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent)));
  } else if (exponent < 0) {
    // For example, exponent -3 with digits "15" gives "0.0015".
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    // For example, 100 has digits "1" and exponent 2, so two zeros are appended to give "100".
    out.append(digits).append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1)
        .append(".")
        .append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace profile
