// Result<T, E>: the value of an operation that can fail, or its error.
//
// It is tl::expected, whose interface is the standard std::expected's
// (has_value, value, error, and_then, transform, or_else), so that moving to
// the standard type later is a rename.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kiv {

// Holds either a T (success) or an E (failure). Errors are values: callers
// test the result before they look at either side.
template <class T, class E = std::string>
using Result = tl::expected<T, E>;

// The error side of a Result, spelled at the failure site: `return Err{text};`.
// A string literal becomes a std::string.
template <class E>
struct Err : tl::unexpected<E> {
  using tl::unexpected<E>::unexpected;
};
template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;

// The error of the failed `result`, to return from a function whose own
// Result holds another value type: `if (!r) return error_of(std::move(r));`.
template <class R>
auto error_of(R&& result) {
  return tl::unexpected(std::forward<R>(result).error());
}

}  // namespace kiv
