#pragma once

// The one error type of the code base. A fallible function returns Status
// (no value) or StatusOr<T> (a value or the failure); the failure's text is
// what the caller logs or reports, so it reads as a finished sentence part
// ("read /x: Permission denied"), without a trailing newline.
//
// Rule: no out-parameters for errors, no bool plus error(), no null for a
// failure. Exceptions stay inside a package; code that calls a library which
// throws turns the exception into a Status at the boundary.
//
// It sits in the base library, below every package (platform included), so
// that every dependency points down; it keeps the name common::Status that
// the whole code base uses.

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;

  static Status Ok() { return Status(); }
  // A failure with its text. An empty text still counts as a failure.
  static Status Error(std::string message) { return Status(std::move(message), false); }
  template <typename... Args>
  static Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  bool ok() const { return ok_; }
  const std::string& message() const { return message_; }

  // Adds context in front of the failure's text ("context: text").
  Status Prefixed(std::string_view context) const {
    if (ok_) return *this;
    return Error(fmt::format("{}: {}", context, message_));
  }

  friend bool operator==(const Status& a, const Status& b) {
    return a.ok_ == b.ok_ && a.message_ == b.message_;
  }

 private:
  Status(std::string message, bool ok) : message_(std::move(message)), ok_(ok) {}

  std::string message_;
  bool ok_ = true;
};

// A value, or the Status of why there is none. Built from a T (success) or
// from a failed Status; building it from an ok Status is a programming error.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(const T& value) : v_(value) {}
  StatusOr(T&& value) : v_(std::move(value)) {}
  StatusOr(Status status) : v_(std::move(status)) {
    assert(!std::get<Status>(v_).ok());
    if (std::get<Status>(v_).ok()) v_ = Status::Error("no value");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The failure; Status::Ok() when there is a value.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(v_); }
  const std::string& message() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<Status>(v_).message();
  }

  // Only with ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace common
