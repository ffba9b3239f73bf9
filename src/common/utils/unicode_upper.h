#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The Unicode simple upper-case mapping of one code point (the code point
// itself when it has none).
char32_t ToUpperSimple(char32_t c);

// Appends `text`, which must be valid UTF-8, upper-cased code point by code
// point with the simple mapping.
void AppendUpperUtf8(std::string_view text, std::string& out);

}  // namespace utils
