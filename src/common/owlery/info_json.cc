// The "info.json" reader: a small JSON reader of its own that converts only
// the values of the record's fields and checks every other value for
// well-formedness alone, so that no value nobody reads can make the file
// unreadable.
#include "common/owlery/info_json.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/text/text.h"

namespace kiv {
namespace {

// The record's keys in declared order; also the order of the array form.
enum class Field { OwlId, Started, Mode, Pid, SessionId, State, ParentPid, ParentId, AgentId, Cwd };
constexpr std::size_t kFieldCount = 10;
constexpr std::size_t kRequiredCount = 6;  // OwlId .. State
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "owl_id", "started",    "mode",      "pid",      "session_id",
    "state",  "parent_pid", "parent_id", "agent_id", "cwd"};

constexpr std::array<OwlState, 7> kStates = {OwlState::Listener, OwlState::Capsule, OwlState::Live,
                                             OwlState::Psyche,   OwlState::Spine,   OwlState::Touch,
                                             OwlState::Working};

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::optional<OwlState> state_named(std::string_view text) {
  for (OwlState state : kStates) {
    if (state_name(state) == text) return state;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of a one-letter escape, or nothing when it is none.
std::optional<char> short_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// A value read for a field, by its JSON type. Numbers are kept as one kind
// only when they are a plain integer of at most 4294967295; every other
// number is just a number, whatever its size.
struct Scalar {
  enum class Kind { Null, Pid, String, Other } kind = Kind::Other;
  std::string text;
  std::uint32_t number = 0;
};

// A cursor over the document (already known to be UTF-8). Each member
// consumes what it reads and returns false on the first byte the JSON
// grammar does not allow there.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<InfoJson> read_document() {
    skip_blank();
    bool read = false;
    if (eat('{')) {
      read = read_object_form();
    } else if (eat('[')) {
      read = read_array_form();
    }
    if (!read) return std::nullopt;
    for (std::size_t i = 0; i < kRequiredCount; ++i) {
      if (!seen_.test(i)) return std::nullopt;
    }
    skip_blank();
    if (pos_ != text_.size()) return std::nullopt;
    return std::move(record_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool eat(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool eat_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void skip_blank() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // After the opening brace: keys in any order, each table key once.
  bool read_object_form() {
    skip_blank();
    if (eat('}')) return true;
    for (;;) {
      skip_blank();
      std::string key;
      if (!read_string(key, Surrogates::Mark)) return false;
      skip_blank();
      if (!eat(':')) return false;
      skip_blank();
      if (const auto field = field_named(key)) {
        const auto index = static_cast<std::size_t>(*field);
        if (seen_.test(index)) return false;
        seen_.set(index);
        if (!read_field(*field)) return false;
      } else if (!skip_value()) {
        return false;
      }
      skip_blank();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // After the opening bracket: exactly ten values in the table's order.
  bool read_array_form() {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      skip_blank();
      if (i > 0 && !eat(',')) return false;
      skip_blank();
      seen_.set(i);
      if (!read_field(static_cast<Field>(i))) return false;
    }
    skip_blank();
    return eat(']');
  }

  bool read_field(Field field) {
    // The state alone may be spelled as {"<state>": null}.
    if (field == Field::State && eat('{')) return read_state_object();
    Scalar value;
    if (!read_scalar(value)) return false;
    return store(field, value);
  }

  bool read_state_object() {
    skip_blank();
    std::string name;
    if (!read_string(name)) return false;
    const auto state = state_named(name);
    if (!state) return false;
    skip_blank();
    if (!eat(':')) return false;
    skip_blank();
    if (!eat_literal("null")) return false;
    skip_blank();
    if (!eat('}')) return false;
    record_.state = *state;
    return true;
  }

  // A string, number or literal; a container is no field's value.
  bool read_scalar(Scalar& value) {
    const char c = peek();
    if (c == '"') {
      value.kind = Scalar::Kind::String;
      return read_string(value.text);
    }
    if (c == '-' || is_digit(c)) return read_number(value);
    if (eat_literal("null")) {
      value.kind = Scalar::Kind::Null;
      return true;
    }
    return eat_literal("true") || eat_literal("false");
  }

  // A number by the grammar. It is a pid only when it is digits alone (no
  // sign, fraction or exponent) of a value up to 4294967295; digits beyond
  // that are counted, never converted.
  bool read_number(Scalar& value) {
    const std::size_t start = pos_;
    if (!skip_number()) return false;
    const std::string_view token = text_.substr(start, pos_ - start);
    value.kind = Scalar::Kind::Other;
    if (token.size() > 10) return true;
    std::uint64_t number = 0;
    for (char c : token) {
      if (!is_digit(c)) return true;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > 0xFFFFFFFFu) return true;
    value.kind = Scalar::Kind::Pid;
    value.number = static_cast<std::uint32_t>(number);
    return true;
  }

  bool store(Field field, Scalar& value) {
    using Kind = Scalar::Kind;
    const bool is_text = value.kind == Kind::String;
    switch (field) {
      case Field::OwlId:
        return is_text && (record_.owl_id = std::move(value.text), true);
      case Field::Started:
        return is_text && (record_.started = std::move(value.text), true);
      case Field::Mode:
        return is_text && (record_.mode = std::move(value.text), true);
      case Field::SessionId:
        return is_text && (record_.session_id = std::move(value.text), true);
      case Field::Pid:
        if (value.kind == Kind::Pid) return record_.pid = value.number, true;
        if (is_text) return record_.pid = std::move(value.text), true;
        return false;
      case Field::State: {
        if (!is_text) return false;
        const auto state = state_named(value.text);
        return state && (record_.state = *state, true);
      }
      case Field::ParentPid:
        if (value.kind == Kind::Pid) return record_.parent_pid = value.number, true;
        return value.kind == Kind::Null;
      case Field::ParentId:
        return store_optional_text(record_.parent_id, value);
      case Field::AgentId:
        return store_optional_text(record_.agent_id, value);
      case Field::Cwd:
        return store_optional_text(record_.cwd, value);
    }
    return false;
  }

  static bool store_optional_text(std::optional<std::string>& slot, Scalar& value) {
    if (value.kind == Scalar::Kind::Null) return true;
    if (value.kind != Scalar::Kind::String) return false;
    slot = std::move(value.text);
    return true;
  }

  // Four hex digits of a \u escape.
  bool read_hex4(std::uint32_t& code) {
    if (text_.size() - pos_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // What an escaped surrogate that is not half of a pair does: refuse the
  // string (a text field holds UTF-8, and half a pair has no UTF-8 form), or
  // stand as a byte no key of the table holds (a key that is then skipped).
  enum class Surrogates { Refuse, Mark };

  // After the escape of a surrogate `code`: when it is a high one followed by
  // the escape of a low one, takes that and makes `code` the pair's
  // character. Otherwise consumes nothing and returns false.
  bool read_low_surrogate(std::uint32_t& code) {
    if (code > 0xDBFF || text_.substr(pos_, 2) != "\\u") return false;
    const std::size_t start = pos_;
    pos_ += 2;
    std::uint32_t low = 0;
    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
      pos_ = start;
      return false;
    }
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  // A string, decoded into `out`; or, when `out` is null, only checked
  // against the grammar, where any four hex digits make a \u escape.
  bool scan_string(std::string* out, Surrogates lone = Surrogates::Refuse) {
    if (!eat('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (at_end()) return false;
      const char letter = text_[pos_++];
      if (letter != 'u') {
        const auto plain = short_escape(letter);
        if (!plain) return false;
        if (out) *out += *plain;
        continue;
      }
      std::uint32_t code = 0;
      if (!read_hex4(code)) return false;
      if (!out) continue;
      if (code >= 0xD800 && code <= 0xDFFF && !read_low_surrogate(code)) {
        if (lone == Surrogates::Refuse) return false;
        *out += '\xFF';
        continue;
      }
      append_utf8(*out, code);
    }
  }

  bool read_string(std::string& out, Surrogates lone = Surrogates::Refuse) {
    return scan_string(&out, lone);
  }

  // The well-formedness checks of skipped values: they look at the grammar
  // only, so no number is too large and no escape has to make sense as text.

  bool skip_string() { return scan_string(nullptr); }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    return pos_ > start;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool skip_number() {
    eat('-');
    if (!eat('0') && !skip_digits()) return false;
    if (eat('.') && !skip_digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!skip_digits()) return false;
    }
    return true;
  }

  bool skip_scalar() {
    const char c = peek();
    if (c == '"') return skip_string();
    if (c == '-' || is_digit(c)) return skip_number();
    return eat_literal("null") || eat_literal("true") || eat_literal("false");
  }

  // "key" : (the caller then skips the value)
  bool skip_member_name() {
    skip_blank();
    if (!skip_string()) return false;
    skip_blank();
    return eat(':');
  }

  // Any one value, nested to any depth: the open containers live on a stack
  // of their own rather than the call stack.
  bool skip_value() {
    std::vector<bool> in_object;  // one entry per open container
    for (;;) {
      skip_blank();
      if (eat('{')) {
        skip_blank();
        if (!eat('}')) {
          in_object.push_back(true);
          if (!skip_member_name()) return false;
          continue;
        }
      } else if (eat('[')) {
        skip_blank();
        if (!eat(']')) {
          in_object.push_back(false);
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // A value is complete: close containers until one takes another value.
      for (;;) {
        if (in_object.empty()) return true;
        skip_blank();
        if (eat(',')) {
          if (in_object.back() && !skip_member_name()) return false;
          break;
        }
        if (!eat(in_object.back() ? '}' : ']')) return false;
        in_object.pop_back();
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  InfoJson record_;
  std::bitset<kFieldCount> seen_;
};

}  // namespace

std::string_view state_name(OwlState state) {
  switch (state) {
    case OwlState::Listener:
      return "listener";
    case OwlState::Capsule:
      return "capsule";
    case OwlState::Live:
      return "live";
    case OwlState::Psyche:
      return "psyche";
    case OwlState::Spine:
      return "spine";
    case OwlState::Touch:
      return "touch";
    case OwlState::Working:
      return "working";
  }
  return "";
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
  // The file is UTF-8 text; a byte-order mark is not blank space, so the
  // reader refuses it like any other stray byte.
  if (!is_valid_utf8(text)) return std::nullopt;
  return Reader(text).read_document();
}

std::optional<InfoJson> read_info_json(const Perch& perch) {
  const auto bytes = platform::read_file(perch.info_json(), kMaxInfoJsonBytes);
  if (!bytes) return std::nullopt;
  return parse_info_json(*bytes);
}

std::optional<std::uint32_t> read_pid(const Perch& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) return *number;
  return std::nullopt;
}

std::optional<std::uint32_t> read_parent_pid(const Perch& perch) {
  const auto record = read_info_json(perch);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

void remove_abandoned_info_drafts(const Perch& perch) {
  const std::filesystem::path target = perch.info_json().filename();
  (void)platform::remove_files_in(perch.dir(), [&](const std::filesystem::path& name) {
    const auto writer = platform::replacement_draft_writer(name, target);
    return writer && !platform::process_alive(*writer);
  });
}

}  // namespace kiv
