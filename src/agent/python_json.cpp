#include "agent/python_json.h"

#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace agent {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
int EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int digit = HexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the string that starts at text[i] (its opening quote) and returns
// the offset after its closing quote (or the end of the text).
std::size_t CopyString(std::string_view text, std::size_t i, std::string& out) {
  out.push_back('"');
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out.push_back('"');
      return i + 1;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    int unit = EscapedUnit(text, i);
    if (IsHighSurrogate(unit)) {
      if (IsLowSurrogate(EscapedUnit(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
      } else {
        out.append("\\ufffd");
        i += 6;
      }
    } else if (IsLowSurrogate(unit)) {
      out.append("\\ufffd");
      i += 6;
    } else {
      // Any other escape is copied as it is; simdjson judges it.
      std::size_t n = std::min<std::size_t>(unit >= 0 ? 6 : 2, text.size() - i);
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return i;
}

bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when the digits (sign removed) of an integer literal fit its 64-bit
// type: up to 2^64 - 1 for a positive one, down to -2^63 for a negative one.
bool FitsIn64Bits(std::string_view digits, bool negative) {
  std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

void AppendNumber(std::string_view token, std::string& out) {
  bool negative = !token.empty() && token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  bool isInteger =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (isInteger) {
    out.append(token);
    if (!FitsIn64Bits(digits, negative)) out.append(".0");
    return;
  }
  std::string copy(token);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() + copy.size() && std::isinf(value)) {
    if (negative) out.push_back('-');
    out.append(kLargestDoubleText);
  } else {
    out.append(token);  // simdjson judges it
  }
}

bool StartsWith(std::string_view text, std::size_t i, std::string_view word) {
  return text.substr(i, word.size()) == word;
}

std::string RepairTokens(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = CopyString(text, i, out);
    } else if (StartsWith(text, i, "NaN")) {
      out.append("null");
      i += 3;
    } else if (StartsWith(text, i, "Infinity")) {
      out.append(kLargestDoubleText);
      i += 8;
    } else if (StartsWith(text, i, "-Infinity")) {
      out.push_back('-');
      out.append(kLargestDoubleText);
      i += 9;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < text.size() && IsNumberByte(text[j])) ++j;
      AppendNumber(text.substr(i, j - i), out);
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// The failures that Python's output can cause: a bad string (surrogate
// escape), bad UTF-8, a number out of range, or a word simdjson does not
// know (NaN, Infinity).
bool MayBePythonOutput(simdjson::error_code error) {
  switch (error) {
    case simdjson::STRING_ERROR:
    case simdjson::UTF8_ERROR:
    case simdjson::NUMBER_ERROR:
    case simdjson::TAPE_ERROR:
    case simdjson::N_ATOM_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RepairPythonJson(std::string_view text) {
  if (common::IsValidUtf8(text)) return RepairTokens(text);
  std::string valid;
  valid.reserve(text.size() + 16);
  common::AppendRepairedUtf8(valid, text);
  return RepairTokens(valid);
}

common::StatusOr<simdjson::dom::element> ParsePythonJson(simdjson::dom::parser& parser,
                                                         const std::string& text,
                                                         std::string& repaired) {
  simdjson::dom::element value;
  auto error = parser.parse(text).get(value);
  if (error == simdjson::SUCCESS) return value;
  if (!MayBePythonOutput(error)) return common::Status::Error(simdjson::error_message(error));
  repaired = RepairPythonJson(text);
  if (repaired == text) return common::Status::Error(simdjson::error_message(error));
  repaired.reserve(repaired.size() + simdjson::SIMDJSON_PADDING);
  auto again = parser.parse(repaired).get(value);
  // The repair did not help: the text's own failure is the one to tell.
  if (again != simdjson::SUCCESS) return common::Status::Error(simdjson::error_message(error));
  return value;
}

}  // namespace agent
