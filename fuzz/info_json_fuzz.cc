// Fuzz target for the "info.json" reader. The input is a document, then
// optionally a NUL byte and bytes that drive a generator of JSON values (no
// acceptable document holds a NUL byte, so the split costs no coverage).
// Properties: reading is deterministic; an accepted record's texts are UTF-8;
// for an accepted object, an unknown key holding any well-formed value, at
// the front or the back, leaves the record as it was, and so does any value
// that nlohmann's parser accepts; a required key given twice makes it
// unreadable; the record written back, as an object or as an array, reads
// the same, loses readability without any one required key and with any
// table key twice.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/text/text.h"
#include "fuzz_check.h"

namespace {

using kiv::InfoJson;
using kiv::parse_info_json;

constexpr std::array<std::string_view, 6> kRequiredKeys = {"owl_id", "started",    "mode",
                                                           "pid",    "session_id", "state"};

// Turns bytes into JSON text that is well-formed by construction and full of
// what a reader must skip without converting: numbers of any size, escapes
// of any code unit (lone surrogates included), deep nesting.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::string_view bytes) : bytes_(bytes) {}

  std::string value() {
    std::string out;
    add_value(out, 0);
    return out;
  }

  // A member name that is no key of the record: it begins with '~'.
  std::string key() {
    std::string out = "\"~";
    add_string_body(out);
    out += '"';
    return out;
  }

 private:
  unsigned next() {
    if (pos_ >= bytes_.size()) return 0;
    return static_cast<unsigned char>(bytes_[pos_++]);
  }

  void add_blank(std::string& out) {
    static constexpr char kBlanks[] = {' ', '\t', '\n', '\r'};
    for (unsigned n = next() % 3; n > 0; --n) out += kBlanks[next() % 4];
  }

  void add_digits(std::string& out, unsigned count, bool nonzero_first) {
    for (unsigned i = 0; i < count; ++i) {
      unsigned digit = next() % 10;
      if (i == 0 && nonzero_first && digit == 0) digit = 1;
      out += static_cast<char>('0' + digit);
    }
  }

  void add_number(std::string& out) {
    const unsigned shape = next();
    if (shape & 1) out += '-';
    if (shape & 2) {
      out += '0';
    } else {
      add_digits(out, 1 + next() * ((shape & 4) ? 4 : 1), true);
    }
    if (shape & 8) {
      out += '.';
      add_digits(out, 1 + next() % 20, false);
    }
    if (shape & 16) {
      out += (shape & 32) ? 'e' : 'E';
      const unsigned sign = next() % 3;
      if (sign == 1) out += '+';
      if (sign == 2) out += '-';
      add_digits(out, 1 + next() % 25, false);
    }
  }

  void add_hex4(std::string& out, unsigned code, bool upper) {
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
  }

  void add_string_body(std::string& out) {
    static constexpr std::string_view kRaw[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                "\x7F"};
    for (unsigned n = next() % 16; n > 0; --n) {
      switch (next() % 6) {
        case 0: {
          const char c = static_cast<char>(0x20 + next() % 95);
          if (c == '"' || c == '\\') out += '\\';
          out += c;
          break;
        }
        case 1:
          out += '\\';
          out += "\"\\/bfnrt"[next() % 8];
          break;
        case 2: {
          const unsigned high = next();
          add_hex4(out, (high << 8) | next(), high & 1);
          break;
        }
        case 3: {
          const unsigned high = next();
          add_hex4(out, 0xD800 + (high % 8) * 0x100 + next(), high & 8);
          break;
        }
        case 4:
          out += kRaw[next() % 4];
          break;
        default:
          out += "\\u0000";
          break;
      }
    }
  }

  void add_value(std::string& out, int depth) {
    add_blank(out);
    unsigned kind = next() % 8;
    // Nesting and size stay bounded, apart from the one deep chain below.
    if ((kind == 3 || kind == 4 || kind == 5) && (depth > 6 || out.size() > 50000)) kind = 0;
    switch (kind) {
      case 0:
      case 6:
        add_number(out);
        break;
      case 1:
      case 7:
        out += '"';
        add_string_body(out);
        out += '"';
        break;
      case 2: {
        static constexpr std::string_view kWords[] = {"null", "true", "false"};
        out += kWords[next() % 3];
        break;
      }
      case 3: {
        out += '[';
        add_blank(out);
        for (unsigned n = next() % 4, i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          add_value(out, depth + 1);
        }
        out += ']';
        break;
      }
      case 4: {
        out += '{';
        add_blank(out);
        for (unsigned n = next() % 4, i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          add_blank(out);
          out += '"';
          add_string_body(out);
          out += '"';
          add_blank(out);
          out += ':';
          add_value(out, depth + 1);
        }
        out += '}';
        break;
      }
      default: {
        // A chain of up to 2041 arrays and objects around one value.
        const unsigned levels = 1 + next() * 8;
        std::string closers;
        for (unsigned i = 0; i < levels; ++i) {
          if (next() & 1) {
            out += "{\"a\":";
            closers += '}';
          } else {
            out += '[';
            closers += ']';
          }
        }
        add_value(out, 7);
        out.append(closers.rbegin(), closers.rend());
        break;
      }
    }
    add_blank(out);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

// The record's ten members as JSON, in the table's order.
std::vector<std::pair<std::string, std::string>> members_of(const InfoJson& record) {
  const std::string pid = std::holds_alternative<std::uint32_t>(record.pid)
                              ? std::to_string(std::get<std::uint32_t>(record.pid))
                              : json_string(std::get<std::string>(record.pid));
  return {
      {"owl_id", json_string(record.owl_id)},
      {"started", json_string(record.started)},
      {"mode", json_string(record.mode)},
      {"pid", pid},
      {"session_id", json_string(record.session_id)},
      {"state", json_string(kiv::state_name(record.state))},
      {"parent_pid", record.parent_pid ? std::to_string(*record.parent_pid) : "null"},
      {"parent_id", optional_text(record.parent_id)},
      {"agent_id", optional_text(record.agent_id)},
      {"cwd", optional_text(record.cwd)},
  };
}

// The members as an object, leaving out the one at `skip` and repeating the
// one at `twice` (either may be past the end: no effect).
std::string object_text(const std::vector<std::pair<std::string, std::string>>& members,
                        std::size_t skip, std::size_t twice) {
  std::string out = "{";
  const auto add = [&](const std::pair<std::string, std::string>& member) {
    if (out.size() > 1) out += ',';
    out += json_string(member.first) + ':' + member.second;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != skip) add(members[i]);
    if (i == twice) add(members[i]);
  }
  return out + '}';
}

std::string array_text(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "[";
  for (const auto& member : members) {
    if (out.size() > 1) out += ',';
    out += member.second;
  }
  return out + ']';
}

bool texts_are_utf8(const InfoJson& record) {
  const auto ok = [](const std::optional<std::string>& text) {
    return !text || kiv::is_valid_utf8(*text);
  };
  const auto* pid_text = std::get_if<std::string>(&record.pid);
  return ok(record.owl_id) && ok(record.started) && ok(record.mode) && ok(record.session_id) &&
         ok(record.parent_id) && ok(record.agent_id) && ok(record.cwd) &&
         (pid_text == nullptr || ok(*pid_text));
}

// `doc` with `member` ("key":value) added just inside its outer braces.
std::string with_member_first(std::string_view doc, std::size_t open, const std::string& member) {
  return std::string(doc.substr(0, open + 1)) + member + ',' + std::string(doc.substr(open + 1));
}

std::string with_member_last(std::string_view doc, std::size_t close, const std::string& member) {
  return std::string(doc.substr(0, close)) + ',' + member + std::string(doc.substr(close));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kiv::fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view doc = input.substr(0, nul);
  const std::string_view generator_bytes =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const auto record = parse_info_json(doc);
  FUZZ_CHECK(parse_info_json(doc) == record);
  if (nul != std::string_view::npos) FUZZ_CHECK(!parse_info_json(input));
  if (!record) return 0;
  FUZZ_CHECK(texts_are_utf8(*record));

  const std::size_t open = doc.find_first_not_of(" \t\n\r");
  if (doc[open] == '{') {
    const std::size_t close = doc.rfind('}');
    ValueGenerator generator(generator_bytes);
    const std::string key = generator.key();
    const std::string member = key + ':' + generator.value();
    FUZZ_CHECK(parse_info_json(with_member_first(doc, open, member)) == record);
    FUZZ_CHECK(parse_info_json(with_member_last(doc, close, member)) == record);
    // Whatever an independent parser takes as a value must be skipped too.
    // (It skips a byte-order mark at the start and ends its input at a NUL
    // byte, neither of which is JSON.)
    const std::string raw(generator_bytes);
    if (!raw.starts_with("\xEF\xBB\xBF") && raw.find('\0') == std::string::npos &&
        nlohmann::json::accept(raw)) {
      FUZZ_CHECK(parse_info_json(with_member_last(doc, close, key + ':' + raw)) == record);
    }
    for (std::string_view required : kRequiredKeys) {
      const std::string again = json_string(required) + ":\"x\"";
      FUZZ_CHECK(!parse_info_json(with_member_last(doc, close, again)));
      FUZZ_CHECK(!parse_info_json(with_member_first(doc, open, again)));
    }
  }

  const auto members = members_of(*record);
  constexpr std::size_t kNone = ~std::size_t{0};
  FUZZ_CHECK(parse_info_json(object_text(members, kNone, kNone)) == record);
  FUZZ_CHECK(parse_info_json(array_text(members)) == record);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i < kRequiredKeys.size()) FUZZ_CHECK(!parse_info_json(object_text(members, i, kNone)));
    FUZZ_CHECK(!parse_info_json(object_text(members, kNone, i)));
  }
  return 0;
}
