// JSON text parsed within bounds: a nesting depth and a number of values, so
// that text from outside (a request line, a settings file) costs memory in
// proportion to what it means and cannot exhaust the stack, however it is
// shaped.
//
// Pure functions over text; any number of threads may call them at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kiv {

struct JsonLimits {
  // The deepest nesting of arrays and objects taken: 1 allows `[1]` and
  // `{"a":1}`, not `[[1]]`. A scalar alone has depth 0.
  std::size_t max_depth = 64;
  // The most values taken: every scalar, array, object and object key counts
  // one, so that the parsed tree's size is bounded by this and the text's
  // length.
  std::size_t max_values = 100'000;
};

// Why a text was refused.
struct JsonError {
  enum class Kind {
    Syntax,         // not JSON (or a number out of range, such as 1e400)
    TooDeep,        // nested deeper than max_depth
    TooManyValues,  // more values than max_values
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // where parsing stopped: the byte that was refused
  std::size_t line = 1;    // where that is: 1-based line and column (in bytes)
  std::size_t column = 1;
  // One line for a person: what went wrong and where ("nested deeper than
  // 64 levels at line 1, column 65").
  std::string message;
};

// The value of `text`, one JSON value (RFC 8259) with only white space
// around it, parsed without recursion and stopped as soon as a limit is
// passed: memory stays in proportion to the values taken, never to what
// the rest of the text would have built. Duplicate keys: the last one
// stands. Strings are not checked for UTF-8 beyond what the JSON grammar
// asks (check the text first where that matters).
template <class BasicJson>
Result<BasicJson, JsonError> parse_bounded_json(std::string_view text, const JsonLimits& limits);

extern template Result<nlohmann::json, JsonError> parse_bounded_json<nlohmann::json>(
    std::string_view, const JsonLimits&);
extern template Result<nlohmann::ordered_json, JsonError>
parse_bounded_json<nlohmann::ordered_json>(std::string_view, const JsonLimits&);

}  // namespace kiv
