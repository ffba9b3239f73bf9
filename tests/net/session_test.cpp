/*
 * Checks how two numbers from a session answer are converted from a typed protocol value.
 * KeepAliveTimeoutValue and AssignedInstanceId each take a common::TYPE and return a StatusOr, and
 * in these tables they refuse only NaN and the infinities. Each test walks a table of named cases
 * under SCOPED_TRACE, so a failure reports which row broke.
 */
#include "net/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "ProtocolExtension/typed_value.h"

namespace {

namespace PE = ProtocolExtension;

// NaN and both infinities are the only inputs either table expects to be refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The numbers of a session answer, of every kind a value may come as: only
// what is not a finite number is refused.
TEST(SessionAnswerValueTest, KeepAliveTimeoutIsTruncatedClampedOrRefused) {
  // One row: a value of some protocol kind, whether conversion should succeed, and the result
  // expected when it does.
  struct Case {
    const char* name;
    std::shared_ptr<common::TYPE> value;
    bool ok;
    std::int32_t want;
  };
  // Traced rows: 2999.9 truncates toward zero to 2999, and -1 and -0.5 clamp up to 0. 2^31 =
  // 2147483648 is one past the int32 maximum, so it clamps to 2147483647, as does 3e30. A STRING
  // holding "5000" is accepted but yields 0, not 5000.
  const Case cases[] = {
      {"zero", std::make_shared<PE::INT>(0), true, 0},
      {"two hours", std::make_shared<PE::INT>(7200000), true, 7200000},
      {"fraction", std::make_shared<PE::FLOAT>(2999.9f), true, 2999},
      {"below one", std::make_shared<PE::FLOAT>(0.5f), true, 0},
      {"negative", std::make_shared<PE::SHORT>(-1), true, 0},
      {"negative fraction", std::make_shared<PE::FLOAT>(-0.5f), true, 0},
      {"largest int32", std::make_shared<PE::LONG>(2147483520), true, 2147483520},
      {"2^31", std::make_shared<PE::LONG>(2147483648LL), true, 2147483647},
      {"far beyond", std::make_shared<PE::FLOAT>(3e30f), true, 2147483647},
      {"a text", std::make_shared<PE::STRING>("5000"), true, 0},
      {"NaN", std::make_shared<PE::FLOAT>(kNaN), false, 0},
      {"infinite", std::make_shared<PE::FLOAT>(kInf), false, 0},
      {"minus infinite", std::make_shared<PE::FLOAT>(-kInf), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::StatusOr<std::int32_t> got = net::KeepAliveTimeoutValue(*c.value);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Only the key phrase is searched for, so other text around it in the message does not fail
      // the case.
      EXPECT_NE(got.status().message().find("keepAliveTimeout is not a number"), std::string::npos);
    }
  }
}

TEST(SessionAnswerValueTest, AssignedInstanceIdIsTakenAs16Bits) {
  struct Case {
    const char* name;
    std::shared_ptr<common::TYPE> value;
    bool ok;
    std::int16_t want;
  };
  // Unlike the timeout, the id is not clamped: a whole value keeps its low 16 bits as a signed
  // short. So 40000 - 65536 = -25536, 65536 wraps to 0, 100000 mod 65536 = 34464 becomes -31072,
  // and -40000 + 65536 = 25536. Fractions truncate toward zero, and 1e30, beyond 64 bits, gives 0.
  const Case cases[] = {
      {"small", std::make_shared<PE::SHORT>(7), true, 7},
      {"minus one", std::make_shared<PE::SHORT>(-1), true, -1},
      {"largest short", std::make_shared<PE::INT>(32767), true, 32767},
      {"32768", std::make_shared<PE::INT>(32768), true, -32768},
      {"40000", std::make_shared<PE::INT>(40000), true, -25536},
      {"65536", std::make_shared<PE::INT>(65536), true, 0},
      {"100000", std::make_shared<PE::INT>(100000), true, -31072},
      {"-40000", std::make_shared<PE::INT>(-40000), true, 25536},
      {"fraction", std::make_shared<PE::FLOAT>(7.9f), true, 7},
      {"negative fraction", std::make_shared<PE::FLOAT>(-7.9f), true, -7},
      {"beyond 64 bits", std::make_shared<PE::FLOAT>(1e30f), true, 0},
      {"NaN", std::make_shared<PE::FLOAT>(kNaN), false, 0},
      {"infinite", std::make_shared<PE::FLOAT>(-kInf), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::StatusOr<std::int16_t> got = net::AssignedInstanceId(*c.value);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got.status().message().find("assignedInstanceId is not a number"),
                std::string::npos);
    }
  }
}

}  // namespace
