#include "profile/profile.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/helpers.h"
#include "common/records_json.h"
#include "common/json_number.h"
#include "common/log.h"
#include "common/utils/sql_parse.h"

namespace profile {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Reads one element object. Every reader records the first failure and turns
// the following reads into no-ops, so the builders read straight through and
// check once at the end.
class ElementReader {
 public:
  ElementReader(object obj, std::size_t position, std::string* error)
      : obj_(obj), position_(position), error_(error) {}

  bool ok() const { return ok_; }
  object obj() const { return obj_; }

  double Number(std::string_view key) {
    double value = 0;
    if (ok_ && obj_.at_key(key).get_double().get(value) != simdjson::SUCCESS) {
      Fail(key, "a number");
    }
    return value;
  }

  template <typename Int>
  Int Integer(std::string_view key) {
    return common::JsonNumberTo<Int>(Number(key));
  }

  std::string_view Text(std::string_view key) {
    std::string_view value;
    if (ok_ && obj_.at_key(key).get_string().get(value) != simdjson::SUCCESS) {
      Fail(key, "a text");
      return {};
    }
    return value;
  }

  // "outgoing_remote_call": absent or null is no call; an object is one.
  std::optional<common::OutgoingRemoteCallInfo> OutgoingCall() {
    if (!ok_) return std::nullopt;
    element value;
    if (obj_.at_key("outgoing_remote_call").get(value) != simdjson::SUCCESS ||
        value.is_null()) {
      return std::nullopt;
    }
    object call;
    if (value.get_object().get(call) != simdjson::SUCCESS) {
      Fail("outgoing_remote_call", "an object");
      return std::nullopt;
    }
    auto info = common::OutgoingRemoteCallInfoFromMap(call);
    if (!info) Fail("outgoing_remote_call", "a valid outgoing call");
    return info;
  }

  void Fail(std::string_view key, std::string_view wanted) {
    if (!ok_) return;
    ok_ = false;
    if (error_ != nullptr) {
      *error_ = fmt::format("profile element {}: \"{}\" is missing or not {}", position_, key,
                            wanted);
    }
  }

  void FailWith(std::string message) {
    if (!ok_) return;
    ok_ = false;
    if (error_ != nullptr) *error_ = fmt::format("profile element {}: {}", position_, message);
  }

 private:
  object obj_;
  std::size_t position_;
  std::string* error_;
  bool ok_ = true;
};

common::ParameterStyleType StyleFromText(std::string_view format) {
  if (format == "qmark") return common::ParameterStyleQmark;
  if (format == "numeric") return common::ParameterStyleNumeric;
  if (format == "named") return common::ParameterStyleNamed;
  if (format == "pyformat") return common::ParameterStylePyFormat;
  return common::ParameterStyleFormat;
}

// A positional value: a whole number as a decimal integer, others in g form.
std::string PositionalNumber(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(value) == value && value >= -kTwo63 && value < kTwo63) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return FormatShortestG(value);
}

// A bound value before it is cut: a text stays a view into the parsed JSON.
struct BoundValue {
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
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    return BoundValue{text, {}, common::BoundParameterValueStringType};
  }
  double number;
  if (value.get_double().get(number) == simdjson::SUCCESS) {
    return BoundValue{{},
                      positional ? PositionalNumber(number) : FormatShortestG(number),
                      common::BoundParameterValueNumericType};
  }
  return std::nullopt;
}

std::shared_ptr<const PiDBSqlExec> BuildSqlExec(ElementReader& in,
                                                const RecordTextFunc& recordTextFunc,
                                                bool enableParseSql, bool enableParseSqlTableName,
                                                std::int32_t bindParameterLength) {
  std::string_view query = in.Text("query");
  std::string_view format = in.Text("query_format");
  if (!in.ok()) return nullptr;
  common::ParameterStyleType style = StyleFromText(format);

  simdjson::dom::array positional;
  object named;
  bool has_positional = false;
  bool has_named = false;
  element params;
  if (in.obj().at_key("params").get(params) == simdjson::SUCCESS) {
    has_positional = params.get_array().get(positional) == simdjson::SUCCESS;
    has_named = !has_positional && params.get_object().get(named) == simdjson::SUCCESS;
  }

  std::int32_t raw_hash = common::GetHashCode(query);
  recordTextFunc(common::TextRecordTypeSql, query, raw_hash);
  auto sql = utils::SqlParse(raw_hash, query, enableParseSql, enableParseSqlTableName, style);
  if (sql->ParsedSqlHash != raw_hash) {
    recordTextFunc(common::TextRecordTypeSql, sql->ParsedSql, sql->ParsedSqlHash);
  }

  auto content = std::make_shared<PiDBSqlExec>();
  const auto& names = sql->BoundParameterNames;
  const auto& offsets = sql->BoundParameterIndex;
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
          bound = BoundValue{{}, {}, static_cast<common::ParameterValueType>(0)};
        }
        break;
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
    common::BoundParam& param = content->BoundParams[k].emplace();
    param.Key = names[k];
    param.Value = GetSqlParameterValue(bound->view(), bindParameterLength);
    param.ParamType = bound->type;
    param.StartIndex = offsets[k];
    param.EndIndex = offsets[k] + static_cast<std::int32_t>(names[k].size());
  }

  content->Port = GetMapDataAsInt16(in.obj(), "port");

  element host;
  if (in.obj().at_key("host").get(host) != simdjson::SUCCESS) {
    in.Fail("host", "a text or a list of texts");
    return nullptr;
  }
  std::string_view host_text;
  simdjson::dom::array hosts;
  if (host.get_string().get(host_text) == simdjson::SUCCESS) {
    content->Host = host_text;
  } else if (host.get_array().get(hosts) == simdjson::SUCCESS && hosts.size() > 0 &&
             hosts.at(0).get_string().get(host_text) == simdjson::SUCCESS) {
    content->Host = host_text;
  } else {
    in.Fail("host", "a text or a list starting with a text");
    return nullptr;
  }

  content->Method = in.Integer<std::uint8_t>("method_type");
  content->ErrorHash = in.Integer<std::int32_t>("error_hash");
  if (!in.ok()) return nullptr;
  content->InlineParams = sql->ToInlineParameter();
  content->QueryHash = sql->ParsedSqlHash;
  content->OutgoingRemoteCall = in.OutgoingCall();
  if (!in.ok()) return nullptr;
  return content;
}

// Whether the kind carries end data (elapsed time and CPU).
bool HasEndData(common::DataTypeId kind) {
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

std::shared_ptr<const common::IPiTypedData> BuildContent(
    common::DataTypeId kind, ElementReader& in, const RecordTextFunc& recordTextFunc,
    bool enableParseSql, bool enableParseSqlTableName, std::int32_t bindParameterLength) {
  switch (kind) {
    case common::PiError: {
      auto c = std::make_shared<PiError>();
      c->ErrorType = in.Integer<profile::ErrorType>("error_type");
      c->ErrorHash = in.Integer<std::int32_t>("error_hash");
      return c;
    }
    case common::PiMethod: {
      auto c = std::make_shared<PiMethod>();
      c->Key = in.Integer<std::int32_t>("key");
      c->ErrorHash = in.Integer<std::int32_t>("error_hash");
      return c;
    }
    case common::PiExternalCall: {
      auto c = std::make_shared<PiExternalCall>();
      c->Host = in.Text("host");
      c->Port = in.Integer<std::int16_t>("port");
      c->TextHash = in.Integer<std::int32_t>("text_hash");
      c->DescHash = in.Integer<std::int32_t>("desc_hash");
      c->ErrorHash = in.Integer<std::int32_t>("error_hash");
      c->OutgoingRemoteCall = in.OutgoingCall();
      return c;
    }
    case common::PiSQLExec:
      return BuildSqlExec(in, recordTextFunc, enableParseSql, enableParseSqlTableName,
                          bindParameterLength);
    case common::PiSQLFetch: {
      auto c = std::make_shared<PiDBFetch>();
      c->Count = in.Integer<std::int32_t>("count");
      return c;
    }
    case common::PiMessage: {
      auto c = std::make_shared<PiMessage>();
      c->Message = in.Text("message");
      return c;
    }
    case common::PiDBMessage: {
      auto c = std::make_shared<PiDBMessage>();
      c->Message = in.Text("message");
      c->MessageType = in.Integer<std::uint8_t>("message_type");
      return c;
    }
    case common::PiFile: {
      auto c = std::make_shared<PiFile>();
      c->Name = in.Text("name");
      c->Mode = in.Integer<std::uint8_t>("mode");
      return c;
    }
    case common::PiSocket: {
      auto c = std::make_shared<PiSocket>();
      c->Host = in.Text("host");
      c->HostPort = in.Integer<std::int64_t>("port");
      c->LocalPort = in.Integer<std::int64_t>("local_port");
      return c;
    }
    case common::PiMethodParam: {
      auto c = std::make_shared<PiMethodParam>();
      c->Key = in.Integer<std::int32_t>("key");
      c->Param = in.Text("param");
      return c;
    }
    case common::PiMethodReturn: {
      auto c = std::make_shared<PiMethodReturn>();
      c->Key = in.Integer<std::int32_t>("key");
      c->Ret = in.Text("ret");
      return c;
    }
    default:
      common::ProcessLog(fmt::format("unknown profile type: {}", static_cast<int>(kind)));
      in.FailWith(fmt::format("unknown profile type: {}", static_cast<int>(kind)));
      return nullptr;
  }
}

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

std::optional<common::ProfileData> NewData(std::int64_t txid, std::int32_t serviceHash,
                                           simdjson::dom::array profilesMap,
                                           const RecordTextFunc& recordTextFunc,
                                           bool enableParseSql, bool enableParseSqlTableName,
                                           std::int32_t bindParameterLength,
                                           std::string* error) {
  common::ProfileData data;
  data.Txid = txid;
  data.ServiceHash = serviceHash;
  data.Profiles.reserve(profilesMap.size());
  std::size_t position = 0;
  for (element item : profilesMap) {
    object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) {
      if (error != nullptr) *error = fmt::format("profile element {}: not an object", position);
      return std::nullopt;
    }
    ElementReader in(obj, position, error);
    common::PiData pi;
    auto kind = static_cast<common::DataTypeId>(in.Integer<std::int32_t>("type") & 0xFF);
    pi.Index = in.Integer<std::int32_t>("index");
    pi.ParentIndex = in.Integer<std::int32_t>("parent_index");
    pi.StartTime = in.Integer<std::int64_t>("start_time");
    pi.StartCPU = in.Integer<std::int64_t>("start_cpu");
    if (!in.ok()) return std::nullopt;
    pi.Content = BuildContent(kind, in, recordTextFunc, enableParseSql, enableParseSqlTableName,
                              bindParameterLength);
    if (!in.ok() || pi.Content == nullptr) return std::nullopt;
    if (HasEndData(kind)) {
      pi.ElapsedTime = in.Integer<std::int64_t>("end_time");
      element elapsed;
      if (in.ok() && obj.at_key("elapsed_time").get(elapsed) == simdjson::SUCCESS) {
        pi.ElapsedTime = in.Integer<std::int64_t>("elapsed_time");
      }
      pi.ElapsedCPU = in.Integer<std::int64_t>("end_cpu");
      if (!in.ok()) return std::nullopt;
    }
    data.Profiles.push_back(std::move(pi));
    ++position;
  }
  return data;
}

std::int16_t GetMapDataAsInt16(simdjson::dom::object data, std::string_view key) {
  element value;
  if (data.at_key(key).get(value) != simdjson::SUCCESS) return 0;
  double number;
  if (value.get_double().get(number) == simdjson::SUCCESS) {
    return static_cast<std::int16_t>(common::JsonNumberTo<std::int32_t>(number));
  }
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS && !text.empty()) {
    std::uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size() && parsed <= 65535) {
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(parsed));
    }
  }
  std::string shown =
      value.is_string() ? std::string(text) : simdjson::minify(value);
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                        "failed to call GetMapDataAsUInt16: {}, {}, {}", key, shown,
                        KindName(value.type()));
  return 0;
}

std::string GetSqlParameterValue(std::string_view value, std::int32_t parameterLength) {
  std::size_t limit = parameterLength < 0 ? 0 : static_cast<std::size_t>(parameterLength);
  if (value.size() <= limit) return std::string(value);
  std::string cut;
  cut.reserve(limit + 3);
  cut.append(value.substr(0, limit)).append("...");
  return cut;
}

std::string FormatShortestG(double value) {
  // The shortest round-trip digits, in scientific layout: d[.ddd]e±XX.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (!std::isfinite(value)) return std::string(sci);
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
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
  if (exponent < -4 || exponent >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent)));
  } else if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out.append(digits).append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1)
        .append(".")
        .append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace profile
