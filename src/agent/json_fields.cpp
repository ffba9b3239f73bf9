/*
 * Implements the lenient field readers. Every lookup goes through Find, which treats a non-object,
 * a missing key and a JSON null alike as absent. Every kind mismatch writes its text only when no
 * failure is recorded yet, so status reports the first one met.
 */
#include "agent/json_fields.h"

namespace agent {

const char* JsonKindName(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  // A fallback word for a type that none of the cases above names.
  return "value";
}

JsonFields::JsonFields(simdjson::dom::element value) {
  // On failure object_ stays default-made and isObject_ stays false, so every later Find returns
  // none.
  if (value.get_object().get(object_) == simdjson::SUCCESS) {
    isObject_ = true;
  } else {
    // For example, an array gives "cannot decode array as an object".
    failure_ = std::string("cannot decode ") + JsonKindName(value) + " as an object";
  }
}

std::optional<simdjson::dom::element> JsonFields::Find(std::string_view key) {
  simdjson::dom::element value;
  if (!isObject_ || object_.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) {
    return std::nullopt;
  }
  return value;
}

std::optional<simdjson::dom::array> JsonFields::Array(std::string_view key) {
  auto value = Find(key);
  if (!value) return std::nullopt;
  simdjson::dom::array array;
  if (value->get_array().get(array) == simdjson::SUCCESS) return array;
  // A value of another kind is recorded as the failure, and the caller gets none, as it would for
  // an absent key.
  Mismatch(key, *value, "array");
  return std::nullopt;
}

std::optional<simdjson::dom::object> JsonFields::Object() const {
  if (!isObject_) return std::nullopt;
  return object_;
}

void JsonFields::Fail(std::string_view key, std::string_view failure) {
  // Only the first failure is kept: a later Fail or Mismatch leaves failure_ as it is.
  if (!failure_.empty()) return;
  failure_ = "in field \"";
  failure_ += key;
  failure_ += "\": ";
  failure_ += failure;
}

void JsonFields::Mismatch(std::string_view key, simdjson::dom::element value, const char* wanted) {
  if (!failure_.empty()) return;
  // For example, a string under "port" wanted as a number gives: cannot decode string as number in
  // field "port".
  failure_ = "cannot decode ";
  failure_ += JsonKindName(value);
  failure_ += " as ";
  failure_ += wanted;
  failure_ += " in field \"";
  failure_ += key;
  failure_ += "\"";
}

void JsonFields::Field(std::string_view key, std::string& out) {
  auto value = Find(key);
  if (!value) return;
  std::string_view text;
  if (value->get_string().get(text) == simdjson::SUCCESS) {
    out.assign(text);
  } else {
    Mismatch(key, *value, "string");
  }
}

void JsonFields::Field(std::string_view key, bool& out) {
  auto value = Find(key);
  if (!value) return;
  bool flag;
  if (value->get_bool().get(flag) == simdjson::SUCCESS) {
    out = flag;
  } else {
    Mismatch(key, *value, "bool");
  }
}

std::optional<double> JsonFields::Number(std::string_view key) {
  auto value = Find(key);
  if (!value) return std::nullopt;
  double number;
  // get_double also accepts JSON integers, so an integer value is converted to double here rather
  // than rejected.
  if (value->get_double().get(number) == simdjson::SUCCESS) return number;
  Mismatch(key, *value, "number");
  return std::nullopt;
}

void JsonFields::Field(std::string_view key, double& out) {
  if (auto number = Number(key)) out = *number;
}

void JsonFields::Field(std::string_view key, float& out) {
  // The value is narrowed only after Number has succeeded, so a mismatch text names "number", not
  // float.
  if (auto number = Number(key)) out = static_cast<float>(*number);
}

}  // namespace agent
