// A JSON document edited as text: values are found by their place in the
// bytes, and an edit rewrites only the bytes of the values it changes, so
// that every other byte (number spellings, escapes, a byte-order mark, CR LF
// line ends, the user's indentation) stays as it was.
//
// Pure functions over strings; bounded in nesting depth, so that a hostile
// file cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kiv::json_text {

// The deepest nesting of arrays and objects a document may have.
inline constexpr std::size_t kMaxDepth = 512;

enum class Kind { Object, Array, String, Number, Literal };

// One value of a document: its kind and its bytes [begin, end).
struct Span {
  Kind kind = Kind::Literal;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One member of an object: its key (decoded), where the key's opening quote
// stands, and its value.
struct Member {
  std::string key;
  std::size_t key_begin = 0;
  Span value;
};

// Checks that `text` is one JSON value (after an optional UTF-8 byte-order
// mark, with white space around it) nested no deeper than kMaxDepth, and
// returns the span of that value. Fails with "line L, column C: reason".
Result<Span> parse_document(std::string_view text);

// The members of the object at `object`, in order; the items of the array at
// `array`. `text` must have passed parse_document.
std::vector<Member> members(std::string_view text, const Span& object);
std::vector<Span> items(std::string_view text, const Span& array);

// The decoded value of the string at `string`.
std::string string_value(std::string_view text, const Span& string);

// The member named `key` of `object`, or nothing.
const Member* find_member(const std::vector<Member>& members, std::string_view key);

// Edits. Each returns the whole new text; nothing but the bytes of the edit
// changes. A new value is written in the layout of its neighbours: on lines
// of its own at their indentation, with the document's line end (CR LF when
// it uses them), or on one line when the container is on one line.

// `value` put in place of the value at `at`.
std::string replace_value(std::string_view text, const Span& at,
                          const nlohmann::ordered_json& value);
// A member `key`: `value` appended to the object at `object`.
std::string append_member(std::string_view text, const Span& object, std::string_view key,
                          const nlohmann::ordered_json& value);
// `value` appended to the array at `array`.
std::string append_item(std::string_view text, const Span& array,
                        const nlohmann::ordered_json& value);
// Member `index` of the object at `object`, or item `index` of the array at
// `array`, taken out with its comma.
std::string remove_member(std::string_view text, const Span& object, std::size_t index);
std::string remove_item(std::string_view text, const Span& array, std::size_t index);

// The value at `span` as a JSON value (for comparing). The span must hold no
// number too large for a double: only used on strings, literals and small
// values that setup itself writes.
nlohmann::ordered_json value_at(std::string_view text, const Span& span);

}  // namespace kiv::json_text
