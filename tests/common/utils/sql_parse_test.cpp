/*
 * Tests SQL normalisation. Literals become "#" (numbers) or "$" (quoted text), are comma-joined in
 * InlineParameterPack, and keep their offsets in the normal form. Placeholders of the chosen style
 * become bound parameters with their offsets. Tables check each lexing rule, offsets that move
 * when text changes length, splitting a pack back into pairs, and multi-megabyte inputs. The last
 * tests cover SqlParse's process-wide cache keyed by the raw hash.
 */
#include "common/utils/sql_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/utils/sql_normalizer.h"

namespace {

using common::ParameterStyleFormat;
using common::ParameterStyleNamed;
using common::ParameterStyleNumeric;
using common::ParameterStylePyFormat;
using common::ParameterStyleQmark;
using common::ParameterStyleType;

// Value and offset of one inline parameter, compared with == and printed by gtest through PrintTo.
struct Pair {
  std::string value;
  std::int32_t index;
  bool operator==(const Pair&) const = default;
  friend void PrintTo(const Pair& p, std::ostream* os) {
    *os << "(" << p.value << ", " << p.index << ")";
  }
};

std::vector<Pair> Pairs(const utils::SQL& sql) {
  std::vector<Pair> out;
  for (const auto& p : sql.ToInlineParameter()) out.push_back({p.Value, p.Index});
  return out;
}

utils::SQL Normalize(std::string_view sql, bool table_names, ParameterStyleType style) {
  // The raw hash passed in is GetHashCode of the text, which Check compares with sql.hash.
  return utils::NormalizeSql(common::GetHashCode(sql), sql, table_names, style);
}

// What every record must satisfy, whatever the input: each literal offset
// points at its mark in the normal form, each key is where its offset says.
void ExpectConsistent(const utils::SQL& sql) {
  EXPECT_EQ(sql.ParsedSqlHash, common::GetHashCode(sql.ParsedSql));
  // Every normalised record checked here carries ':' as its symbol, whatever the style.
  EXPECT_EQ(sql.parameterSymbol, ':');
  ASSERT_EQ(sql.BoundParameterIndex.size(), sql.BoundParameterNames.size());
  std::int32_t previous = -1;
  for (std::int32_t at : sql.inlineParameterIndex) {
    ASSERT_GT(at, previous);
    ASSERT_LT(static_cast<std::size_t>(at), sql.ParsedSql.size());
    const char mark = sql.ParsedSql[at];
    EXPECT_TRUE(mark == '#' || mark == '$') << "offset " << at << " in " << sql.ParsedSql;
    previous = at;
  }
  for (std::size_t k = 0; k < sql.BoundParameterIndex.size(); ++k) {
    const auto& key = sql.BoundParameterNames[k];
    // Bound names are stored as they appear in the normal form, so pyformat names are matched
    // upper-cased.
    EXPECT_EQ(sql.ParsedSql.substr(sql.BoundParameterIndex[k], key.size()), key);
  }
}

struct NormalCase {
  const char* name;
  ParameterStyleType style;
  bool table_names;
  std::string raw;
  std::string normal;
  std::string pack;
  std::vector<std::int32_t> literal_offsets;
  // Bound parameters as (name, offset in the normal form); an unnamed placeholder has the name
  // "?".
  std::vector<std::pair<std::string, std::int32_t>> bound;
};

void Check(const NormalCase& c) {
  SCOPED_TRACE(testing::Message() << c.name << ": " << c.raw);
  const utils::SQL sql = Normalize(c.raw, c.table_names, c.style);
  EXPECT_EQ(sql.hash, common::GetHashCode(c.raw));
  EXPECT_EQ(sql.ParsedSql, c.normal);
  EXPECT_EQ(sql.InlineParameterPack, c.pack);
  EXPECT_EQ(sql.inlineParameterIndex, c.literal_offsets);
  std::vector<std::pair<std::string, std::int32_t>> bound;
  for (std::size_t k = 0; k < sql.BoundParameterNames.size(); ++k) {
    bound.emplace_back(sql.BoundParameterNames[k], sql.BoundParameterIndex[k]);
  }
  EXPECT_EQ(bound, c.bound);
  std::int32_t unnamed = 0;
  for (const auto& [key, at] : c.bound) unnamed += key == "?";
  // Only "?" entries count as unnamed; pyformat names do not.
  EXPECT_EQ(sql.unnamedParamCount, unnamed);
  ExpectConsistent(sql);

  // Skipping the placeholder pass where it finds nothing must not show.
  utils::SqlNormalizer full;
  // Forcing the placeholder pass gives the reference result that NormalizeSql must match.
  full.SetAlwaysRunPlaceholderPass(true);
  full.Normalize(c.raw, c.table_names, c.style);
  EXPECT_EQ(full.ParsedSql(), sql.ParsedSql);
  EXPECT_EQ(full.InlineParameterPack(), sql.InlineParameterPack);
  // The normaliser's offset lists differ in type from the record's, so they are compared element
  // by element.
  EXPECT_TRUE(std::ranges::equal(full.InlineParameterIndex(), sql.inlineParameterIndex));
  EXPECT_TRUE(std::ranges::equal(full.BoundParameterIndex(), sql.BoundParameterIndex));
}

// Pyformat names are upper-cased and bound at the first byte of the name (MSG at 37), with no
// literals. In numeric style :1 is treated as a number; in named style :name yields no bound
// parameter. Digits inside a table name are replaced only when table_names is true (orders_2021
// gives orders_# with the # at 21), and digits in comments are left alone.
TEST(SqlNormalize, WorkedExamples) {
  // In the qmark case the ? stays at 34 as a bound parameter, 'active' becomes '$' with its $ at
  // 50, and 30 becomes # at 63. The comma inside 'a,b' in the format case is written as
  // utils::COMMA, so it does not split the pack.
  const NormalCase cases[] = {
      {"qmark",
       ParameterStyleQmark,
       true,
       "SELECT name FROM users WHERE id = ? AND status = 'active' AND age > 30",
       "SELECT name FROM users WHERE id = ? AND status = '$' AND age > #",
       "active,30",
       {50, 63},
       {{"?", 34}}},
      // The literal offset is carried over to the normal form, where "%s"
      // became one byte shorter: the "$" is at 37.
      {"format",
       ParameterStyleFormat,
       true,
       "UPDATE orders SET total = %s, note = 'a,b' WHERE id = %s",
       "UPDATE orders SET total = ?, note = '$' WHERE id = ?",
       "a_t5_c_b",
       {37},
       {{"?", 26}, {"?", 51}}},
      {"pyformat",
       ParameterStylePyFormat,
       true,
       "INSERT INTO log (msg, lvl) VALUES (%(msg)s, %(lvl)s)",
       "INSERT INTO log (msg, lvl) VALUES (%(MSG)s, %(LVL)s)",
       "",
       {},
       {{"MSG", 37}, {"LVL", 46}}},
      {"numeric",
       ParameterStyleNumeric,
       true,
       "SELECT * FROM t WHERE a = :1 AND b = 'x'",
       "SELECT * FROM t WHERE a = :# AND b = '$'",
       "1,x",
       {27, 38},
       {}},
      {"named",
       ParameterStyleNamed,
       true,
       "SELECT * FROM t WHERE a = :name",
       "SELECT * FROM t WHERE a = :name",
       "",
       {},
       {}},
      {"table names on",
       ParameterStyleQmark,
       true,
       "SELECT * FROM orders_2021 WHERE id = 7",
       "SELECT * FROM orders_# WHERE id = #",
       "2021,7",
       {21, 34},
       {}},
      {"table names off",
       ParameterStyleQmark,
       false,
       "SELECT * FROM orders_2021 WHERE id = 7",
       "SELECT * FROM orders_2021 WHERE id = #",
       "7",
       {37},
       {}},
      {"comments",
       ParameterStyleQmark,
       true,
       "SELECT /* hint 1 */ a FROM t -- note 2\nWHERE b = 3",
       "SELECT /* hint 1 */ a FROM t -- note 2\nWHERE b = #",
       "3",
       {49},
       {}},
      {"quotes and exponents",
       ParameterStyleQmark,
       true,
       "SELECT a FROM t WHERE name = 'it''s' AND x = 1.5E-3 AND y = 1.5e-3",
       "SELECT a FROM t WHERE name = '$''$' AND x = # AND y = #e-#",
       "it,s,1.5E-3,1.5,3",
       {30, 33, 44, 54, 57},
       {}},
      {"multi-byte",
       ParameterStyleQmark,
       true,
       "SELECT '\xC3\xA9', 'x', 2",
       "SELECT '$', '$', #",
       "\xC3\xA9,x,2",
       {8, 13, 17},
       {}},
  };
  // A doubled quote splits a literal into two pieces (it, s). An upper-case E with its sign stays
  // in the number, so 1.5E-3 is one piece. A lower-case e ends it, giving #e-# and the pieces 1.5
  // and 3. The bytes of a multi-byte literal go to the pack unchanged.
  for (const auto& c : cases) Check(c);
}

TEST(SqlNormalize, FormatExampleInlineParameters) {
  const utils::SQL sql = Normalize("UPDATE orders SET total = %s, note = 'a,b' WHERE id = %s", true,
                                   ParameterStyleFormat);
  // Pairing the pack with its offsets turns utils::COMMA back into a comma, so the one literal
  // reads a,b at 37.
  EXPECT_EQ(Pairs(sql), (std::vector<Pair>{{"a,b", 37}}));
}

// A dot after a digit joins the number, so t1.c2 gives the pieces 1. and 2. A minus or a pair of
// dashes right after a digit also joins it; a comma, a plus, a carriage return or a comment start
// ends it. A leading minus stays outside (-#), and with table_names false only the leading 0 of
// 0x1F is replaced.
TEST(SqlNormalize, LiteralPassRules) {
  // An empty literal gets a $ and an offset but adds nothing to the pack. An unclosed quote drops
  // the rest of the text from the normal form and sends it to the pack with no offset. A backslash
  // does not escape the quote, while a line feed or a ? inside a literal is plain text.
  const NormalCase cases[] = {
      {"leading dot, names", ParameterStyleQmark, false, "x = .5", "x = .5", "", {}, {}},
      {"leading dot, literals", ParameterStyleQmark, true, "x = .5", "x = .#", "5", {5}, {}},
      {"dot after digit joins",
       ParameterStyleQmark,
       true,
       "t1.c2 = 3",
       "t#c# = #",
       "1.,2,3",
       {1, 3, 7},
       {}},
      {"names keep digits",
       ParameterStyleQmark,
       false,
       "t1.c2 = col_2",
       "t1.c2 = col_2",
       "",
       {},
       {}},
      {"limit pair", ParameterStyleQmark, true, "LIMIT 10,20", "LIMIT #,#", "10,20", {6, 8}, {}},
      {"empty literal", ParameterStyleQmark, true, "x = ''", "x = '$'", "", {5}, {}},
      {"unclosed quote",
       ParameterStyleQmark,
       true,
       "a = 1 and b = 'abc",
       "a = # and b = '",
       "1,abc",
       {4},
       {}},
      {"dashes after a digit",
       ParameterStyleQmark,
       true,
       "x = 1-- c\n",
       "x = # c\n",
       "1--",
       {4},
       {}},
      {"minus joins, plus splits",
       ParameterStyleQmark,
       true,
       "5-3, 5+3",
       "#, #+#",
       "5-3,5,3",
       {0, 3, 5},
       {}},
      {"sign stays", ParameterStyleQmark, true, "a = -5", "a = -#", "5", {5}, {}},
      {"hex", ParameterStyleQmark, false, "0x1F", "#x1F", "0", {0}, {}},
      {"carriage return ends", ParameterStyleQmark, true, "1\r2", "#\r#", "1,2", {0, 2}, {}},
      {"comma in literal",
       ParameterStyleQmark,
       true,
       "in ('a,b', ',')",
       "in ('$', '$')",
       "a_t5_c_b,_t5_c_",
       {5, 10},
       {}},
      {"backslash is ordinary",
       ParameterStyleQmark,
       true,
       "'a\\' = 1",
       "'$' = #",
       "a\\,1",
       {1, 6},
       {}},
      {"line feed in literal", ParameterStyleQmark, true, "'a\nb'", "'$'", "a\nb", {1}, {}},
      // A number stays open across a quoted literal; its end comes after.
      {"number across a quote",
       ParameterStyleQmark,
       true,
       "5'x' 6",
       "#'$' #",
       "5x,,6",
       {0, 2, 5},
       {}},
      {"question mark keeps the number",
       ParameterStyleQmark,
       true,
       "5?6",
       "#?",
       "56",
       {0},
       {{"?", 1}}},
      {"question mark in a literal",
       ParameterStyleQmark,
       true,
       "x = 'a?b'",
       "x = '$'",
       "a?b",
       {5},
       {}},
      {"comment opened inside comment",
       ParameterStyleQmark,
       true,
       "/*/ 1 */ 2",
       "/*/ 1 */ #",
       "2",
       {9},
       {}},
      {"close mark before open mark",
       ParameterStyleQmark,
       true,
       "a */* b */ 1",
       "a */* b */ #",
       "1",
       {11},
       {}},
      {"unclosed comment",
       ParameterStyleQmark,
       true,
       "SELECT 1 /* 2 ? ",
       "SELECT # /* 2 ? ",
       "1",
       {7},
       {}},
      {"number ends at a comment",
       ParameterStyleQmark,
       true,
       "5/*x*/6",
       "#/*x*/#",
       "5,6",
       {0, 6},
       {}},
      {"line comment to the end", ParameterStyleQmark, true, "a -- 5 'x", "a -- 5 'x", "", {}, {}},
      {"lower-case e is a letter", ParameterStyleQmark, false, "1e5", "#e5", "1", {0}, {}},
  };
  for (const auto& c : cases) Check(c);
}

// A ? is bound in qmark or named style unless it is in a comment or literal. %s is bound only in
// format style, where it becomes ? and every later offset moves back one byte: the literal 5 goes
// from 38 to 36. %(name)s is bound only in pyformat style.
TEST(SqlNormalize, PlaceholderPassRules) {
  // A pyformat name runs from %( to the first )s, however far off, so %(a) AND %(b)s makes one
  // name, upper-cased in place. An empty name, a %( with no later )s, and )S form no parameter and
  // leave the text as it was.
  const NormalCase cases[] = {
      {"commented question marks",
       ParameterStyleQmark,
       true,
       "a = ? -- ?\nb = ?",
       "a = ? -- ?\nb = ?",
       "",
       {},
       {{"?", 4}, {"?", 15}}},
      {"block comment",
       ParameterStyleQmark,
       true,
       "SELECT /* c */ a = ?",
       "SELECT /* c */ a = ?",
       "",
       {},
       {{"?", 19}}},
      {"stars", ParameterStyleQmark, true, "a ** b = ?", "a ** b = ?", "", {}, {{"?", 9}}},
      {"question mark in a block comment",
       ParameterStyleQmark,
       true,
       "/* ? */ ?",
       "/* ? */ ?",
       "",
       {},
       {{"?", 8}}},
      {"question mark in any style",
       ParameterStyleNamed,
       true,
       "a = ? AND b = :b",
       "a = ? AND b = :b",
       "",
       {},
       {{"?", 4}}},
      {"pyformat greedy name",
       ParameterStylePyFormat,
       true,
       "a = %(a) AND %(b)s",
       "a = %(A) AND %(B)s",
       "",
       {},
       {{"A) AND %(B", 6}}},
      {"pyformat non-ASCII name",
       ParameterStylePyFormat,
       true,
       "%(a\xC3\xB1o)s x",
       "%(A\xC3\x91O)s x",
       "",
       {},
       {{"A\xC3\x91O", 2}}},
      {"pyformat empty name", ParameterStylePyFormat, true, "a = %()s", "a = %()s", "", {}, {}},
      {"pyformat no close",
       ParameterStylePyFormat,
       true,
       "a = %(b) AND c = 1",
       "a = %(b) AND c = #",
       "1",
       {17},
       {}},
      {"pyformat plain percent", ParameterStylePyFormat, true, "a % b", "a % b", "", {}, {}},
      {"pyformat upper-case s only", ParameterStylePyFormat, true, "%(a)S", "%(a)S", "", {}, {}},
      {"format in literal",
       ParameterStyleFormat,
       true,
       "x LIKE 'a%' AND y = %s",
       "x LIKE '$' AND y = ?",
       "a%",
       {8},
       {{"?", 19}}},
      // Another "%" in format style is kept, as in every other style.
      {"format other percent",
       ParameterStyleFormat,
       true,
       "a %% b %d %s",
       "a %% b %d ?",
       "",
       {},
       {{"?", 10}}},
      {"format percent s in comment",
       ParameterStyleFormat,
       true,
       "/* %s */ %s",
       "/* %s */ ?",
       "",
       {},
       {{"?", 9}}},
      {"format offsets move",
       ParameterStyleFormat,
       true,
       "a = %s AND b = 'x' AND c = %s AND d = 5",
       "a = ? AND b = '$' AND c = ? AND d = #",
       "x,5",
       {15, 36},
       {{"?", 4}, {"?", 26}}},
      // A name whose upper case is shorter moves later literal offsets.
      {"pyformat offsets move",
       ParameterStylePyFormat,
       true,
       "%(\xC4\xB1)s = 5",
       "%(I)s = #",
       "5",
       {8},
       {{"I", 2}}},
      {"percent s outside format", ParameterStyleQmark, true, "a = %s", "a = %s", "", {}, {}},
  };
  // In the non-ASCII pyformat case the upper-cased name is one byte shorter, so the literal moves
  // from 9 to 8.
  for (const auto& c : cases) Check(c);
}

// A literal inside a pyformat name keeps pointing at its mark when the
// name's upper case is shorter (dotless i, long s) or longer (turned a) than
// the name, wherever in the name the mark stands.
TEST(SqlNormalize, MarksInsideAPyformatNameMoveWithItsUpperCase) {
  // In the first case the literal 6 sits at 10 in the raw text. The four two-byte letters before
  // it become four one-byte I's, so its mark lands at 6. Digits and quoted text inside a name are
  // replaced like any literal, and the bound name keeps the marks.
  const NormalCase cases[] = {
      {"dotless i before the mark",
       ParameterStylePyFormat,
       true,
       "%(\xC4\xB1\xC4\xB1\xC4\xB1\xC4\xB1"
       "6)s",
       "%(IIII#)s",
       "6",
       {6},
       {{"IIII#", 2}}},
      {"long s, and a literal after the name",
       ParameterStylePyFormat,
       true,
       "%(\xC5\xBF"
       "1)s = 2",
       "%(S#)s = #",
       "1,2",
       {3, 9},
       {{"S#", 2}}},
      {"turned a, longer in upper case",
       ParameterStylePyFormat,
       true,
       "%(\xC9\x90"
       "1)s = 2",
       "%(\xE2\xB1\xAF#)s = #",
       "1,2",
       {5, 11},
       {{"\xE2\xB1\xAF#", 2}}},
      {"two marks in one name",
       ParameterStylePyFormat,
       true,
       "update t set a = %(x\xC4\xB1"
       "2y\xC4\xB1"
       "3)s, b = 4",
       "update t set a = %(XI#YI#)s, b = #",
       "2,3,4",
       {21, 24, 33},
       {{"XI#YI#", 19}}},
      {"a quoted literal in the name",
       ParameterStylePyFormat,
       true,
       "%(\xC4\xB1'a')s",
       "%(I'$')s",
       "a",
       {4},
       {{"I'$'", 2}}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(SqlNormalize, InvalidUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte that begins no valid sequence becomes the three-byte U+FFFD, so later offsets grow:
  // in the first case the # moves from 5 to 7. In an unclosed literal the replacements go to the
  // pack, and a valid four-byte sequence reaches the pack as it was.
  const NormalCase cases[] = {
      {"stray byte outside literal",
       ParameterStyleQmark,
       true,
       "a\xFF = 1",
       "a" + fffd + " = #",
       "1",
       {7},
       {}},
      {"stray byte in literal",
       ParameterStyleQmark,
       true,
       "'\xFE' = 2",
       "'$' = #",
       fffd + ",2",
       {1, 6},
       {}},
      {"cut sequence at the end",
       ParameterStyleQmark,
       true,
       "x = 'ab\xE2\x82",
       "x = '",
       "ab" + fffd + fffd,
       {},
       {}},
      {"surrogate", ParameterStyleQmark, true, "\xED\xA0\x80", fffd + fffd + fffd, "", {}, {}},
      {"overlong", ParameterStyleQmark, true, "\xC0\xAF 3", fffd + fffd + " #", "3", {7}, {}},
      {"beyond the last code point",
       ParameterStyleQmark,
       true,
       "\xF4\x90\x80\x80",
       fffd + fffd + fffd + fffd,
       "",
       {},
       {}},
      {"valid four bytes",
       ParameterStyleQmark,
       true,
       "'\xF0\x9F\x98\x80' 1",
       "'$' #",
       "\xF0\x9F\x98\x80,1",
       {1, 4},
       {}},
      {"in a pyformat name",
       ParameterStylePyFormat,
       true,
       "%(a\xFF)s",
       "%(A" + fffd + ")s",
       "",
       {},
       {{"A" + fffd, 2}}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(SqlNormalize, ToInlineParameterOfEdgeCases) {
  // A single empty literal gives no pairs, and the text of an unclosed quote, having no offset, is
  // left out.
  EXPECT_EQ(Pairs(Normalize("x = ''", true, ParameterStyleQmark)), std::vector<Pair>{});
  EXPECT_EQ(Pairs(Normalize("a = 1 and b = 'abc", true, ParameterStyleQmark)),
            (std::vector<Pair>{{"1", 4}}));
  EXPECT_EQ(Pairs(Normalize("in ('a,b', 3)", true, ParameterStyleQmark)),
            (std::vector<Pair>{{"a,b", 5}, {"3", 9}}));
}

TEST(SqlToInlineParameter, PairsPiecesWithOffsets) {
  // Pieces and offsets are paired in order up to the shorter list. An empty pack gives no pieces,
  // but empty pieces between commas are kept.
  struct Case {
    std::string pack;
    std::vector<std::int32_t> offsets;
    std::vector<Pair> want;
  } cases[] = {
      {"active,30", {50, 63}, {{"active", 50}, {"30", 63}}},
      // A comma inside a literal travels as COMMA and comes back as ",".
      {"a_t5_c_b", {38}, {{"a,b", 38}}},
      {"_t5_c__t5_c_x_t5_c_", {3}, {{",,x,", 3}}},
      // More pieces than offsets: the extra pieces are left out.
      {"1,abc", {4}, {{"1", 4}}},
      // More offsets than pieces: only as many pairs as pieces.
      {"1", {4, 9}, {{"1", 4}}},
      {"a,,b", {1, 2, 3}, {{"a", 1}, {"", 2}, {"b", 3}}},
      {"", {7}, {}},
      {"x", {}, {}},
      // A pack that is not a multiple of COMMA's prefix stays as is.
      {"_t5_c", {0}, {{"_t5_c", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack);
    utils::SQL sql;
    sql.InlineParameterPack = c.pack;
    sql.inlineParameterIndex = c.offsets;
    EXPECT_EQ(Pairs(sql), c.want);
  }
}

// Statements of several megabytes, built to hit the quadratic cases of a naive
// scanner: a name search that restarts at every "%(", comment or line
// searches that rescan. A quadratic pass would not finish within the test's
// time limit.
TEST(SqlNormalize, MegabyteStatements) {
  // 4 << 20 is 4,194,304 bytes, and repeat appends whole units until it reaches at least that.
  constexpr std::size_t kSize = 4 << 20;
  auto repeat = [](std::string_view unit) {
    std::string s;
    s.reserve(kSize + unit.size());
    while (s.size() < kSize) s.append(unit);
    return s;
  };
  {
    const std::string sql = repeat("%(");
    const utils::SQL r = Normalize(sql, true, ParameterStylePyFormat);
    // No %( ever finds a )s, so nothing changes and no name is bound.
    EXPECT_EQ(r.ParsedSql, sql);
    EXPECT_TRUE(r.BoundParameterNames.empty());
  }
  {
    // Every "%(" but the last finds the one ")s" at the very end.
    const std::string sql = repeat("%( 1 ") + ")s";
    const utils::SQL r = Normalize(sql, true, ParameterStylePyFormat);
    ASSERT_EQ(r.BoundParameterNames.size(), 1u);
    // The first %( at 0 takes all the rest as one name starting at 2. Its 1s become one-byte #s
    // and spaces have no case, so the length is kept.
    EXPECT_EQ(r.BoundParameterIndex[0], 2);
    EXPECT_EQ(r.ParsedSql.size(), sql.size());
    ExpectConsistent(r);
  }
  {
    const std::string unit = "x = 1 AND y = 'a,b' AND z = %s -- c\n/* d */ ";
    const std::string sql = repeat(unit);
    // The division is exact since the text holds whole units, and each unit has two literals (1
    // and 'a,b') and one %s.
    const std::size_t units = sql.size() / unit.size();
    const utils::SQL r = Normalize(sql, true, ParameterStyleFormat);
    EXPECT_EQ(r.inlineParameterIndex.size(), 2 * units);
    EXPECT_EQ(r.BoundParameterIndex.size(), units);
    EXPECT_EQ(r.unnamedParamCount, static_cast<std::int32_t>(units));
    ExpectConsistent(r);
    EXPECT_EQ(r.ToInlineParameter().size(), 2 * units);
  }
  {
    const std::string sql = "'" + repeat("a,");
    const utils::SQL r = Normalize(sql, true, ParameterStyleQmark);
    EXPECT_EQ(r.ParsedSql, "'");
    // Everything after the unclosed quote goes to the pack, and each two-byte "a," becomes a
    // followed by utils::COMMA.
    EXPECT_EQ(r.InlineParameterPack.size(), (sql.size() - 1) / 2 * (1 + utils::COMMA.size()));
  }
  {
    const std::string sql = "/*" + repeat("/*-- '");
    EXPECT_EQ(Normalize(sql, true, ParameterStyleQmark).ParsedSql, sql);
  }
  {
    const std::string sql = repeat("--\n");
    // Each -- runs only to its line feed, and scanning resumes on the next line.
    EXPECT_EQ(Normalize(sql, true, ParameterStyleQmark).ParsedSql, sql);
  }
  {
    const std::string sql = repeat("\xFF");
    const utils::SQL r = Normalize(sql, true, ParameterStyleQmark);
    // Every 0xFF byte becomes a three-byte U+FFFD.
    EXPECT_EQ(r.ParsedSql.size(), 3 * sql.size());
  }
}

// Distinct texts per test: the parsed-SQL cache is process-wide.
TEST(SqlParse, EmptyTextGivesAnEmptyUncachedRecord) {
  // Arguments: raw hash, text, whether normalising is on, whether table names are normalised, and
  // parameter style.
  const auto a = utils::SqlParse(0, "", true, true, ParameterStyleQmark);
  const auto b = utils::SqlParse(0, "", true, true, ParameterStyleQmark);
  ASSERT_NE(a, nullptr);
  // An empty text gets a new record on each call, with hash 0 and symbol 0 rather than ':'.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->hash, 0);
  EXPECT_EQ(a->ParsedSqlHash, 0);
  EXPECT_EQ(a->ParsedSql, "");
  EXPECT_EQ(a->parameterSymbol, 0);
}

TEST(SqlParse, SwitchedOffKeepsTheRawTextAndCachesNothing) {
  const std::string raw = "SELECT 1 /* switched off */";
  const std::int32_t hash = common::GetHashCode(raw);
  // With normalising off, the record repeats the raw text and uses the raw hash as its parsed
  // hash.
  const auto off = utils::SqlParse(hash, raw, false, true, ParameterStyleQmark);
  EXPECT_EQ(off->hash, hash);
  EXPECT_EQ(off->ParsedSql, raw);
  EXPECT_EQ(off->ParsedSqlHash, hash);
  EXPECT_TRUE(off->InlineParameterPack.empty());
  EXPECT_TRUE(off->inlineParameterIndex.empty());
  EXPECT_EQ(off->parameterSymbol, 0);
  EXPECT_EQ(off->unnamedParamCount, 0);
  // Nothing was cached: switched on, the same text is normalised.
  const auto on = utils::SqlParse(hash, raw, true, true, ParameterStyleQmark);
  EXPECT_EQ(on->ParsedSql, "SELECT # /* switched off */");
}

TEST(SqlParse, UnchangedTextKeepsItsHashAndIsCached) {
  const std::string raw = "SELECT a FROM t_unchanged";
  const std::int32_t hash = common::GetHashCode(raw);
  const auto first = utils::SqlParse(hash, raw, true, true, ParameterStyleQmark);
  EXPECT_EQ(first->ParsedSql, raw);
  EXPECT_EQ(first->ParsedSqlHash, hash);
  // A statement that normalises to itself is still stored, with the ':' symbol, and the second
  // call returns that record.
  EXPECT_EQ(first->parameterSymbol, ':');
  EXPECT_EQ(utils::SqlParse(hash, raw, true, true, ParameterStyleQmark), first);
}

TEST(SqlParse, CacheKeyIsTheRawHashAlone) {
  const std::string raw = "SELECT * FROM cache_key_2021 WHERE a = %s";
  const std::int32_t hash = common::GetHashCode(raw);
  const auto first = utils::SqlParse(hash, raw, true, true, ParameterStyleFormat);
  EXPECT_EQ(first->ParsedSql, "SELECT * FROM cache_key_# WHERE a = ?");
  // Other table-name and style options do not change the key, so the record built with the first
  // options comes back.
  const auto second = utils::SqlParse(hash, raw, true, false, ParameterStyleQmark);
  EXPECT_EQ(second, first);
}

TEST(SqlParse, ThreadsShareOneRecordPerStatement) {
  std::vector<std::string> texts;
  // The 200 texts are distinct from each other and from other tests' texts, so every record here
  // is built fresh.
  for (int k = 0; k < 200; ++k) {
    texts.push_back("SELECT c" + std::to_string(k) + " FROM threads WHERE id = " +
                    std::to_string(k) + " AND s = 'v" + std::to_string(k) + "' AND p = %s");
  }
  constexpr int kThreads = 8;
  std::vector<std::vector<utils::SqlRef>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          // Start at different places so that threads race on new texts.
          const auto& text = texts[(k + t * 25) % texts.size()];
          auto r =
              utils::SqlParse(common::GetHashCode(text), text, true, false, ParameterStyleFormat);
          // Only round 0 is kept, where threads race to build each record; later rounds read
          // stored ones.
          if (round == 0) seen[t].push_back(r);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const auto& first = seen[0][(k + 0) % texts.size()];
    ASSERT_NE(first, nullptr);
    for (int t = 1; t < kThreads; ++t) {
      // Thread t saw text (k + t * 25) at its step k.
      const std::size_t step = (k + texts.size() - (t * 25) % texts.size()) % texts.size();
      EXPECT_EQ(seen[t][step], seen[0][k]) << texts[k];
    }
    // The threads passed table_names false, so the expected form keeps the digits of the column
    // names.
    const utils::SQL expected = Normalize(texts[k], false, ParameterStyleFormat);
    EXPECT_EQ(seen[0][k]->ParsedSql, expected.ParsedSql);
    EXPECT_EQ(seen[0][k]->InlineParameterPack, expected.InlineParameterPack);
  }
}

}  // namespace
