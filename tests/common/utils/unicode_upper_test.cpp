#include "common/utils/unicode_upper.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

namespace {

TEST(ToUpperSimple, KnownMappings) {
  struct Case {
    char32_t in, out;
  } cases[] = {
      {U'a', U'A'},
      {U'z', U'Z'},
      {U'A', U'A'},
      {U'_', U'_'},
      {U'\u00F1', U'\u00D1'},  // ñ
      {U'\u00DF', U'\u00DF'},  // ß has no single upper-case letter
      {U'\u0131', U'I'},       // dotless i
      {U'\u017F', U'S'},       // long s
      {U'\u01C5', U'\u01C4'},  // title-case Dž
      {U'\u0101', U'\u0100'},
      {U'\u0100', U'\u0100'},
      {U'\u1FB3', U'\u1FBC'},  // iota subscript keeps one code point
      {U'\u03C3', U'\u03A3'},
      {U'\u03C2', U'\u03A3'},
      {U'\uFF41', U'\uFF21'},  // full-width a
      {U'\U00010428', U'\U00010400'},
      {U'\u4E2D', U'\u4E2D'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(utils::ToUpperSimple(c.in)),
              static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

// The table was generated from the C library; a hand edit or a broken
// generator shows up as a difference here.
TEST(ToUpperSimple, AgreesWithTheCLibraryEverywhere) {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  int differences = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const auto want = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
    if (utils::ToUpperSimple(c) != want && ++differences < 10) {
      ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  freelocale(loc);
  EXPECT_EQ(differences, 0);
}

TEST(AppendUpperUtf8, UpperCasesEachCodePoint) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"name", "NAME"},
      {"a\xC3\xB1o", "A\xC3\x91O"},
      {"\xC4\xB1x", "IX"},
      {"\xC9\x90", "\xE2\xB1\xAF"},  // a longer upper case
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      {"", ""},
      {"a) AND %(b", "A) AND %(B"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    utils::AppendUpperUtf8(c.in, out);
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

}  // namespace
