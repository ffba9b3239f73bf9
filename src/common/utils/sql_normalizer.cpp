#include "common/utils/sql_normalizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/helpers.h"
#include "common/utf8.h"
#include "common/utils/unicode_upper.h"

namespace utils {
namespace {

// How the literal pass treats a byte outside comments and quoted literals.
enum ByteClass : std::uint8_t {
  kPlain,   // written; ends a number; not part of a name
  kLetter,  // ASCII letter or "_": written; ends a number; part of a name
  kDigit,
  kMinus,
  kDotE,  // "." and "E" continue a number
  kSlash,
  kStar,
  kQuote,
  kQmark,
};

constexpr std::array<std::uint8_t, 256> MakeLiteralClasses() {
  std::array<std::uint8_t, 256> t{};  // kPlain, also for every non-ASCII byte
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetter;
  t['_'] = kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['-'] = kMinus;
  t['.'] = kDotE;
  t['E'] = kDotE;
  t['/'] = kSlash;
  t['*'] = kStar;
  t['\''] = kQuote;
  t['?'] = kQmark;
  return t;
}
constexpr auto kLiteralClass = MakeLiteralClasses();

template <typename Pred>
constexpr std::array<bool, 256> ByteSet(Pred pred) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = pred(kLiteralClass[c]);
  return t;
}
// Bytes that a number takes into its value.
constexpr auto kNumberContinues =
    ByteSet([](std::uint8_t k) { return k == kDigit || k == kDotE || k == kMinus; });
// Bytes that the literal pass does more with than write, outside numbers.
constexpr auto kLiteralStop = ByteSet([](std::uint8_t k) {
  return k == kDigit || k == kMinus || k == kSlash || k == kStar || k == kQuote || k == kQmark;
});
// Bytes after which a digit belongs to a name (letters, "_", "." and "E").
constexpr auto kNamePart = ByteSet([](std::uint8_t k) { return k == kLetter || k == kDotE; });

// Bytes that end a run of value bytes inside a quoted literal.
constexpr std::array<bool, 256> MakeQuoteStops() {
  std::array<bool, 256> t{};
  t['\''] = t[','] = t['\n'] = t['\r'] = true;
  return t;
}
constexpr auto kQuoteStop = MakeQuoteStops();

// Bytes that the placeholder pass looks at outside comments and quotes; all
// others are copied as they are.
constexpr std::array<bool, 256> MakePlaceholderStops() {
  std::array<bool, 256> t{};
  t['%'] = t['\''] = t['*'] = t['-'] = t['/'] = t['?'] = true;
  return t;
}
constexpr auto kPlaceholderStop = MakePlaceholderStops();

// Room that a buffer keeps past what it holds, so that a run may be copied
// sixteen bytes at a time and cut back after.
constexpr std::size_t kSlack = 32;

#if defined(__SSE2__)
inline __m128i Eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

struct LiteralStopMatch {
  static __m128i Match(__m128i v) {
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    return _mm_or_si128(
        _mm_or_si128(_mm_or_si128(digit, Eq(v, '-')), _mm_or_si128(Eq(v, '/'), Eq(v, '*'))),
        _mm_or_si128(Eq(v, '\''), Eq(v, '?')));
  }
};
struct QuoteStopMatch {
  static __m128i Match(__m128i v) {
    return _mm_or_si128(_mm_or_si128(Eq(v, '\''), Eq(v, ',')),
                        _mm_or_si128(Eq(v, '\n'), Eq(v, '\r')));
  }
};
struct PlaceholderStopMatch {
  static __m128i Match(__m128i v) {
    return _mm_or_si128(
        _mm_or_si128(_mm_or_si128(Eq(v, '%'), Eq(v, '\'')), _mm_or_si128(Eq(v, '*'), Eq(v, '-'))),
        _mm_or_si128(Eq(v, '/'), Eq(v, '?')));
  }
};
#else
struct LiteralStopMatch {};
struct QuoteStopMatch {};
struct PlaceholderStopMatch {};
#endif

// Copies bytes from `i` to `w` up to the first byte of the `stop` set and
// returns its position (or `n`). `w` must have kSlack bytes of room past the
// copy: whole blocks are stored before the stop byte is known.
template <typename Matcher>
inline std::size_t CopyUntil(const unsigned char* s, std::size_t i, std::size_t n, char*& w,
                             const std::array<bool, 256>& stop) {
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Matcher::Match(v)));
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      w += k;
      return i + k;
    }
    w += 16;
    i += 16;
  }
#endif
  while (i < n && !stop[s[i]]) *w++ = static_cast<char>(s[i++]);
  return i;
}

// Copies from `s` at `i` through the next line feed (or to the end) and
// returns the position after it: a line comment is kept as it is.
std::size_t CopyLineComment(const char* s, std::size_t i, std::size_t n, char*& w) {
  const void* lf = std::memchr(s + i, '\n', n - i);
  const std::size_t stop = lf ? static_cast<const char*>(lf) - s + 1 : n;
  std::memcpy(w, s + i, stop - i);
  w += stop - i;
  return stop;
}

// At a '/' or a '*': copies it, or the pair "/*" or "*/" it begins, and
// returns the position after the copy. "/*" starts a block comment, "*/"
// ends one (`comment` true or false); a lone mark leaves `comment` as it is.
std::size_t CopyCommentMark(const char* s, std::size_t i, std::size_t n, char*& w, bool& comment) {
  const char c = s[i];
  const char pair = c == '/' ? '*' : '/';
  *w++ = c;
  if (i + 1 < n && s[i + 1] == pair) {
    *w++ = pair;
    comment = c == '/';
    return i + 2;
  }
  return i + 1;
}

// Copies a block comment's bytes from `i` until its "*/" (included) or the
// end; returns the position after the copy and whether the comment ended. A
// "/*" inside is copied as one unit, so its "*" cannot pair with a "/" that
// follows.
std::size_t CopyBlockComment(const char* s, std::size_t i, std::size_t n, char*& w, bool& closed) {
  closed = false;
  while (i < n) {
    std::size_t j = i;
    while (j < n && s[j] != '*' && s[j] != '/') ++j;
    std::memcpy(w, s + i, j - i);
    w += j - i;
    i = j;
    if (i >= n) break;
    const char c = s[i];
    *w++ = c;
    if (i + 1 < n && s[i + 1] == (c == '*' ? '/' : '*')) {
      *w++ = s[i + 1];
      i += 2;
      if (c == '*') {
        closed = true;
        break;
      }
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

void SqlNormalizer::Buffer::Reset(std::size_t capacity) {
  len = 0;
  if (bytes.size() < capacity) bytes.resize(capacity);
}

void SqlNormalizer::Buffer::Grow(std::size_t extra) {
  bytes.resize(std::max(bytes.size() * 2, len + extra + 64));
}

std::string_view SqlNormalizer::InlineParameterPack() const {
  std::string_view pack(pack_.bytes.data(), pack_.len);
  if (!pack.empty() && pack.back() == ',') pack.remove_suffix(1);
  return pack;
}

void SqlNormalizer::ShrinkIfLarge() {
  constexpr std::size_t kKeep = 1 << 20;
  for (Buffer* b : {&clean_, &literal_, &pack_, &out_}) {
    if (b->bytes.size() > kKeep) {
      b->bytes = std::string();
      b->len = 0;
    }
  }
  if (inline_index_.capacity() > kKeep / 4) inline_index_ = {};
  if (bound_index_.capacity() > kKeep / 4) bound_index_ = {};
  if (bound_length_.capacity() > kKeep / 4) bound_length_ = {};
  if (key_.capacity() > kKeep) key_ = std::string();
}

bool SqlNormalizer::CleanUtf8(std::string_view sql) {
  if (common::IsValidUtf8(sql)) return false;
  clean_.Reset(3 * sql.size());
  clean_.len = common::RepairUtf8Into(clean_.bytes.data(), sql);
  return true;
}

void SqlNormalizer::Normalize(std::string_view sql, bool usingTemp,
                              common::ParameterStyleType parameterStyle) {
  pack_.Reset(64);
  inline_index_.clear();
  bound_index_.clear();
  bound_length_.clear();
  unnamed_count_ = 0;
  if (CleanUtf8(sql)) sql = std::string_view(clean_.bytes.data(), clean_.len);
  LiteralPass(sql, usingTemp);
  // Without a "?", and without a "%" in the two styles that rewrite it, the
  // placeholder pass finds nothing to record and changes nothing: quotes in
  // the literal pass's text are all '$' (or one left open at the very end)
  // and both passes agree on where comments are, which only a pyformat name
  // running over a comment mark could change.
  const std::string_view literal(literal_.bytes.data(), literal_.len);
  const bool rewrites_percent = parameterStyle == common::ParameterStyleFormat ||
                                parameterStyle == common::ParameterStylePyFormat;
  if (always_second_pass_ || literal.find('?') != std::string_view::npos ||
      (rewrites_percent && literal.find('%') != std::string_view::npos)) {
    PlaceholderPass(parameterStyle);
  } else {
    std::swap(literal_, out_);
  }
}

void SqlNormalizer::LiteralPass(std::string_view sql, bool usingTemp) {
  const auto* s = reinterpret_cast<const unsigned char*>(sql.data());
  const std::size_t n = sql.size();
  // Only a closing quote writes more than it reads ("'" becomes "$'").
  literal_.Reset(2 * n + kSlack);
  char* const out = literal_.bytes.data();
  char* w = out;
  // The pack takes at most two bytes per byte read (a value byte and the ","
  // after it), but for a comma inside a literal, which reserves for itself;
  // so it is written unchecked while it holds this much room.
  pack_.Reserve(2 * n + kSlack);
  char* pw = pack_.bytes.data() + pack_.len;
  bool quote = false, number = false, alpha = false, comment = false;
  auto end_number = [&] {
    if (number) {
      *pw++ = ',';
      number = false;
    }
  };
  auto mark_number = [&] {
    *w++ = '#';
    inline_index_.push_back(static_cast<std::int32_t>(w - out - 1));
    number = true;
  };

  std::size_t i = 0;
  while (i < n) {
    if (comment) {
      bool closed;
      i = CopyBlockComment(sql.data(), i, n, w, closed);
      // Inside a comment no number is open and the last byte is no name.
      comment = !closed;
      continue;
    }
    if (quote) {
      i = CopyUntil<QuoteStopMatch>(s, i, n, pw, kQuoteStop);
      if (i >= n) break;
      const char c = static_cast<char>(s[i++]);
      if (c == '\'') {
        *w++ = '$';
        *w++ = '\'';
        inline_index_.push_back(static_cast<std::int32_t>(w - out - 2));
        *pw++ = ',';
        quote = false;
        alpha = false;
      } else if (c == ',') {
        const std::size_t held = pw - pack_.bytes.data();
        pack_.len = held;
        pack_.Reserve(COMMA.size() + 2 * (n - i) + kSlack);
        pw = pack_.bytes.data() + held;
        std::memcpy(pw, COMMA.data(), COMMA.size());
        pw += COMMA.size();
      } else {  // line feed or carriage return
        *pw++ = c;
        end_number();
        alpha = false;
      }
      continue;
    }
    if (number) {
      // Digits, ".", "E" and "-" go on with the value.
      while (i < n && kNumberContinues[s[i]]) *pw++ = static_cast<char>(s[i++]);
      if (i >= n) break;
      const std::uint8_t k = kLiteralClass[s[i]];
      if (k != kPlain && k != kLetter) goto rule;  // "?", quote or comment marks
      // The common end of a number: a blank, a comma, a bracket.
      *w++ = static_cast<char>(s[i]);
      *pw++ = ',';
      number = false;
      alpha = k == kLetter;
      ++i;
    }
    {
      // Bytes that are only written: everything but digits and the bytes
      // with a rule of their own. "?" leaves the name state as it was, so it
      // ends the run too.
      const std::size_t start = i;
      i = CopyUntil<LiteralStopMatch>(s, i, n, w, kLiteralStop);
      if (i != start) alpha = kNamePart[s[i - 1]];
      if (i >= n) break;
      if (kLiteralClass[s[i]] == kDigit) {
        if (!usingTemp && alpha) {
          // Part of a name; digits leave the name state as it is.
          while (i < n && kLiteralClass[s[i]] == kDigit) *w++ = static_cast<char>(s[i++]);
        } else {
          mark_number();
        }
        continue;
      }
    }
  rule:
    const char c = static_cast<char>(s[i]);
    const bool next_is = i + 1 < n;
    switch (kLiteralClass[s[i]]) {
      case kMinus:  // not inside a number
        if (next_is && s[i + 1] == '-') {
          i = CopyLineComment(sql.data(), i, n, w);
        } else {
          *w++ = c;
          ++i;
        }
        alpha = false;
        break;
      case kSlash:
      case kStar: {
        i = CopyCommentMark(sql.data(), i, n, w, comment);
        end_number();
        alpha = false;
        break;
      }
      case kQuote:
        *w++ = c;
        quote = true;
        alpha = false;
        ++i;
        break;
      default:  // "?": written, nothing else changes
        *w++ = c;
        ++i;
        break;
    }
  }
  literal_.len = w - out;
  pack_.len = pw - pack_.bytes.data();
}

std::size_t SqlNormalizer::FindNameEnd(std::size_t from) {
  // The last answer holds for any later start up to it: no ")s" lies between
  // the start it was searched from and the answer.
  if (name_end_known_ && from >= name_end_from_ &&
      (name_end_ == std::string_view::npos || name_end_ >= from)) {
    return name_end_;
  }
  const std::string_view text(literal_.bytes.data(), literal_.len);
  std::size_t at = from;
  std::size_t found = std::string_view::npos;
  while (at + 1 < text.size()) {
    const std::size_t paren = text.find(')', at);
    if (paren == std::string_view::npos || paren + 1 >= text.size()) break;
    if (text[paren + 1] == 's') {
      found = paren;
      break;
    }
    at = paren + 1;
  }
  name_end_known_ = true;
  name_end_from_ = from;
  name_end_ = found;
  return found;
}

void SqlNormalizer::MoveInlineOffsets(std::size_t limit, std::ptrdiff_t delta) {
  while (moved_inline_ < inline_index_.size() &&
         static_cast<std::size_t>(inline_index_[moved_inline_]) < limit) {
    inline_index_[moved_inline_] = static_cast<std::int32_t>(inline_index_[moved_inline_] + delta);
    ++moved_inline_;
  }
}

void SqlNormalizer::PlaceholderPass(common::ParameterStyleType style) {
  const char* s = literal_.bytes.data();
  const std::size_t n = literal_.len;
  // Output grows past the input only by a closing quote ("'" to "$'") and by
  // a pyformat name whose upper case is longer; the latter reserves more.
  out_.Reset(2 * n + kSlack);
  char* out = out_.bytes.data();
  char* w = out;
  moved_inline_ = 0;
  name_end_known_ = false;
  // The normal form's length minus the literal text's at the same point: the
  // amount by which literal offsets seen so far move.
  std::ptrdiff_t delta = 0;
  bool quote = false, comment = false;
  auto record = [&](std::size_t length) {
    bound_index_.push_back(static_cast<std::int32_t>(w - out));
    bound_length_.push_back(static_cast<std::int32_t>(length));
  };

  std::size_t i = 0;
  while (i < n) {
    if (comment) {
      bool closed;
      i = CopyBlockComment(s, i, n, w, closed);
      comment = !closed;
      continue;
    }
    if (quote) {
      // The literal pass left one "$" here; whatever else a quote holds is
      // dropped, but for "?".
      const char c = s[i];
      if (c == '?') {
        *w++ = c;
      } else {
        MoveInlineOffsets(i + 1, delta);
        if (c == '\'') {
          *w++ = '$';
          *w++ = '\'';
          ++delta;
          quote = false;
        } else {
          --delta;
        }
      }
      ++i;
      continue;
    }
    i = CopyUntil<PlaceholderStopMatch>(reinterpret_cast<const unsigned char*>(s), i, n, w,
                                        kPlaceholderStop);
    if (i >= n) break;

    const char c = s[i];
    const bool next_is = i + 1 < n;
    switch (c) {
      case '%':
        if (style == common::ParameterStyleFormat && next_is && s[i + 1] == 's') {
          MoveInlineOffsets(i + 2, delta);
          record(1);
          *w++ = '?';
          ++unnamed_count_;
          --delta;
          i += 2;
          break;
        }
        *w++ = '%';
        if (style == common::ParameterStylePyFormat && next_is && s[i + 1] == '(') {
          const std::size_t name_end = FindNameEnd(i + 2);
          if (name_end != std::string_view::npos && name_end > i + 2) {
            const std::string_view name(s + i + 2, name_end - i - 2);
            bool ascii = true;
            for (char b : name) ascii &= static_cast<unsigned char>(b) < 0x80;
            if (ascii) {
              // The usual name: upper-cased in place, same length, so no
              // offset moves.
              *w++ = '(';
              record(name.size());
              for (char b : name) *w++ = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : b;
              *w++ = ')';
              *w++ = 's';
              i = name_end + 2;
              break;
            }
            // A mark inside the name (a literal's "#" or "$", which upper
            // case leaves as it is) moves with the key's bytes before it, so
            // the key is upper-cased piece by piece, cut at each mark.
            MoveInlineOffsets(i + 2, delta);
            const std::size_t key_at = (w - out) + 1;  // after the "("
            key_.clear();
            std::size_t upper_done = 0;
            while (moved_inline_ < inline_index_.size() &&
                   static_cast<std::size_t>(inline_index_[moved_inline_]) < name_end) {
              const std::size_t mark = inline_index_[moved_inline_] - (i + 2);
              AppendUpperUtf8(name.substr(upper_done, mark - upper_done), key_);
              upper_done = mark;
              inline_index_[moved_inline_] = static_cast<std::int32_t>(key_at + key_.size());
              ++moved_inline_;
            }
            AppendUpperUtf8(name.substr(upper_done), key_);
            delta +=
                static_cast<std::ptrdiff_t>(key_.size()) - static_cast<std::ptrdiff_t>(name.size());
            const std::size_t done = w - out;
            out_.len = done;
            out_.Reserve(key_.size() + 3 + 2 * (n - name_end) + kSlack);
            out = out_.bytes.data();
            w = out + done;
            *w++ = '(';
            record(key_.size());
            std::memcpy(w, key_.data(), key_.size());
            w += key_.size();
            *w++ = ')';
            *w++ = 's';
            i = name_end + 2;
            break;
          }
        }
        ++i;
        break;
      case '\'':
        if (i + 2 < n && s[i + 1] == '$' && s[i + 2] == '\'') {
          // A literal as the literal pass leaves it: copied whole. Its "$"
          // stays where it was relative to what came before, so the pending
          // offsets need no move here.
          std::memcpy(w, s + i, 3);
          w += 3;
          i += 3;
          break;
        }
        *w++ = c;
        quote = true;
        ++i;
        break;
      case '*':
      case '/': {
        i = CopyCommentMark(s, i, n, w, comment);
        break;
      }
      case '-':
        if (next_is && s[i + 1] == '-') {
          i = CopyLineComment(s, i, n, w);
        } else {
          *w++ = c;
          ++i;
        }
        break;
      case '?':
        record(1);
        *w++ = c;
        ++unnamed_count_;
        ++i;
        break;
    }
  }
  MoveInlineOffsets(n + 1, delta);
  out_.len = w - out;
}

SQL NormalizeSql(std::int32_t sqlHash, std::string_view sql, bool enableParseSqlTableName,
                 common::ParameterStyleType parameterStyle) {
  thread_local SqlNormalizer normalizer;
  normalizer.Normalize(sql, enableParseSqlTableName, parameterStyle);
  SQL record;
  record.hash = sqlHash;
  const std::string_view parsed = normalizer.ParsedSql();
  record.ParsedSql.assign(parsed);
  record.ParsedSqlHash = common::GetHashCode(parsed);
  record.InlineParameterPack.assign(normalizer.InlineParameterPack());
  const auto inline_index = normalizer.InlineParameterIndex();
  record.inlineParameterIndex.assign(inline_index.begin(), inline_index.end());
  const auto bound_index = normalizer.BoundParameterIndex();
  const auto bound_length = normalizer.BoundParameterLength();
  record.BoundParameterIndex.assign(bound_index.begin(), bound_index.end());
  record.BoundParameterNames.reserve(bound_index.size());
  for (std::size_t k = 0; k < bound_index.size(); ++k) {
    record.BoundParameterNames.emplace_back(parsed.substr(bound_index[k], bound_length[k]));
  }
  record.parameterSymbol = ':';
  record.unnamedParamCount = normalizer.UnnamedParamCount();
  normalizer.ShrinkIfLarge();
  return record;
}

}  // namespace utils
