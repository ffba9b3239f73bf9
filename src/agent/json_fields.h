#pragma once

// Reads the fields of a slave's JSON object the way the slave protocol asks:
// keys the master does not know are ignored, an absent key or a null leaves
// the field as it is, a value of the wrong kind leaves the field as it is and
// is recorded as the decoding failure while the other fields are still read.
// Integer fields take a JSON integer within 64 bits exactly, narrowed to their
// width (low bits kept); other numbers are taken as double-precision values,
// truncated toward zero and narrowed (common::JsonNumberTo).
// Integer() is the strict form for fields that must hold a JSON integer
// within the field's range (the greeting's).

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/status.h"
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
  // A JSON integer within 64 bits is taken exactly (its low bits), so that
  // 64-bit ids and hashes beyond 2^53 keep every digit; any other number
  // goes through the double rule.
  template <typename Int>
  requires std::is_integral_v<Int>
  void Field(std::string_view key, Int& out) {
    auto value = Find(key);
    if (!value) return;
    using U = std::make_unsigned_t<Int>;
    std::int64_t i;
    std::uint64_t u;
    double d;
    if (value->get_int64().get(i) == simdjson::SUCCESS) {
      out = static_cast<Int>(static_cast<U>(static_cast<std::uint64_t>(i)));
    } else if (value->get_uint64().get(u) == simdjson::SUCCESS) {
      out = static_cast<Int>(static_cast<U>(u));
    } else if (value->get_double().get(d) == simdjson::SUCCESS) {
      out = common::JsonNumberTo<Int>(d);
    } else {
      Mismatch(key, *value, "number");
    }
  }

  // A JSON integer that Int can hold; a fraction, an exponent form or a
  // value out of Int's range is a failure of this field.
  template <typename Int>
  requires std::is_integral_v<Int>
  void Integer(std::string_view key, Int& out) {
    auto found = Find(key);
    if (!found) return;
    simdjson::dom::element value = *found;
    std::int64_t i;
    std::uint64_t u;
    if (value.is_int64() && value.get_int64().get(i) == simdjson::SUCCESS) {
      if (std::in_range<Int>(i)) {
        out = static_cast<Int>(i);
        return;
      }
    } else if (value.is_uint64() && value.get_uint64().get(u) == simdjson::SUCCESS) {
      if (std::in_range<Int>(u)) {
        out = static_cast<Int>(u);
        return;
      }
    }
    Mismatch(key, value,
             std::is_signed_v<Int> ? "a signed integer of its width"
                                   : "an unsigned integer of its width");
  }

  // The value under `key`; none when absent or null.
  std::optional<simdjson::dom::element> Find(std::string_view key);

  // The list under `key`; none when absent or null. Another kind is this
  // field's failure.
  std::optional<simdjson::dom::array> Array(std::string_view key);

  // The object itself, for messages whose keys are not fixed; none when the
  // value is not an object.
  std::optional<simdjson::dom::object> Object() const;

  // Records a failure met while reading `key` (a nested object's or a list
  // element's, for instance); the first failure is the one kept.
  void Fail(std::string_view key, std::string_view failure);

  // The first failure met; ok when every field decoded.
  common::Status status() const {
    return failure_.empty() ? common::Status::Ok() : common::Status::Error(failure_);
  }

 private:
  std::optional<double> Number(std::string_view key);
  void Mismatch(std::string_view key, simdjson::dom::element value, const char* wanted);

  simdjson::dom::object object_;
  bool isObject_ = false;
  std::string failure_;
};

// The JSON kind of a value as a word for failure texts ("string", "array"...).
const char* JsonKindName(simdjson::dom::element value);

}  // namespace agent
