// The mail hooks' quiet answer: a validating one-pass reading of the host's
// JSON that keeps only the session id, then one look at the mail marker.
#include "owl/session/quiet_hook.h"

#include <cstdint>

#include "common/owlery/layout.h"
#include "common/owlery/names.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

constexpr int kMaxDepth = 64;

// A cursor over the input; every reader returns false on anything it does
// not take, and the whole reading then fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    skip_space();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  // A string; `raw` is its bytes between the quotes, `escaped` whether it
  // held an escape (then `raw` is not its value).
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    escaped = false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        raw = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++at_ == text_.size()) return false;
        const char e = text_[at_];
        if (e == 'u') {
          std::uint32_t unit = 0;
          for (int i = 1; i <= 4; ++i) {
            if (at_ + i >= text_.size()) return false;
            const char h = text_[at_ + i];
            unit <<= 4;
            if (h >= '0' && h <= '9') {
              unit |= static_cast<std::uint32_t>(h - '0');
            } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
              unit |= static_cast<std::uint32_t>((h | 0x20) - 'a' + 10);
            } else {
              return false;
            }
          }
          // Surrogates must pair; the full parser judges those.
          if (unit >= 0xD800 && unit <= 0xDFFF) return false;
          at_ += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return false;
        }
      }
      ++at_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    skip_space();
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    skip_space();
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    // Very long numbers are left to the full parser's judgement.
    return at_ - start <= 40;
  }

  // Any value, nested containers included, without recursion: one bit per
  // open container says whether it is an object.
  bool skip_value() {
    std::uint64_t objects = 0;
    int depth = 0;
    for (;;) {
      // A value is due here.
      const char c = peek();
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return false;
        ++at_;
        objects = (objects << 1) | (c == '{' ? 1u : 0u);
        const char close = c == '{' ? '}' : ']';
        if (take(close)) {
          --depth;
          objects >>= 1;
        } else {
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or go on to the next element.
      for (;;) {
        if (depth == 0) return true;
        const bool object = (objects & 1u) != 0;
        if (take(',')) {
          if (object && !member_key()) return false;
          break;
        }
        if (!take(object ? '}' : ']')) return false;
        --depth;
        objects >>= 1;
      }
    }
  }

 private:
  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool member_key() {
    std::string_view key;
    bool escaped = false;
    return string(key, escaped) && take(':');
  }

  bool scalar() {
    std::string_view raw;
    bool escaped = false;
    switch (peek()) {
      case '"':
        return string(raw, escaped);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string_view> scan_session_id(std::string_view input) {
  // The full parser skips a byte order mark and rejects text that is not
  // UTF-8; both are left to it.
  if (!is_valid_utf8(input) || input.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Scanner scan(input);
  if (!scan.take('{')) return std::nullopt;
  std::string_view session_id;
  bool seen_session = false, seen_cwd = false, seen_source = false, seen_active = false;
  if (!scan.take('}')) {
    do {
      std::string_view key;
      bool key_escaped = false;
      if (!scan.string(key, key_escaped) || key_escaped || !scan.take(':')) return std::nullopt;
      const bool is_session = key == "session_id";
      bool* seen = is_session                  ? &seen_session
                   : key == "cwd"              ? &seen_cwd
                   : key == "source"           ? &seen_source
                   : key == "stop_hook_active" ? &seen_active
                                               : nullptr;
      if (seen == nullptr) {
        if (!scan.skip_value()) return std::nullopt;
        continue;
      }
      if (*seen) return std::nullopt;
      *seen = true;
      const char c = scan.peek();
      if (c == 'n') {
        if (!scan.literal("null")) return std::nullopt;
      } else if (seen == &seen_active) {
        if (!scan.literal(c == 't' ? "true" : "false")) return std::nullopt;
      } else {
        std::string_view value;
        bool escaped = false;
        if (c != '"' || !scan.string(value, escaped)) return std::nullopt;
        if (is_session) {
          if (escaped) return std::nullopt;
          session_id = value;
        }
      }
    } while (scan.take(','));
    if (!scan.take('}')) return std::nullopt;
  }
  if (!scan.at_end()) return std::nullopt;
  return session_id;
}

std::optional<std::string> session_owl_id(const Owlery& owlery, std::string_view session_id,
                                          const std::optional<std::string>& owl_env) {
  std::optional<std::string> id;
  if (const auto session = SessionId::parse(session_id)) id = lookup_session(owlery, *session);
  if (!id && owl_env && !owl_env->empty()) id = owl_env;
  return id;
}

bool no_mail_waits(std::string_view input, const std::optional<std::string>& owl_env, bool prompt) {
  const auto session_id = scan_session_id(input);
  if (!session_id) return false;
  // No owlery needs no look of its own: the cache and the markers are then
  // simply not there.
  const Owlery owlery(names::owlery(home_path()));
  const auto id = session_owl_id(owlery, *session_id, owl_env);
  if (!id) return true;
  // An id that cannot name a perch is the full path's to report.
  if (!is_valid_owl_id(*id) || !is_valid_utf8(*id)) return false;
  const auto perch = Perch::named(owlery, *id);
  if (!perch || platform::exists(perch->has_messages())) return false;
  return !prompt ||
         (!platform::exists(perch->idle_ready()) && !platform::exists(perch->idle_wakes()) &&
          !platform::exists(perch->stop_blocks()));
}

}  // namespace kiv
