/*
 * Checks the protocol's typed values in their byte, text, number and truth forms, along with the
 * tagged writers for single fields, the TMAP accessors, and lists and maps made by Decode. A
 * tagged writer appends a one-byte type code and a payload, or only the byte 00 when null is asked
 * for on a zero or empty value. A decoded list or map keeps its received bytes and builds each
 * element when it is reached. The later tests check that a repeated key keeps its last value, that
 * found values keep their address through changes elsewhere, that changing a decoded container
 * builds it, and what moving one leaves behind.
 */
#include "ProtocolExtension/typed_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "fakes/hex_bytes.h"

namespace {

using common::ByteBuffer;
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;
namespace PE = ProtocolExtension;

// Writes into an empty buffer and expects the exact hex in `expected`.
struct WriterCase {
  const char* name;
  std::function<void(ByteBuffer&)> write;
  std::string expected;
};

TEST(TaggedWriters, AppendCodeAndPayloadOrTheNullByte) {
  const std::vector<std::string> two = {"a", "bc"};
  const std::vector<std::string> none;
  const ByteBuffer three = {1, 2, 3};
  // The codes seen here are 01 for byte or bool, 02 int16, 03 int32, 04 int64, 05 big-endian
  // float32 (1.5 is 3F C0 00 00), and 11, 12 and 13 for strings with one-, two- and four-byte
  // lengths. 2C is a string list with a two-byte count, and 24 is bytes with a one-byte length.
  // The null flag only shortens a zero or empty value: -1 and true still come out in full, and
  // -0.0f counts as zero.
  const WriterCase cases[] = {
      {"int32 0 null", [](ByteBuffer& b) { PE::WriteInt32(b, 0, true); }, "00"},
      {"int32 0 full", [](ByteBuffer& b) { PE::WriteInt32(b, 0, false); }, "03 00 00 00 00"},
      {"int32 -1 null", [](ByteBuffer& b) { PE::WriteInt32(b, -1, true); }, "03 FF FF FF FF"},
      {"int64 0 null", [](ByteBuffer& b) { PE::WriteInt64(b, 0, true); }, "00"},
      {"int64 1", [](ByteBuffer& b) { PE::WriteInt64(b, 1, true); }, "04 00 00 00 00 00 00 00 01"},
      {"int16 0 full", [](ByteBuffer& b) { PE::WriteInt16(b, 0, false); }, "02 00 00"},
      {"int16 0 null", [](ByteBuffer& b) { PE::WriteInt16(b, 0, true); }, "00"},
      {"byte 0 null", [](ByteBuffer& b) { PE::WriteByte(b, 0, true); }, "00"},
      {"byte 255", [](ByteBuffer& b) { PE::WriteByte(b, 255, true); }, "01 FF"},
      {"bool true", [](ByteBuffer& b) { PE::WriteBool(b, true, false); }, "01 01"},
      {"bool false full", [](ByteBuffer& b) { PE::WriteBool(b, false, false); }, "01 00"},
      {"bool false null", [](ByteBuffer& b) { PE::WriteBool(b, false, true); }, "00"},
      {"bool true null", [](ByteBuffer& b) { PE::WriteBool(b, true, true); }, "01 01"},
      {"float -0 null", [](ByteBuffer& b) { PE::WriteFloat32(b, -0.0f, true); }, "00"},
      {"float 0 full", [](ByteBuffer& b) { PE::WriteFloat32(b, 0.0f, false); }, "05 00 00 00 00"},
      {"float 1.5", [](ByteBuffer& b) { PE::WriteFloat32(b, 1.5f, false); }, "05 3F C0 00 00"},
      {"tiny empty null", [](ByteBuffer& b) { PE::WriteTinyString(b, "", true); }, "00"},
      {"tiny empty full", [](ByteBuffer& b) { PE::WriteTinyString(b, "", false); }, "11 00"},
      {"tiny x", [](ByteBuffer& b) { PE::WriteTinyString(b, "x", true); }, "11 01 78"},
      {"string empty null", [](ByteBuffer& b) { PE::WriteString(b, "", true); }, "00"},
      {"string empty full", [](ByteBuffer& b) { PE::WriteString(b, "", false); }, "12 00 00"},
      {"string x", [](ByteBuffer& b) { PE::WriteString(b, "x", false); }, "12 00 01 78"},
      {"long string empty null", [](ByteBuffer& b) { PE::WriteLongString(b, "", true); }, "00"},
      {"long string x", [](ByteBuffer& b) { PE::WriteLongString(b, "x", true); },
       "13 00 00 00 01 78"},
      {"list a bc", [&](ByteBuffer& b) { PE::WriteStringList(b, two, false); },
       "2C 00 02 00 01 61 00 02 62 63"},
      {"list none null", [&](ByteBuffer& b) { PE::WriteStringList(b, none, true); }, "00"},
      {"list none full", [&](ByteBuffer& b) { PE::WriteStringList(b, none, false); }, "2C 00 00"},
      {"tiny bytes none null", [](ByteBuffer& b) { PE::WriteTinyBytes(b, {}, true); }, "00"},
      {"tiny bytes none full", [](ByteBuffer& b) { PE::WriteTinyBytes(b, {}, false); }, "24 00"},
      {"tiny bytes 3", [&](ByteBuffer& b) { PE::WriteTinyBytes(b, three, false); },
       "24 03 01 02 03"},
      {"ok", [](ByteBuffer& b) { PE::WriteOK(b); }, "01 01"},
      {"fail", [](ByteBuffer& b) { PE::WriteFail(b); }, "01 00"},
      {"null answer", [](ByteBuffer& b) { PE::WriteNull(b); }, "01 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    c.write(out);
    EXPECT_EQ(ToHex(out), Hex(c.expected));
  }
}

TEST(TaggedWriters, TinyBytesAreCutAt127) {
  // 200 bytes are cut to 127: code 24, length 7F, then the first 127 input bytes unchanged.
  ByteBuffer bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ByteBuffer out;
  PE::WriteTinyBytes(out, bytes, false);
  ASSERT_EQ(out.size(), 2u + 127u);
  EXPECT_EQ(out[0], 0x24);
  EXPECT_EQ(out[1], 0x7F);
  EXPECT_TRUE(std::equal(out.begin() + 2, out.end(), bytes.begin()));
}

TEST(ValueKinds, WriteAsTaggedValues) {
  auto list = std::make_unique<PE::TLIST>();
  list->Add(std::make_unique<PE::INT>(1));
  // A null list element is written as the single byte 00.
  list->Add(nullptr);
  list->Add(std::make_unique<PE::STRING>("x"));
  auto map = PE::NewTMAP();
  map->AppendByte("k", 1);
  auto nulls = PE::NewTMAP();
  nulls->Set("n", nullptr);
  struct Case {
    const char* name;
    std::unique_ptr<common::TYPE> value;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"list", std::move(list), "31 00 00 00 03 03 00 00 00 01 00 12 00 01 78"});
  cases.push_back({"map", std::move(map), "32 00 00 00 01 01 6B 01 01"});
  cases.push_back({"null map value", std::move(nulls), "32 00 00 00 01 01 6E 00"});
  cases.push_back({"empty list", std::make_unique<PE::TLIST>(), "31 00 00 00 00"});
  cases.push_back({"byte", std::make_unique<PE::BYTE>(0), "01 00"});
  cases.push_back({"short", std::make_unique<PE::SHORT>(-2), "02 FF FE"});
  cases.push_back({"int", std::make_unique<PE::INT>(0), "03 00 00 00 00"});
  cases.push_back({"long", std::make_unique<PE::LONG>(-1), "04 FF FF FF FF FF FF FF FF"});
  cases.push_back({"float", std::make_unique<PE::FLOAT>(1.5f), "05 3F C0 00 00"});
  cases.push_back({"tiny", std::make_unique<PE::TINY_STRING>("ab"), "11 02 61 62"});
  cases.push_back({"string", std::make_unique<PE::STRING>(""), "12 00 00"});
  cases.push_back({"long string", std::make_unique<PE::LONG_STRING>("a"), "13 00 00 00 01 61"});
  cases.push_back({"long bytes none", std::make_unique<PE::LONG_BYTES>(), "23 00 00 00 00"});
  cases.push_back(
      {"long bytes", std::make_unique<PE::LONG_BYTES>(ByteBuffer{9, 8}), "23 00 00 00 02 09 08"});
  cases.push_back({"ints", std::make_unique<PE::INTS>(std::vector<std::int32_t>{1, -2}),
                   "26 00 02 00 00 00 01 FF FF FF FE"});
  cases.push_back(
      {"strings", PE::NewArraySTRINGS({"a", "bc"}, false), "2C 00 02 00 01 61 00 02 62 63"});
  // With the nil flag set, NewSTRINGS drops its text and writes an empty list, 2C 00 00.
  cases.push_back({"strings nil", PE::NewSTRINGS("ignored", true), "2C 00 00"});
  cases.push_back({"strings one", PE::NewSTRINGS("q", false), "2C 00 01 00 01 71"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer out;
    PE::WriteTagged(out, c.value.get());
    EXPECT_EQ(ToHex(out), Hex(c.expected));
  }
  ByteBuffer out;
  // WriteTagged of a null pointer writes 00.
  PE::WriteTagged(out, nullptr);
  EXPECT_EQ(ToHex(out), "00");
}

TEST(ValueKinds, CountsStopAtWhatTheirFieldsCanSay) {
  // More elements than the count field can hold would desynchronise the
  // reader; the surplus is dropped so that the count matches the payload.
  PE::INTS ints(std::vector<std::int32_t>(32768, 7));
  ByteBuffer out;
  ints.WriteStream(out);
  EXPECT_EQ(out.size(), 2u + 4u * 32767u);
  EXPECT_EQ(ToHex(std::span(out).first(2)), "7F FF");

  // The STRINGS count is unsigned 16-bit, so 65536 strings are cut to 65535 (FF FF). Each "a"
  // takes a two-byte length and one byte.
  PE::STRINGS strings(std::vector<std::string>(65536, "a"));
  out.clear();
  strings.WriteStream(out);
  EXPECT_EQ(out.size(), 2u + 3u * 65535u);
  EXPECT_EQ(ToHex(std::span(out).first(2)), "FF FF");

  // At exactly 65535 nothing is dropped, and each empty string takes only its two-byte length.
  PE::STRINGS at_limit(std::vector<std::string>(65535, ""));
  out.clear();
  at_limit.WriteStream(out);
  EXPECT_EQ(out.size(), 2u + 2u * 65535u);
}

TEST(ValueKinds, MapKeysAreCutAt127Bytes) {
  PE::TMAP map;
  map.AppendByte(std::string(200, 'k'), 1);
  ByteBuffer out;
  // A TMAP's own WriteStream writes no code: a four-byte count, the key length at out[4] capped at
  // 0x7F, 127 key bytes, then BYTE 1 as 01 01, which is 4 + 1 + 127 + 2 = 134.
  map.WriteStream(out);
  ASSERT_EQ(out.size(), 4u + 1u + 127u + 2u);
  EXPECT_EQ(out[4], 0x7F);
}

TEST(ValueKinds, TextForms) {
  auto map = PE::NewTMAP();
  map->Set("a", std::make_unique<PE::INT>(1));
  auto nested = std::make_unique<PE::TLIST>();
  nested->Add(std::make_unique<PE::BYTE>(2));
  nested->Add(std::make_unique<PE::STRING>("s"));
  struct Case {
    const char* name;
    std::unique_ptr<common::TYPE> value;
    std::string expected;
  };
  std::vector<Case> cases;
  // INTS print as int[...]. Lists and maps print in braces after their kind, with a comma after
  // each map entry.
  cases.push_back(
      {"ints", std::make_unique<PE::INTS>(std::vector<std::int32_t>{1, -2}), "int[1,-2]"});
  cases.push_back({"empty ints", std::make_unique<PE::INTS>(), "int[]"});
  cases.push_back({"map", std::move(map), "(TMAP){a=1,}"});
  cases.push_back({"empty map", PE::NewTMAP(), "(TMAP){}"});
  cases.push_back({"empty list", std::make_unique<PE::TLIST>(), "(TLIST){}"});
  cases.push_back({"list", std::move(nested), "(TLIST){2,s}"});
  // STRINGS print as their elements joined by a newline.
  cases.push_back({"strings", PE::NewArraySTRINGS({"a", "b"}, false), "a\nb"});
  cases.push_back({"byte 255", std::make_unique<PE::BYTE>(255), "255"});
  cases.push_back({"short min", std::make_unique<PE::SHORT>(-32768), "-32768"});
  cases.push_back({"int min", std::make_unique<PE::INT>(-2147483647 - 1), "-2147483648"});
  cases.push_back({"long min", std::make_unique<PE::LONG>(std::numeric_limits<std::int64_t>::min()),
                   "-9223372036854775808"});
  cases.push_back({"long bytes", std::make_unique<PE::LONG_BYTES>(), "[]byte"});
  // A float prints with the fewest digits that read back to it, a capital E and a signed exponent
  // of at least two digits: 100 gives 1E+02 and 1/3 gives 3.3333334E-01.
  cases.push_back({"float 1.5", std::make_unique<PE::FLOAT>(1.5f), "1.5E+00"});
  cases.push_back({"float 100", std::make_unique<PE::FLOAT>(100.0f), "1E+02"});
  cases.push_back({"float 0", std::make_unique<PE::FLOAT>(0.0f), "0E+00"});
  cases.push_back({"float 0.1", std::make_unique<PE::FLOAT>(0.1f), "1E-01"});
  cases.push_back({"float -123.456", std::make_unique<PE::FLOAT>(-123.456f), "-1.23456E+02"});
  cases.push_back({"float max", std::make_unique<PE::FLOAT>(std::numeric_limits<float>::max()),
                   "3.4028235E+38"});
  cases.push_back({"float denormal",
                   std::make_unique<PE::FLOAT>(std::numeric_limits<float>::denorm_min()), "1E-45"});
  cases.push_back({"float 1/3", std::make_unique<PE::FLOAT>(1.0f / 3.0f), "3.3333334E-01"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value->ToString(), c.expected);
  }
}

TEST(ValueKinds, ShortestFloatFormReadsBackTheSameFloat) {
  // The values run from tiny to huge and include negatives. 16777217.0f is already 16777216 as a
  // float, and must read back as that.
  for (float f : {1.0f, 3.14159f, 1e-30f, 6.02e23f, -7.5e-8f, 16777217.0f, 0.3f}) {
    SCOPED_TRACE(f);
    std::string text = PE::FloatToString(f);
    // The text must parse back to the very same float, not merely a close one.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f);
    EXPECT_NE(text.find('E'), std::string::npos);
  }
}

TEST(ValueKinds, NumberValues) {
  EXPECT_EQ(PE::BYTE(255).NumberValue(), 255.0f);
  EXPECT_EQ(PE::SHORT(-3).NumberValue(), -3.0f);
  // 16777217 needs 25 significant bits and float32 holds 24.
  EXPECT_EQ(PE::INT(16777217).NumberValue(), 16777216.0f);  // nearest float32
  EXPECT_EQ(PE::LONG(std::numeric_limits<std::int64_t>::max()).NumberValue(), 9.223372e18f);
  EXPECT_EQ(PE::FLOAT(2.5f).NumberValue(), 2.5f);
  // Text is not parsed as a number: "12" gives 0, as does a list.
  EXPECT_EQ(PE::STRING("12").NumberValue(), 0.0f);
  EXPECT_EQ(PE::TLIST().NumberValue(), 0.0f);
}

TEST(ValueKinds, TruthForms) {
  const char* trues[] = {"1", "t", "T", "TRUE", "true", "True"};
  const char* falses[] = {"0", "f", "F", "FALSE", "false", "False"};
  const char* neither[] = {"", " true", "true ", "yes", "tRUE", "2", "TrUe", "\n1"};
  // Every check runs under both defaults, so a word outside the recognised set is shown to return
  // the default whichever it is.
  for (bool def : {false, true}) {
    for (const char* w : trues) {
      SCOPED_TRACE(w);
      EXPECT_TRUE(PE::STRING(w).ToBool(def));
      EXPECT_TRUE(PE::TINY_STRING(w).ToBool(def));
      EXPECT_TRUE(PE::LONG_STRING(w).ToBool(def));
    }
    for (const char* w : falses) {
      SCOPED_TRACE(w);
      EXPECT_FALSE(PE::STRING(w).ToBool(def));
    }
    // Matching is exact: leading or trailing spaces, a newline, other words and mixed case such as
    // tRUE all fall back to the default.
    for (const char* w : neither) {
      SCOPED_TRACE(w);
      EXPECT_EQ(PE::STRING(w).ToBool(def), def);
    }
    // A STRINGS of one element reads like that element. Two elements, or a nil list, give the
    // default.
    EXPECT_TRUE(PE::NewSTRINGS("True", false)->ToBool(def));
    EXPECT_EQ(PE::NewArraySTRINGS({"true", "true"}, false)->ToBool(def), def);
    EXPECT_EQ(PE::NewSTRINGS("", true)->ToBool(def), def);
    // LONG_BYTES built from an empty buffer counts as true, while a default-built one gives the
    // default.
    EXPECT_TRUE(PE::LONG_BYTES(ByteBuffer{}).ToBool(def));
    EXPECT_EQ(PE::LONG_BYTES().ToBool(def), def);
    EXPECT_EQ(PE::INTS(std::vector<std::int32_t>{1}).ToBool(def), def);
    EXPECT_EQ(PE::TLIST().ToBool(def), def);
    EXPECT_EQ(PE::TMAP().ToBool(def), def);
  }
  struct NumberCase {
    std::unique_ptr<common::TYPE> value;
    bool expected;
  };
  std::vector<NumberCase> numbers;
  numbers.push_back({std::make_unique<PE::BYTE>(0), false});
  numbers.push_back({std::make_unique<PE::BYTE>(2), true});
  numbers.push_back({std::make_unique<PE::SHORT>(-1), true});
  numbers.push_back({std::make_unique<PE::INT>(0), false});
  numbers.push_back({std::make_unique<PE::LONG>(std::int64_t{1} << 40), true});
  numbers.push_back({std::make_unique<PE::FLOAT>(0.5f), false});
  numbers.push_back({std::make_unique<PE::FLOAT>(-0.99f), false});
  numbers.push_back({std::make_unique<PE::FLOAT>(-1.5f), true});
  numbers.push_back({std::make_unique<PE::FLOAT>(1e30f), true});
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.value->ToString());
    // The default passed is the opposite of the expected answer, so each case passes only if the
    // value itself decides. Among floats, 0.5 and -0.99 give false while -1.5 and 1e30 give true.
    EXPECT_EQ(c.value->ToBool(!c.expected), c.expected);
  }
}

TEST(TMAPAccess, GetString) {
  PE::TMAP map;
  map.AppendString("s", "str");
  map.AppendTinyString("t", "tiny");
  map.Set("l", std::make_unique<PE::LONG_STRING>("long"));
  map.AppendArrayAsSTRINGS("ss", {"a", "b"}, false);
  map.AppendAsSTRINGS("nil", "x", true);
  map.Set("null", nullptr);
  map.Set("i", std::make_unique<PE::INT>(1));
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {{"s", "str"}, {"t", "tiny"}, {"l", "long"},   {"ss", "a\nb"},
               {"nil", ""},  {"null", ""},  {"missing", ""}, {"i", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(map.GetString(c.key), c.expected);
  }
}

TEST(TMAPAccess, GetStringOfAnotherKindFailsInDebugMode) {
  PE::TMAP map;
  map.Set("i", std::make_unique<PE::INT>(1));
  map.AppendString("s", "ok");
  // DebugMode is global, so it is saved here and put back at the end for the tests that follow.
  bool saved = common::DebugMode;
  common::DebugMode = true;
  try {
    map.GetString("i");
    ADD_FAILURE() << "no failure raised";
  } catch (const PE::TypeError& e) {
    // The 3 in the message is INT's type number, the same as its code 03.
    EXPECT_STREQ(e.what(), "Not supported type in TMAP: 3");
  }
  // In debug mode a string kind and a missing key still answer normally; only the wrong kind
  // throws.
  EXPECT_EQ(map.GetString("s"), "ok");
  EXPECT_EQ(map.GetString("missing"), "");
  common::DebugMode = saved;
}

TEST(TMAPAccess, SettingAKeyAgainReplacesItsValue) {
  PE::TMAP map;
  map.AppendString("k", "first");
  // Appending under a key already present replaces its value, leaving one entry. The bool is
  // stored as a BYTE.
  map.AppendBool("k", true);
  ASSERT_EQ(map.Data.size(), 1u);
  const auto* value = map.Find("k");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->Type(), common::DT_BYTE);
  EXPECT_TRUE(value->ToBool(false));
  map.AppendLong("n", -4);
  EXPECT_EQ(map.Find("n")->ToString(), "-4");
  EXPECT_EQ(map.Find("absent"), nullptr);
}

TEST(TMAPAccess, GetLongBytes) {
  PE::TMAP map;
  map.Set("data", std::make_unique<PE::LONG_BYTES>(ByteBuffer{1, 2, 3}));
  map.Set("none", std::make_unique<PE::LONG_BYTES>());
  map.AppendString("text", "abc");
  auto data = map.GetLongBytes("data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(ToHex(*data), "01 02 03");
  // An empty LONG_BYTES gives a present but empty span, while another kind or a missing key gives
  // none.
  auto none = map.GetLongBytes("none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(map.GetLongBytes("text").has_value());
  EXPECT_FALSE(map.GetLongBytes("missing").has_value());
}

// ---- decoded lists and maps: elements kept as received, built when reached

std::unique_ptr<common::TYPE> DecodeOrDie(const ByteBuffer& bytes) {
  // On failure the test is marked failed and null is returned, so callers' checks on the cast stop
  // the case.
  auto decoded = PE::Decode(bytes);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  return decoded.ok() ? std::move(*decoded) : nullptr;
}

// A map of `keys` in this order, key i holding the INT i.
ByteBuffer MapOfKeys(const std::vector<std::string>& keys) {
  // Code 32 and a four-byte count, then each key as a tiny string and the INT i in full (null
  // false, so 0 is not shortened to 00).
  ByteBuffer out = {0x32};
  ByteOrder::WriteInt32(out, static_cast<std::int32_t>(keys.size()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ByteOrder::WriteTinyString(out, keys[i]);
    PE::WriteInt32(out, static_cast<std::int32_t>(i), false);
  }
  return out;
}

// Of a key that comes more than once the last entry counts, in a small map
// (keys compared pair by pair) and a large one (through the table): for the
// size, look-up, iteration, text form and writing back.
TEST(DecodedMap, AKeyThatComesAgainKeepsItsLastValue) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"one key twice", {"k", "k"}},
      {"three times among others", {"a", "k", "b", "k", "k", "c"}},
      {"empty key twice", {"", "x", ""}},
      {"first and last", {"z", "y", "z"}},
  };
  std::vector<std::string> large;
  // 1000 entries over 97 key names, plus the empty key and a 127-byte key given twice, the longest
  // a one-byte key length allows here.
  for (int i = 0; i < 1000; ++i) large.push_back("key" + std::to_string(i % 97));
  large.push_back("");
  large.push_back(std::string(127, 'q'));
  large.push_back(std::string(127, 'q'));
  cases.push_back({"large, keys repeating", large});
  std::vector<std::string> distinct;
  for (int i = 0; i < 300; ++i) distinct.push_back(std::to_string(i));
  cases.push_back({"large, no key twice", distinct});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::int32_t> want;  // key -> index of its last entry
    // For each key, `want` holds the index of its last entry, which is also the INT that MapOfKeys
    // stores there.
    for (std::size_t i = 0; i < c.keys.size(); ++i) want[c.keys[i]] = static_cast<int>(i);
    auto value = DecodeOrDie(MapOfKeys(c.keys));
    const auto* map = dynamic_cast<const PE::TMAP*>(value.get());
    ASSERT_NE(map, nullptr);
    // A freshly decoded map reports itself still encoded.
    EXPECT_TRUE(map->Data.encoded());
    EXPECT_EQ(map->Data.size(), want.size());

    std::map<std::string, std::int32_t> seen;
    for (const auto& [key, v] : map->Data) {
      const auto* n = dynamic_cast<const PE::INT*>(v.get());
      ASSERT_NE(n, nullptr) << key;
      // emplace fails on a key already seen, so this catches iteration that yields a repeated key
      // twice.
      EXPECT_TRUE(seen.emplace(key, n->Data).second) << "key seen twice: " << key;
    }
    EXPECT_EQ(seen, want);
    for (const auto& [key, index] : want) {
      ASSERT_NE(map->Find(key), nullptr) << key;
      EXPECT_EQ(map->Find(key)->ToString(), std::to_string(index));
      EXPECT_EQ(map->Data.count(key), 1u);
    }
    EXPECT_EQ(map->Find("absent"), nullptr);
    EXPECT_EQ(map->Data.count("absent"), 0u);

    // Written back: one entry per key, which decodes to the same map.
    ByteBuffer again;
    // Writing back gives one entry per key, so rereading gives the same size and text form.
    PE::WriteTagged(again, map);
    auto reread = DecodeOrDie(again);
    const auto* map2 = dynamic_cast<const PE::TMAP*>(reread.get());
    ASSERT_NE(map2, nullptr);
    EXPECT_EQ(map2->Data.size(), want.size());
    EXPECT_EQ(map2->ToString(), map->ToString());
  }
}

TEST(DecodedMap, AccessorsReadTheReceivedBytes) {
  PE::TMAP built;
  built.AppendString("s", "text");
  built.AppendTinyString("t", "tiny");
  built.Set("l", std::make_unique<PE::LONG_STRING>("long"));
  built.AppendAsSTRINGS("list", "one", false);
  built.Set("i", std::make_unique<PE::INT>(7));
  built.Set("data", std::make_unique<PE::LONG_BYTES>(ByteBuffer{1, 2, 3}));
  built.Set("m", PE::NewTMAP());
  ByteBuffer bytes;
  // A built map written out, so the decoded copy holds one value of each kind.
  PE::WriteTagged(bytes, &built);

  auto value = DecodeOrDie(bytes);
  const auto* map = dynamic_cast<const PE::TMAP*>(value.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->GetString("s"), "text");
  EXPECT_EQ(map->GetString("t"), "tiny");
  EXPECT_EQ(map->GetString("l"), "long");
  EXPECT_EQ(map->GetString("list"), "one");
  // An INT or LONG_BYTES gives "" outside debug mode. In debug mode the INT and the nested map
  // both throw.
  EXPECT_EQ(map->GetString("i"), "");
  EXPECT_EQ(map->GetString("data"), "");
  EXPECT_EQ(map->GetString("missing"), "");
  auto data = map->GetLongBytes("data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(ToHex(*data), "01 02 03");
  EXPECT_FALSE(map->GetLongBytes("s").has_value());
  EXPECT_FALSE(map->GetLongBytes("missing").has_value());

  bool saved = common::DebugMode;
  common::DebugMode = true;
  EXPECT_THROW(map->GetString("i"), PE::TypeError);
  EXPECT_THROW(map->GetString("m"), PE::TypeError);
  common::DebugMode = saved;

  // A value found stays where it was for as long as the map lives.
  const common::TYPE* first = map->Find("i");
  EXPECT_EQ(map->Find("s")->ToString(), "text");
  EXPECT_EQ(map->Find("i"), first);
  EXPECT_EQ(first->ToString(), "7");
}

// Changing a decoded map or list builds its elements first; what it held
// stays as it was.
TEST(DecodedMap, ChangingItBuildsItsEntries) {
  // Keys a, b, a make two entries, with a holding index 2.
  auto value = DecodeOrDie(MapOfKeys({"a", "b", "a"}));
  auto* map = dynamic_cast<PE::TMAP*>(value.get());
  ASSERT_NE(map, nullptr);
  // Appending builds the map: it is no longer encoded and now has three entries.
  map->AppendString("c", "new");
  EXPECT_FALSE(map->Data.encoded());
  EXPECT_EQ(map->Data.size(), 3u);
  EXPECT_EQ(map->Find("a")->ToString(), "2");
  EXPECT_EQ(map->Data.erase("b"), 1u);
  EXPECT_EQ(map->Data.size(), 2u);
  EXPECT_EQ(map->GetString("c"), "new");

  // A list of BYTE 5 and STRING "x". Add builds it and puts 3 after them.
  auto listValue = DecodeOrDie(HexBytes("31 00 00 00 02 01 05 12 00 01 78"));
  auto* list = dynamic_cast<PE::TLIST*>(listValue.get());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Data.encoded());
  list->Add(std::make_unique<PE::INT>(3));
  EXPECT_FALSE(list->Data.encoded());
  EXPECT_EQ(list->ToString(), "(TLIST){5,x,3}");
}

TEST(DecodedList, IndexAndIterationReachEveryElement) {
  // Elements of every kind, a nested list and map among them, the last a
  // number cut short (read as 0).
  ByteBuffer bytes = HexBytes(
      "31 00 00 00 09"
      " 01 05  02 FF FE  11 01 61  23 00 00 00 01 AA  26 00 01 00 00 00 02"
      " 2C 00 01 00 01 62  31 00 00 00 01 01 01  32 00 00 00 01 01 6B 01 02"
      " 03 00 01");
  // The last element, 03 00 01, is an INT code followed by only two of its four bytes, and it
  // reads as 0.
  const std::vector<std::string> want = {"5",          "-2",           "a", "[]byte", "int[2]", "b",
                                         "(TLIST){1}", "(TMAP){k=2,}", "0"};
  auto value = DecodeOrDie(bytes);
  const auto* list = dynamic_cast<const PE::TLIST*>(value.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Data.size(), want.size());

  std::vector<std::string> iterated;
  for (const auto& element : list->Data) iterated.push_back(element->ToString());
  EXPECT_EQ(iterated, want);

  // By index: forwards, backwards, again; each element built once.
  std::vector<const common::TYPE*> reached(want.size());
  // Indexes are visited out of order and some twice. A second visit must return the same object as
  // the first.
  for (std::size_t i : {0u, 1u, 8u, 3u, 2u, 7u, 4u, 6u, 5u, 8u, 0u}) {
    SCOPED_TRACE(i);
    const common::TYPE* element = list->Data[i].get();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->ToString(), want[i]);
    if (reached[i] != nullptr) EXPECT_EQ(element, reached[i]);
    reached[i] = element;
  }
  // An index past the end gives null rather than failing.
  EXPECT_EQ(list->Data[want.size()].get(), nullptr);
  EXPECT_EQ(list->ToString(), "(TLIST){5,-2,a,[]byte,int[2],b,(TLIST){1},(TMAP){k=2,},0}");
  ByteBuffer again;
  PE::WriteTagged(again, list);
  // Written back in full: the cut number takes its four bytes.
  EXPECT_EQ(ToHex(ByteBuffer(again.end() - 5, again.end())), "03 00 00 00 00");
}

// ---- what a map or list hands out, built or decoded, outlives changes to it

enum class Form { kBuilt, kDecoded };

std::string FormName(Form form) { return form == Form::kBuilt ? "built" : "decoded"; }

// `built` as it is, or written and decoded (from a span: the decoded map
// alone holds the copy of its bytes).
std::unique_ptr<PE::TMAP> InForm(std::unique_ptr<PE::TMAP> built, Form form) {
  // The built form is returned unchanged.
  if (form == Form::kBuilt) return built;
  ByteBuffer bytes;
  PE::WriteTagged(bytes, built.get());
  auto value = DecodeOrDie(bytes);
  auto* map = dynamic_cast<PE::TMAP*>(value.get());
  EXPECT_NE(map, nullptr);
  EXPECT_TRUE(map->Data.encoded());
  // release passes the object to the TMAP pointer returned, so it is deleted exactly once.
  value.release();
  return std::unique_ptr<PE::TMAP>(map);
}

struct MapChange {
  const char* name;
  std::function<void(PE::TMAP&)> apply;
};

// Every way to change a map, each under a key other than "a" and "d".
const std::vector<MapChange>& ChangesUnderOtherKeys() {
  // Static, so both tests below walk the same list of changes.
  static const std::vector<MapChange> changes = {
      {"Set", [](PE::TMAP& m) { m.Set("new", std::make_unique<PE::INT>(9)); }},
      {"Set null", [](PE::TMAP& m) { m.Set("new", nullptr); }},
      {"AppendString", [](PE::TMAP& m) { m.AppendString("new", "v"); }},
      {"AppendTinyString", [](PE::TMAP& m) { m.AppendTinyString("new", "v"); }},
      {"AppendLong", [](PE::TMAP& m) { m.AppendLong("new", 1); }},
      {"AppendByte", [](PE::TMAP& m) { m.AppendByte("new", 1); }},
      {"AppendBool", [](PE::TMAP& m) { m.AppendBool("new", true); }},
      {"AppendAsSTRINGS", [](PE::TMAP& m) { m.AppendAsSTRINGS("new", "v", false); }},
      {"AppendArrayAsSTRINGS", [](PE::TMAP& m) { m.AppendArrayAsSTRINGS("new", {"v"}, false); }},
      {"Set an existing key", [](PE::TMAP& m) { m.AppendLong("b", 3); }},
      {"erase", [](PE::TMAP& m) { EXPECT_EQ(m.Data.erase("b"), 1u); }},
      {"erase a missing key", [](PE::TMAP& m) { EXPECT_EQ(m.Data.erase("missing"), 0u); }},
  };
  return changes;
}

TEST(ValueMap, AFoundValueLivesThroughChangesUnderOtherKeys) {
  for (Form form : {Form::kBuilt, Form::kDecoded}) {
    for (const MapChange& change : ChangesUnderOtherKeys()) {
      SCOPED_TRACE(FormName(form) + ", " + change.name);
      auto built = PE::NewTMAP();
      built->AppendString("a", "a value longer than a short string");
      built->AppendLong("b", 2);
      auto inner = PE::NewTMAP();
      inner->AppendString("x", "inner value");
      built->Set("m", std::move(inner));
      auto map = InForm(std::move(built), form);

      // Pointers to "a", to the nested map and to "x" inside it are taken before the change and
      // read after it.
      const common::TYPE* a = map->Find("a");
      const auto* m = dynamic_cast<const PE::TMAP*>(map->Find("m"));
      ASSERT_NE(a, nullptr);
      ASSERT_NE(m, nullptr);
      const common::TYPE* x = m->Find("x");
      ASSERT_NE(x, nullptr);
      change.apply(*map);

      EXPECT_EQ(a->ToString(), "a value longer than a short string");
      EXPECT_EQ(x->ToString(), "inner value");
      // Still the key's own value, not a copy beside it.
      EXPECT_EQ(map->Find("a"), a);
      EXPECT_EQ(map->Find("m"), m);
    }
  }
}

// The other side of the rule: a key found before and then set again or
// erased gives its new state, not the value found.
TEST(ValueMap, AKeySetOrErasedAfterAFindTakesItsNewState) {
  for (Form form : {Form::kBuilt, Form::kDecoded}) {
    SCOPED_TRACE(FormName(form));
    auto built = PE::NewTMAP();
    built->AppendString("a", "old");
    built->AppendString("b", "kept");
    auto map = InForm(std::move(built), form);
    ASSERT_NE(map->Find("a"), nullptr);
    EXPECT_EQ(map->Find("new"), nullptr);

    // Replacing "a" and adding "new" after the finds, then erasing "a", leaves two entries: "b"
    // and "new".
    map->AppendString("a", "replaced");
    map->AppendString("new", "set");
    EXPECT_EQ(map->GetString("a"), "replaced");
    EXPECT_EQ(map->Find("a")->ToString(), "replaced");
    EXPECT_EQ(map->Find("new")->ToString(), "set");
    EXPECT_EQ(map->Data.erase("a"), 1u);
    EXPECT_EQ(map->Find("a"), nullptr);
    EXPECT_EQ(map->Data.size(), 2u);
    EXPECT_EQ(map->GetString("b"), "kept");
  }
}

TEST(TMAPAccess, LongBytesLiveThroughChangesUnderOtherKeys) {
  for (Form form : {Form::kBuilt, Form::kDecoded}) {
    for (const MapChange& change : ChangesUnderOtherKeys()) {
      SCOPED_TRACE(FormName(form) + ", " + change.name);
      // No nested list or map: nothing else shares a decoded map's bytes.
      auto built = PE::NewTMAP();
      built->Set("d", std::make_unique<PE::LONG_BYTES>(ByteBuffer{0x0A, 0x0B, 0x0C}));
      built->AppendLong("b", 2);
      auto map = InForm(std::move(built), form);

      // The span from GetLongBytes is taken before the change and must still read the same three
      // bytes after it.
      auto data = map->GetLongBytes("d");
      ASSERT_TRUE(data.has_value());
      change.apply(*map);
      EXPECT_EQ(ToHex(*data), "0A 0B 0C");
      EXPECT_EQ(ToHex(*map->GetLongBytes("d")), "0A 0B 0C");
    }
  }
}

TEST(ValueList, AnElementReachedLivesThroughPushBack) {
  for (Form form : {Form::kBuilt, Form::kDecoded}) {
    SCOPED_TRACE(FormName(form));
    auto built = std::make_unique<PE::TLIST>();
    built->Add(std::make_unique<PE::INT>(1));
    built->Add(std::make_unique<PE::STRING>("an element longer than a short string"));
    built->Add(std::make_unique<PE::INT>(3));
    std::unique_ptr<common::TYPE> value = std::move(built);
    if (form == Form::kDecoded) {
      ByteBuffer bytes;
      PE::WriteTagged(bytes, value.get());
      value = DecodeOrDie(bytes);
    }
    auto* list = dynamic_cast<PE::TLIST*>(value.get());
    ASSERT_NE(list, nullptr);
    // Only the decoded form starts out encoded.
    EXPECT_EQ(list->Data.encoded(), form == Form::kDecoded);

    const common::TYPE* first = list->Data[0].get();
    const common::TYPE* second = list->Data[1].get();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Enough to move the built list's element pointers more than once.
    for (int i = 0; i < 40; ++i) list->Add(std::make_unique<PE::INT>(i));

    EXPECT_EQ(first->ToString(), "1");
    EXPECT_EQ(second->ToString(), "an element longer than a short string");
    // After 40 appends, elements reached before are still the very objects at indexes 0 and 1.
    EXPECT_EQ(list->Data[0].get(), first);
    EXPECT_EQ(list->Data[1].get(), second);
    EXPECT_EQ(list->Data[2]->ToString(), "3");
    EXPECT_EQ(list->Data.size(), 43u);
  }
}

// ---- a decoded list or map moved out of

// A list {"one", 2} and a map whose key "a" comes twice: {a: "old", b: 2,
// a: "new"}.
constexpr const char* kTwoElements = "31 00 00 00 02 12 00 03 6F 6E 65 03 00 00 00 02";
// In kKeyTwice the second "a" is the one that counts, so the map has two keys.
constexpr const char* kKeyTwice =
    "32 00 00 00 03 01 61 12 00 03 6F 6C 64 01 62 03 00 00 00 02 01 61 12 00 03 6E 65 77";

// These are reference casts, which throw std::bad_cast if the value is of the other kind.
PE::ValueList& ListOf(common::TYPE& value) { return dynamic_cast<PE::TLIST&>(value).Data; }
PE::ValueMap& MapOf(common::TYPE& value) { return dynamic_cast<PE::TMAP&>(value).Data; }

// A list or map moved out of is left empty and built, as a moved-from
// std::vector is: it keeps no view of the bytes its new owner took, which
// go with that owner.
TEST(DecodedListOrMap, WhatAMoveLeavesBehindIsEmptyAndBuilt) {
  struct Case {
    const char* name;
    const char* body;
    // Moves the list or map out of `from` into a new owner, checks what the
    // new owner holds, and lets it go.
    std::function<void(common::TYPE& from)> moveOut;
  } cases[] = {
      {"ValueList move-constructed", kTwoElements,
       [](common::TYPE& from) {
         // An element reached before the move is the same object in the new owner.
         const common::TYPE* reached = ListOf(from)[1].get();
         PE::ValueList to(std::move(ListOf(from)));
         EXPECT_EQ(to[1].get(), reached);
         EXPECT_EQ(to[0]->ToString(), "one");
       }},
      {"ValueList move-assigned", kTwoElements,
       [](common::TYPE& from) {
         PE::ValueList to;
         // The INT 9 that `to` held is replaced, not merged, leaving the two moved elements.
         to.push_back(std::make_unique<PE::INT>(9));
         to = std::move(ListOf(from));
         EXPECT_EQ(to.size(), 2u);
         EXPECT_EQ(to[0]->ToString(), "one");
       }},
      {"TLIST move-constructed", kTwoElements,
       [](common::TYPE& from) {
         PE::TLIST to(std::move(dynamic_cast<PE::TLIST&>(from)));
         EXPECT_EQ(to.ToString(), "(TLIST){one,2}");
       }},
      {"TLIST move-assigned", kTwoElements,
       [](common::TYPE& from) {
         PE::TLIST to;
         to = std::move(dynamic_cast<PE::TLIST&>(from));
         EXPECT_EQ(to.ToString(), "(TLIST){one,2}");
       }},
      {"ValueMap move-constructed", kKeyTwice,
       [](common::TYPE& from) {
         // The found value moves over with the map and keeps its address, and the map holds two
         // keys.
         const common::TYPE* found = MapOf(from).Find("a");
         PE::ValueMap to(std::move(MapOf(from)));
         EXPECT_EQ(to.Find("a"), found);
         EXPECT_EQ(to.size(), 2u);
         EXPECT_EQ(to.Find("b")->ToString(), "2");
       }},
      {"ValueMap move-assigned", kKeyTwice,
       [](common::TYPE& from) {
         PE::ValueMap to;
         to.insert_or_assign("z", std::make_unique<PE::INT>(9));
         to = std::move(MapOf(from));
         EXPECT_EQ(to.size(), 2u);
         // The key "z" that `to` held before the assignment is gone.
         EXPECT_EQ(to.Find("z"), nullptr);
         EXPECT_EQ(to.Find("a")->ToString(), "new");
       }},
      {"TMAP move-constructed", kKeyTwice,
       [](common::TYPE& from) {
         PE::TMAP to(std::move(dynamic_cast<PE::TMAP&>(from)));
         EXPECT_EQ(to.GetString("a"), "new");
       }},
      {"TMAP move-assigned", kKeyTwice,
       [](common::TYPE& from) {
         PE::TMAP to;
         to = std::move(dynamic_cast<PE::TMAP&>(from));
         EXPECT_EQ(to.GetString("a"), "new");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<common::TYPE> value;
    {
      // A received packet: the values view its body in place.
      PE::InputPacketData packet = PE::MakeInputPacketData();
      packet.ShareBody();
      packet.Write(HexBytes(c.body));
      auto decoded = packet.GetDataAsTYPE();
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      value = std::move(*decoded);
      ASSERT_NE(value, nullptr);
      // What a reader leaves behind: elements reached, keys found and marked.
      if (auto* list = dynamic_cast<PE::TLIST*>(value.get())) {
        ASSERT_EQ(list->Data[1]->ToString(), "2");
      } else {
        ASSERT_EQ(MapOf(*value).size(), 2u);
        ASSERT_EQ(MapOf(*value).Find("a")->ToString(), "new");
      }
      // moveOut moves the contents into an owner that is destroyed inside this scope, before the
      // packet is.
      c.moveOut(*value);
    }  // the packet, and with it the bytes, go

    if (auto* list = dynamic_cast<PE::TLIST*>(value.get())) {
      EXPECT_FALSE(list->Data.encoded());
      EXPECT_EQ(list->Data.size(), 0u);
      EXPECT_TRUE(list->Data.empty());
      // Indexing a moved-from list gives null, as past the end of any list.
      EXPECT_EQ(list->Data[0].get(), nullptr);
      EXPECT_EQ(list->Data[1].get(), nullptr);
      EXPECT_TRUE(list->Data.begin() == list->Data.end());
      list->Add(std::make_unique<PE::INT>(7));
      EXPECT_EQ(list->ToString(), "(TLIST){7}");
    } else {
      auto& map = dynamic_cast<PE::TMAP&>(*value);
      EXPECT_FALSE(map.Data.encoded());
      EXPECT_EQ(map.Data.size(), 0u);
      EXPECT_TRUE(map.Data.empty());
      EXPECT_EQ(map.Find("a"), nullptr);
      EXPECT_EQ(map.Find("b"), nullptr);
      EXPECT_EQ(map.Data.count("b"), 0u);
      EXPECT_EQ(map.GetString("a"), "");
      EXPECT_TRUE(map.Data.begin() == map.Data.end());
      // A moved-from map takes new entries like a fresh one.
      map.AppendString("a", "again");
      EXPECT_EQ(map.ToString(), "(TMAP){a=again,}");
    }
  }
}

// A list or map moved into from a list or map that it holds itself (an
// element's own list moved into its parent): what goes last is the old
// contents, after the source was read.
TEST(DecodedListOrMap, AMoveFromAnOwnElementReadsItBeforeTheOldContentsGo) {
  for (Form form : {Form::kBuilt, Form::kDecoded}) {
    SCOPED_TRACE(FormName(form));
    {
      auto inner = std::make_unique<PE::TLIST>();
      inner->Add(std::make_unique<PE::STRING>("an element longer than a short string"));
      inner->Add(std::make_unique<PE::INT>(2));
      auto outer = std::make_unique<PE::TLIST>();
      outer->Add(std::move(inner));
      outer->Add(std::make_unique<PE::INT>(3));
      std::unique_ptr<common::TYPE> value = std::move(outer);
      if (form == Form::kDecoded) {
        ByteBuffer bytes;
        PE::WriteTagged(bytes, value.get());
        value = DecodeOrDie(bytes);
      }
      PE::ValueList& parent = ListOf(*value);
      // The element is owned by `parent`, so the assignment below both reads from it and destroys
      // it. const_cast is needed because the list hands out const elements.
      auto& own = const_cast<common::TYPE&>(*parent[0].get());
      parent = std::move(ListOf(own));
      // The parent takes the inner list's two elements, and the old outer contents are gone.
      EXPECT_EQ(parent.size(), 2u);
      EXPECT_EQ(value->ToString(), "(TLIST){an element longer than a short string,2}");
    }
    {
      auto inner = std::make_unique<PE::TMAP>();
      inner->AppendString("x", "an element longer than a short string");
      auto outer = std::make_unique<PE::TMAP>();
      outer->Set("inner", std::move(inner));
      outer->AppendLong("y", 3);
      auto value = InForm(std::move(outer), form);
      PE::ValueMap& parent = value->Data;
      auto& own = const_cast<common::TYPE&>(*parent.Find("inner"));
      // The parent becomes the inner map: "x" is readable and "y" no longer exists.
      parent = std::move(MapOf(own));
      EXPECT_EQ(parent.size(), 1u);
      EXPECT_EQ(value->GetString("x"), "an element longer than a short string");
      EXPECT_EQ(value->Find("y"), nullptr);
    }
  }
}

}  // namespace
