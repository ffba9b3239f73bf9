#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/sql_parse.h"

namespace {

struct Pair {
  std::string value;
  std::int32_t index;
  bool operator==(const Pair&) const = default;
};

std::vector<Pair> Pairs(const utils::SQL& sql) {
  std::vector<Pair> out;
  for (const auto& p : sql.ToInlineParameter()) out.push_back({p.Value, p.Index});
  return out;
}

TEST(SqlToInlineParameter, PairsPiecesWithOffsets) {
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

}  // namespace
