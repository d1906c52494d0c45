// JSON read for the places of its values, and edits that splice new text in.
#include "owl/setup/json_text.h"

#include <cstdint>

#include "common/text/text.h"

namespace kiv::json_text {
namespace {

// Checks JSON text byte by byte and records where values sit as byte offsets, so that an edit can
// change one place and leave every other byte alone. parse_document must accept the text first:
// the lookups and edits walk it with far lighter scanning that relies on its being well formed.
// From the root span, members and items list a container's direct entries, and their spans lead
// deeper or go to the edit functions. Each edit returns a new string and leaves its input as it
// was, so spans taken before an edit don't describe the result, which has to be parsed again.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A checking scanner: each scan_* starts at the value's first byte and
// leaves `at` just past it, or says what is wrong where.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  std::size_t at = 0;
  std::string problem;

  // Reports the place where `at` stands now, so callers must leave `at` on the offending byte
  // before calling. It returns false so that a scan can fail with a single return statement.
  bool fail(std::string reason) {
    problem = position_of(text_, at) + ": " + std::move(reason);
    return false;
  }

  bool scan_string() {
    ++at;  // the opening quote
    while (at < text_.size()) {
      const char c = text_[at];
      if (c == '"') {
        ++at;
        return true;
      }
      // The cast matters where char is signed: without it, UTF-8 bytes of 0x80 and up would be
      // negative and count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
      if (c == '\\') {
        ++at;
        // A backslash as the last byte leaves the loop and is reported as an unterminated string.
        if (at >= text_.size()) break;
        const char e = text_[at];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (at + k >= text_.size() || !is_hex(text_[at + k])) {
              return fail("a bad \\u escape in a string");
            }
          }
          // `at` is on the 'u', so five bytes cover it and its four hex digits. Surrogate pairing
          // isn't checked here; string_value deals with that when it decodes.
          at += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("a bad escape in a string");
        }
      }
      ++at;
    }
    return fail("a string that does not end");
  }

  bool scan_number() {
    if (text_[at] == '-') ++at;
    // A leading zero ends the integer part. For "01" the scan stops after the 0 and succeeds, and
    // parse_document then rejects the 1, as it is neither a comma, a closing bracket nor the end
    // of the text.
    if (at < text_.size() && text_[at] == '0') {
      ++at;
    } else if (at < text_.size() && is_digit(text_[at])) {
      while (at < text_.size() && is_digit(text_[at])) ++at;
    } else {
      return fail("a bad number");
    }
    if (at < text_.size() && text_[at] == '.') {
      ++at;
      if (at >= text_.size() || !is_digit(text_[at])) return fail("a bad number");
      while (at < text_.size() && is_digit(text_[at])) ++at;
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (at >= text_.size() || !is_digit(text_[at])) return fail("a bad number");
      while (at < text_.size() && is_digit(text_[at])) ++at;
    }
    return true;
  }

  bool scan_literal() {
    for (const std::string_view word : {"true", "false", "null"}) {
      // substr clips at the end of the text, so a cut-off word such as "tru" compares unequal and
      // is not read past the end. Letters after a full word, as in "truex", are left for the
      // caller to reject.
      if (text_.substr(at, word.size()) == word) {
        at += word.size();
        return true;
      }
    }
    return fail("an unexpected character");
  }

 private:
  std::string_view text_;
};

// The first byte alone settles the kind, which is enough in checked text. Any other byte falls to
// Number, so parse_document's early call on an unchecked byte gives a provisional kind that is
// returned only if the whole text passes.
Kind kind_of(char first) {
  switch (first) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
    case 'n':
      return Kind::Literal;
    default:
      return Kind::Number;
  }
}

// Past the string whose opening quote is at `at` (the text was checked).
std::size_t past_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return at;
}

// The span of the checked value that starts at `at`.
Span span_at(std::string_view text, std::size_t at) {
  Span span{kind_of(text[at]), at, at};
  switch (span.kind) {
    case Kind::String:
      span.end = past_string(text, at);
      return span;
    case Kind::Object:
    case Kind::Array: {
      std::size_t depth = 0;
      for (std::size_t i = at; i < text.size();) {
        const char c = text[i];
        // Strings are jumped over whole, so brackets inside them don't affect the depth.
        if (c == '"') {
          i = past_string(text, i);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        // One counter serves both bracket types because the check has already matched each closer
        // with its opener. For [{"a":1}] the depth goes 1, 2, 1, 0 and the span ends after the
        // last bracket.
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            span.end = i + 1;
            return span;
          }
        }
        ++i;
      }
      span.end = text.size();
      return span;
    }
    // Numbers and literals have no closing mark, so they run up to white space, a comma, a closing
    // bracket or the end of the text.
    default: {
      std::size_t i = at;
      while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' &&
             text[i] != ']') {
        ++i;
      }
      span.end = i;
      return span;
    }
  }
}

// Reads up to four hex digits, highest first; the caller must know they are hex. Setting bit 0x20
// lowers the letter case, so 'B' becomes 'b' and gives 11.
std::uint32_t hex4(std::string_view text) {
  std::uint32_t value = 0;
  for (const char c : text.substr(0, 4)) {
    value <<= 4;
    if (is_digit(c)) {
      value |= static_cast<std::uint32_t>(c - '0');
    } else {
      value |= static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
    }
  }
  return value;
}

// The places of the entries of a container: where each entry starts (a
// member's key, an item's value) and ends (its value's end).
struct Entry {
  std::size_t begin;
  std::size_t end;
};

// Gives objects and arrays one shape, so that appending and removing need no separate code for
// each. Entries are in document order and leave out the commas and white space between them.
std::vector<Entry> entries_of(std::string_view text, const Span& container) {
  std::vector<Entry> entries;
  if (container.kind == Kind::Object) {
    for (const Member& member : members(text, container)) {
      entries.push_back({member.key_begin, member.value.end});
    }
  } else {
    for (const Span& item : items(text, container)) entries.push_back({item.begin, item.end});
  }
  return entries;
}

// A single CRLF anywhere makes the inserted lines use CRLF; otherwise they use LF.
std::string line_end_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The white space that opens the line holding byte `at`.
std::string indentation_at(std::string_view text, std::size_t at) {
  std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
  start = (start == std::string_view::npos || start >= at) ? 0 : start + 1;
  // On the first line the byte order mark comes before any white space and would otherwise end the
  // scan at once with an empty indentation.
  if (start == 0 && text.starts_with(kByteOrderMark)) start = kByteOrderMark.size();
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

// One level of the document's indentation: the white space opening its
// first indented line (two spaces when no line is indented).
std::string indent_unit_of(std::string_view text) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    std::size_t n = 0;
    while (i + 1 + n < text.size() && (text[i + 1 + n] == ' ' || text[i + 1 + n] == '\t')) ++n;
    // Lines holding only white space are passed over, as they say nothing about the layout. The
    // search begins after the first newline, so the first line of the text is not considered.
    if (n > 0 && i + 1 + n < text.size() && text[i + 1 + n] != '\r' && text[i + 1 + n] != '\n') {
      return std::string(text.substr(i + 1, n));
    }
  }
  return "  ";
}

// `value` as text for a place whose line opens with `indent`: on several
// lines in the document's layout, or on one line.
std::string written(std::string_view text, const nlohmann::ordered_json& value,
                    const std::string& indent, bool on_lines) {
  using Json = nlohmann::ordered_json;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
  // throw.
  if (!on_lines) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string unit = indent_unit_of(text);
  const std::string plain = value.dump(static_cast<int>(unit.size()), unit.empty() ? ' ' : unit[0],
                                       false, Json::error_handler_t::replace);
  const std::string line_end = line_end_of(text);
  std::string out;
  // Newlines inside string values are escaped by dump, so each raw '\n' here is a layout break.
  // Every line after the first gets the base indentation on top of dump's own; the first needs
  // none, since it continues the line it is placed in.
  for (const char c : plain) {
    if (c == '\n') {
      out += line_end;
      out += indent;
    } else {
      out += c;
    }
  }
  return out;
}

// Dumping the key as a JSON string adds the quotes and escapes what needs it, so a key a"b is
// written as "a\"b".
std::string key_text(std::string_view key) {
  return nlohmann::ordered_json(std::string(key))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool on_one_line(std::string_view text, const Span& span) {
  return text.substr(span.begin, span.end - span.begin).find('\n') == std::string_view::npos;
}

// The separator style of a one-line container: ", " and ": " when it uses
// spaces, else none.
bool spaced(std::string_view text, const Span& span) {
  const std::string_view inside = text.substr(span.begin, span.end - span.begin);
  return inside.find(", ") != std::string_view::npos || inside.find(": ") != std::string_view::npos;
}

// `piece` (a member's "key": value or an item's value, built by `make` for
// an indentation) appended to `container`.
template <typename Make>
std::string append_entry(std::string_view text, const Span& container, Make make) {
  const auto entries = entries_of(text, container);
  // Looks at the whole text, not the container: an empty container on one line says nothing about
  // style, so the document decides whether it opens up.
  const bool lines = text.find('\n') != std::string_view::npos;
  std::string out(text);
  if (entries.empty()) {
    const std::size_t open = container.begin;
    const std::size_t close = container.end - 1;
    std::string inside;
    if (lines) {
      const std::string base = indentation_at(text, open);
      const std::string indent = base + indent_unit_of(text);
      const std::string line_end = line_end_of(text);
      // The entry sits one level deeper than the line with the opening bracket, and the closing
      // bracket returns to that line's indentation. With two-space units, {} becomes a brace, a
      // line with two spaces and the entry, and a brace on its own line.
      inside = line_end + indent + make(indent, true) + line_end + base;
    } else {
      inside = make(std::string(), false);
    }
    // Replaces everything between the brackets, so white space in a container such as { } goes
    // away.
    out.replace(open + 1, close - open - 1, inside);
    return out;
  }
  const Entry& last = entries.back();
  std::string insertion;
  // A container with entries keeps its own style: one written on a single line stays so, even in a
  // document of many lines.
  if (!on_one_line(text, container)) {
    const std::string indent = indentation_at(text, last.begin);
    insertion = "," + line_end_of(text) + indent + make(indent, true);
  } else {
    insertion = (spaced(text, container) ? ", " : ",") + make(std::string(), false);
  }
  // Inserting right after the last value leaves the white space before the closing bracket where
  // it was, so that bracket keeps its line and indentation.
  out.insert(last.end, insertion);
  return out;
}

std::string remove_entry(std::string_view text, const Span& container, std::size_t index) {
  const auto entries = entries_of(text, container);
  std::string out(text);
  // An index past the end is no error: the text comes back unchanged.
  if (index >= entries.size()) return out;
  if (entries.size() == 1) {
    // Clears all between the brackets, line breaks included, leaving {} or [].
    out.erase(container.begin + 1, container.end - 1 - (container.begin + 1));
  } else if (index > 0) {
    // Removes from the end of the previous entry, which takes the comma before this one along.
    // Removing index 2 from [1, 2, 3] erases ", 3" and leaves [1, 2].
    out.erase(entries[index - 1].end, entries[index].end - entries[index - 1].end);
  } else {
    // The first entry has no comma before it, so the one after it goes instead. Removing index 0
    // from [1, 2, 3] erases "1, " and leaves [2, 3], with the white space after the opening
    // bracket kept.
    out.erase(entries[0].begin, entries[1].begin - entries[0].begin);
  }
  return out;
}

}  // namespace

// Runs as a loop over an explicit stack, so nesting doesn't use up the call stack. `want` holds
// what may come next and `open` tells whether that is inside an object or an array. Offsets count
// from the start of the text, including a byte order mark if there is one. Duplicate keys are
// accepted.
Result<Span> parse_document(std::string_view text) {
  Checker check(text);
  if (text.starts_with(kByteOrderMark)) check.at = kByteOrderMark.size();
  // The open containers, innermost last: '{' or '['.
  std::vector<char> open;
  // The OrClose states apply only straight after an opening bracket. After a comma, plain Value or
  // Key is wanted, which is what rejects trailing commas such as [1,].
  enum class Want { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };
  Want want = Want::Value;
  check.at = skip_space(text, check.at);
  if (check.at >= text.size()) {
    check.fail("no value");
    return Err{check.problem};
  }
  Span root{kind_of(text[check.at]), check.at, check.at};
  for (;;) {
    check.at = skip_space(text, check.at);
    if (check.at >= text.size()) {
      check.fail("the text ends inside a value");
      return Err{check.problem};
    }
    const char c = text[check.at];
    bool value_done = false;
    switch (want) {
      case Want::ValueOrClose:
        if (c == ']') {
          open.pop_back();
          ++check.at;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Want::Value:
        if (c == '{' || c == '[') {
          // Tested before the push, so exactly kMaxDepth open containers are allowed and one more
          // fails.
          if (open.size() >= kMaxDepth) {
            check.fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
            return Err{check.problem};
          }
          open.push_back(c);
          ++check.at;
          want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
          break;
        }
        if (c == '"'                    ? !check.scan_string()
            : (c == '-' || is_digit(c)) ? !check.scan_number()
                                        : !check.scan_literal()) {
          return Err{check.problem};
        }
        value_done = true;
        break;
      case Want::KeyOrClose:
        if (c == '}') {
          open.pop_back();
          ++check.at;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case Want::Key:
        if (c != '"') {
          check.fail("expected a key in quotes");
          return Err{check.problem};
        }
        if (!check.scan_string()) return Err{check.problem};
        check.at = skip_space(text, check.at);
        if (check.at >= text.size() || text[check.at] != ':') {
          check.fail("expected ':' after a key");
          return Err{check.problem};
        }
        ++check.at;
        want = Want::Value;
        break;
      case Want::CommaOrClose:
        if (c == ',') {
          ++check.at;
          want = open.back() == '{' ? Want::Key : Want::Value;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          ++check.at;
          value_done = true;
        } else {
          check.fail(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
          return Err{check.problem};
        }
        break;
    }
    // A closed container counts as a finished value of its parent, just as a scalar does. With
    // nothing left open the root is complete, and this break, being outside the switch, ends the
    // loop.
    if (value_done) {
      if (open.empty()) break;
      want = Want::CommaOrClose;
    }
  }
  root.end = check.at;
  check.at = skip_space(text, check.at);
  if (check.at != text.size()) {
    check.fail("more text after the value");
    return Err{check.problem};
  }
  return root;
}

// Lists direct members only, since span_at steps over nested values whole. Keys are decoded, so an
// escaped key compares equal to its plain form, and duplicates are all kept in document order. The
// span must be an object from checked text.
std::vector<Member> members(std::string_view text, const Span& object) {
  std::vector<Member> found;
  std::size_t at = object.begin + 1;
  for (;;) {
    at = skip_space(text, at);
    if (at >= object.end || text[at] == '}') break;
    if (text[at] == ',') {
      ++at;
      continue;
    }
    Member member;
    member.key_begin = at;
    const Span key = span_at(text, at);
    member.key = string_value(text, key);
    // The check made sure that a colon follows the key, so one byte is skipped without looking at
    // it.
    at = skip_space(text, key.end) + 1;  // past ':'
    at = skip_space(text, at);
    member.value = span_at(text, at);
    at = member.value.end;
    found.push_back(std::move(member));
  }
  return found;
}

std::vector<Span> items(std::string_view text, const Span& array) {
  std::vector<Span> found;
  std::size_t at = array.begin + 1;
  for (;;) {
    at = skip_space(text, at);
    if (at >= array.end || text[at] == ']') break;
    if (text[at] == ',') {
      ++at;
      continue;
    }
    found.push_back(span_at(text, at));
    at = found.back().end;
  }
  return found;
}

// Decodes the escapes of a checked string; the span includes both quotes, which are cut off first.
// Bytes outside escapes are copied as they are.
std::string string_value(std::string_view text, const Span& string) {
  std::string value;
  const std::string_view inner = text.substr(string.begin + 1, string.end - string.begin - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 >= inner.size()) {
      value += inner[i];
      continue;
    }
    const char e = inner[++i];
    switch (e) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        std::uint32_t code = hex4(inner.substr(i + 1));
        i += 4;
        if (code >= 0xD800 && code < 0xDC00 && inner.substr(i + 1, 2) == "\\u") {
          const std::uint32_t low = hex4(inner.substr(i + 3));
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate names no character.
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;
        append_utf8(value, code);
        break;
      }
      // Quote, backslash and slash stand for themselves.
      default:
        value += e;
        break;
    }
  }
  return value;
}

// With duplicate keys the first one wins. The pointer refers into the given vector, so it lasts
// only as long as that vector is alive and unchanged; null means no such key.
const Member* find_member(const std::vector<Member>& members, std::string_view key) {
  for (const Member& member : members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// A document with any line break gets the new value in its many-line layout, even if the old value
// was on one line; otherwise the value is written compactly.
std::string replace_value(std::string_view text, const Span& at,
                          const nlohmann::ordered_json& value) {
  const bool lines = text.find('\n') != std::string_view::npos;
  std::string out(text);
  out.replace(at.begin, at.end - at.begin,
              written(text, value, indentation_at(text, at.begin), lines));
  return out;
}

// Adds at the end without looking for the key, so a caller that wants keys unique must use
// find_member first and replace_value on a hit. The colon gets a space in many-line output or
// where the object already uses spaces.
std::string append_member(std::string_view text, const Span& object, std::string_view key,
                          const nlohmann::ordered_json& value) {
  return append_entry(text, object, [&](const std::string& indent, bool lines) {
    return key_text(key) + (lines || spaced(text, object) ? ": " : ":") +
           written(text, value, indent, lines);
  });
}

std::string append_item(std::string_view text, const Span& array,
                        const nlohmann::ordered_json& value) {
  return append_entry(text, array, [&](const std::string& indent, bool lines) {
    return written(text, value, indent, lines);
  });
}

std::string remove_member(std::string_view text, const Span& object, std::size_t index) {
  return remove_entry(text, object, index);
}

std::string remove_item(std::string_view text, const Span& array, std::size_t index) {
  return remove_entry(text, array, index);
}

// Turns a span into a library value. With exceptions turned off, a span that isn't valid JSON
// gives a discarded value, which callers can test with is_discarded().
nlohmann::ordered_json value_at(std::string_view text, const Span& span) {
  return nlohmann::ordered_json::parse(text.substr(span.begin, span.end - span.begin), nullptr,
                                       false);
}

}  // namespace kiv::json_text
