#pragma once

// Reads the fields of a slave's JSON object the way the slave protocol asks:
// keys the master does not know are ignored, an absent key or a null leaves
// the field as it is, a value of the wrong kind leaves the field as it is and
// is recorded as the decoding failure while the other fields are still read.
// Numbers are taken as double-precision values; integer fields keep the value
// truncated toward zero and narrowed to their width (common::JsonNumberTo).

#include <simdjson.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_number.h"

namespace agent {

class JsonFields {
 public:
  // `value` should be an object; anything else is a failure and no field is
  // found.
  explicit JsonFields(simdjson::dom::element value);

  void Field(std::string_view key, std::string& out);
  void Field(std::string_view key, bool& out);
  void Field(std::string_view key, double& out);
  void Field(std::string_view key, float& out);
  template <typename Int>
  requires std::is_integral_v<Int>
  void Field(std::string_view key, Int& out) {
    double number;
    if (Number(key, number)) out = common::JsonNumberTo<Int>(number);
  }

  // The value under `key` when present and not null.
  bool Find(std::string_view key, simdjson::dom::element& out);

  // The first failure met, empty when every field decoded.
  const std::string& error() const { return error_; }

 private:
  bool Number(std::string_view key, double& out);
  void Mismatch(std::string_view key, simdjson::dom::element value, const char* wanted);

  simdjson::dom::object object_;
  bool isObject_ = false;
  std::string error_;
};

// The JSON kind of a value as a word for failure texts ("string", "array"...).
const char* JsonKindName(simdjson::dom::element value);

}  // namespace agent
