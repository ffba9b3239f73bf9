/*
 * Pins the behaviour of Status and StatusOr: success and failure, message text, and context
 * prefixes. It also checks that a StatusOr holds either a value or a failure, including move-only
 * values. The last tests show the caller pattern of passing a failure upward with context added.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(Status, DefaultAndOkAreSuccessWithoutText) {
  EXPECT_TRUE(Status().ok());
  EXPECT_TRUE(Status::Ok().ok());
  EXPECT_EQ(Status::Ok().message(), "");
  EXPECT_EQ(Status(), Status::Ok());
}

TEST(Status, ErrorKeepsItsTextAndAnEmptyTextStillFails) {
  EXPECT_FALSE(Status::Error("read /x: Permission denied").ok());
  EXPECT_EQ(Status::Error("read /x: Permission denied").message(), "read /x: Permission denied");
  // Failure is not marked by the text: an error with an empty message still fails and differs from
  // Ok.
  EXPECT_FALSE(Status::Error("").ok());
  EXPECT_NE(Status::Error(""), Status::Ok());
  // Errorf fills fmt-style {} placeholders in argument order.
  EXPECT_EQ(Status::Errorf("{} of {}", 3, "x").message(), "3 of x");
}

TEST(Status, PrefixedAddsContextToFailuresOnly) {
  EXPECT_EQ(Status::Error("cut short").Prefixed("frame").message(), "frame: cut short");
  // Each Prefixed call puts its text and ": " in front, so the last prefix applied ends up
  // outermost.
  EXPECT_EQ(Status::Error("b").Prefixed("a").Prefixed("top").message(), "top: a: b");
  Status ok = Status::Ok().Prefixed("frame");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(StatusOr, HoldsAValueOrAFailure) {
  StatusOr<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(value.message(), "");
  EXPECT_EQ(value.value_or(1), 7);

  StatusOr<int> failed = Status::Error("no number");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "no number");
  EXPECT_EQ(failed.status(), Status::Error("no number"));
  EXPECT_EQ(failed.value_or(1), 1);
}

TEST(StatusOr, AValueThatLooksEmptyIsStillAValue) {
  // A null pointer, zero or an empty text is a successful result ("no value"
  // is an answer), never a failure.
  StatusOr<std::unique_ptr<int>> null_value = std::unique_ptr<int>();
  EXPECT_TRUE(null_value.ok());
  EXPECT_EQ(*null_value, nullptr);
  StatusOr<std::string> empty = std::string();
  EXPECT_TRUE(empty.ok());
  StatusOr<int> zero = 0;
  EXPECT_TRUE(zero.ok());
}

TEST(StatusOr, MovesOutMoveOnlyValues) {
  StatusOr<std::unique_ptr<std::vector<int>>> made =
      std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->size(), 3u);
  // Called on an rvalue, value() lets the move-only unique_ptr be moved out of the holder.
  std::unique_ptr<std::vector<int>> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->at(2), 3);
}

TEST(StatusOr, ArrowAndAssignmentReachTheValue) {
  StatusOr<std::string> text = std::string("abc");
  EXPECT_EQ(text->size(), 3u);
  text->push_back('d');
  EXPECT_EQ(*text, "abcd");
  // Assigning a Status switches the holder to failure, and assigning a value switches it back.
  text = Status::Error("gone");
  EXPECT_FALSE(text.ok());
  text = std::string("back");
  EXPECT_EQ(text.value_or(""), "back");
}

// The pattern every caller follows: pass a failure up, with context.
StatusOr<int> ParseDigit(char c) {
  if (c < '0' || c > '9') return Status::Errorf("'{}' is not a digit", c);
  return c - '0';
}

StatusOr<int> SumDigits(const std::string& text) {
  int sum = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    StatusOr<int> digit = ParseDigit(text[i]);
    // The first bad character stops the sum, and its index becomes the prefix of ParseDigit's
    // message.
    if (!digit.ok()) return digit.status().Prefixed(fmt::format("position {}", i));
    sum += *digit;
  }
  return sum;
}

TEST(StatusOr, FailuresPassUpWithContext) {
  EXPECT_EQ(SumDigits("123").value_or(-1), 6);
  // An empty text runs no loop step and so succeeds with 0.
  EXPECT_EQ(SumDigits("").value_or(-1), 0);
  EXPECT_EQ(SumDigits("12x4").message(), "position 2: 'x' is not a digit");
}

}  // namespace
}  // namespace common
