#pragma once

// The two passes of the SQL literal normaliser, without the cache: the
// literal pass (quoted literals to '$', numbers to #, values into the pack)
// and the placeholder pass (bound parameters found and rewritten by style).
// SqlParse (sql_parse.h) is the entry point for everyone else; this header is
// for the parse step itself, its tests and its benchmark.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/enums.h"
#include "common/utils/sql_parse.h"

namespace utils {

// Reusable buffers for normalising one statement after another on one
// thread; the results stay valid until the next Normalize. Not thread-safe.
class SqlNormalizer {
 public:
  // Normalises `sql`. `usingTemp` is the table-name switch: a digit right
  // after a letter or "_" is a literal too. Each byte of `sql` is visited a
  // bounded number of times, whatever it holds.
  void Normalize(std::string_view sql, bool usingTemp, common::ParameterStyleType parameterStyle);

  // The normal form.
  std::string_view ParsedSql() const { return {out_.bytes.data(), out_.len}; }
  // Literal values joined by ",", without a trailing ",".
  std::string_view InlineParameterPack() const;
  // Offset of each literal's mark in ParsedSql(), ascending.
  std::span<const std::int32_t> InlineParameterIndex() const { return inline_index_; }
  // Offset and byte length of each bound parameter's key in ParsedSql(): the
  // key is ParsedSql().substr(offset, length).
  std::span<const std::int32_t> BoundParameterIndex() const { return bound_index_; }
  std::span<const std::int32_t> BoundParameterLength() const { return bound_length_; }
  std::int32_t UnnamedParamCount() const { return unnamed_count_; }

  // Gives back memory that a very long statement made the buffers take.
  void ShrinkIfLarge();

  // Runs the placeholder pass even where it can be skipped because it would
  // change nothing; lets a test compare both ways.
  void SetAlwaysRunPlaceholderPass(bool on) { always_second_pass_ = on; }

 private:
  // A growable byte buffer written through a cursor; it only grows, so a
  // reused normaliser stops allocating once it has seen its longest text.
  struct Buffer {
    std::string bytes;
    std::size_t len = 0;
    void Reset(std::size_t capacity);
    void Reserve(std::size_t extra) {
      if (len + extra > bytes.size()) Grow(extra);
    }
    void Grow(std::size_t extra);
    void Put(char c) {
      Reserve(1);
      bytes[len++] = c;
    }
    void Append(const char* data, std::size_t n) {
      Reserve(n);
      std::memcpy(bytes.data() + len, data, n);
      len += n;
    }
  };

  void LiteralPass(std::string_view sql, bool usingTemp);
  void PlaceholderPass(common::ParameterStyleType style);
  // Replaces every byte that is not part of a valid UTF-8 sequence with
  // U+FFFD, into `clean_`; returns false (and copies nothing) when `sql` is
  // valid already.
  bool CleanUtf8(std::string_view sql);
  // Position of the first ")s" at or after `from` in the literal pass's text,
  // or npos. Remembers its last answer so that many "%(" without a closing
  // ")s" do not rescan the rest of the text each time.
  std::size_t FindNameEnd(std::size_t from);
  // Moves the pending literal offsets below `limit` (literal-pass positions)
  // to their place in the normal form.
  void MoveInlineOffsets(std::size_t limit, std::ptrdiff_t delta);

  Buffer clean_;    // `sql` with invalid UTF-8 replaced, when needed
  Buffer literal_;  // the literal pass's text
  Buffer pack_;     // the values pack
  Buffer out_;      // the normal form
  std::vector<std::int32_t> inline_index_;
  std::vector<std::int32_t> bound_index_;
  std::vector<std::int32_t> bound_length_;
  std::int32_t unnamed_count_ = 0;
  std::size_t moved_inline_ = 0;
  std::size_t name_end_from_ = 0;
  std::size_t name_end_ = 0;
  bool name_end_known_ = false;
  std::string key_;  // scratch for an upper-cased pyformat name
  bool always_second_pass_ = false;
};

// Normalises `sql` into a new record, without looking at or filling the
// cache: what SqlParse does on a cache miss, before interning. The record
// holds the raw text when the normal form equals it.
SQL NormalizeSql(std::int32_t sqlHash, std::string_view sql, bool enableParseSqlTableName,
                 common::ParameterStyleType parameterStyle);

}  // namespace utils
