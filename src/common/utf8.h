#pragma once

// UTF-8 validation and repair shared by every reader of outside text (the
// configuration file, SQL statements, the slaves' JSON).

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// U+FFFD, which stands in for every byte that is not part of a valid sequence.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at p[0] (1 to 4), or 0 when
// the bytes there form none: a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, or a sequence cut short by `avail`.
// `avail` must be at least 1.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail);

// Offset of the first byte that is not part of a valid sequence, or
// text.size() when the whole text is valid. Runs of ASCII are skipped in
// blocks, so valid text costs little more than a scan.
std::size_t FirstInvalidUtf8(std::string_view text);

inline bool IsValidUtf8(std::string_view text) { return FirstInvalidUtf8(text) == text.size(); }

// Appends `text` with every byte that begins no valid sequence replaced by
// U+FFFD (one replacement per such byte).
void AppendRepairedUtf8(std::string& out, std::string_view text);

// Writes the repaired form of `text` to `out` (at least 3 * text.size()
// bytes) and returns the number of bytes written; for callers that keep
// their own buffers.
std::size_t RepairUtf8Into(char* out, std::string_view text);

}  // namespace common
