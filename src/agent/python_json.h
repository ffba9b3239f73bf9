#pragma once

// The slaves' JSON as Python's json module writes it. Besides strict JSON it
// may carry lone surrogate escapes ("\udce9" for an undecodable file-name
// byte), raw bytes that are not UTF-8, integers of any size and the words
// NaN, Infinity and -Infinity. Valid JSON is parsed as it is; only text that
// fails the strict parse for one of those reasons is rewritten and parsed
// again, so the cost stays off the common path.

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace agent {

// The largest finite double, written so that simdjson reads it back exactly:
// what an out-of-range number or an infinity becomes.
inline constexpr std::string_view kLargestDoubleText = "1.7976931348623157e308";

// `text` rewritten into strict JSON that keeps every value it can:
//  - each byte that begins no valid UTF-8 sequence becomes U+FFFD;
//  - a "\uXXXX" escape of a surrogate without its partner becomes "\ufffd";
//  - an integer literal beyond 64 bits gets ".0", so it is read as the
//    nearest double;
//  - a number beyond the double range and Infinity become the largest finite
//    double (with its sign), NaN becomes null (no value).
// Text that needs none of this comes back unchanged.
std::string RepairPythonJson(std::string_view text);

// Parses `text` with `parser`. When the strict parse fails for one of the
// reasons above, the repaired text is stored in `repaired` (which must then
// outlive the result, as `text` must) and parsed instead.
common::StatusOr<simdjson::dom::element> ParsePythonJson(simdjson::dom::parser& parser,
                                                         const std::string& text,
                                                         std::string& repaired);

}  // namespace agent
