// The four assertion forms of the verification cases. Each ends the running
// case at once with its message when it fails.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace kiv::variants {

// The message for a missing JSON fragment: assertion failed: json.contains("...")
// with the fragment written as a source string literal.
inline std::string contains_message(const std::string& fragment) {
  std::string literal;
  for (char c : fragment) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return "assertion failed: json.contains(\"" + literal + "\")";
}

template <class L, class R>
std::string equality_report(const L& left, const R& right) {
  std::ostringstream out;
  out << "assertion `left == right` failed\n  left: " << left << "\n right: " << right;
  return out.str();
}

}  // namespace kiv::variants

// Plain assertion: `message` is the whole failure text ("assertion failed: ...").
#define RV_ASSERT(cond, message) \
  do {                           \
    if (!(cond)) {               \
      GTEST_FAIL() << (message); \
    }                            \
  } while (0)

// Equality assertion: reports both values on lines of their own.
#define RV_ASSERT_EQ(left, right)                                          \
  do {                                                                     \
    const auto& rv_left = (left);                                          \
    const auto& rv_right = (right);                                        \
    if (!(rv_left == rv_right)) {                                          \
      GTEST_FAIL() << ::kiv::variants::equality_report(rv_left, rv_right); \
    }                                                                      \
  } while (0)

// Demand for success: `var` receives the value of the Result `expr`, or the
// case fails with the error.
#define RV_UNWRAP(var, expr)                                                        \
  auto var##_result = (expr);                                                       \
  if (!var##_result.has_value()) {                                                  \
    GTEST_FAIL() << "called `unwrap` on an error result: " << var##_result.error(); \
  }                                                                                 \
  auto var = std::move(var##_result).value()
