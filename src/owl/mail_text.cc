// Framing, quoting and bounding the mail text a model is shown.
#include "owl/mail_text.h"

#include <algorithm>

#include "common/text/text.h"

namespace kiv {
namespace {

// A too-long message is named by at most this many senders, each cut to
// this many characters.
constexpr std::size_t kNamedTooLong = 3;
constexpr std::size_t kNamedSenderChars = 40;

// The code point at `text[at]` and its length in bytes; an invalid sequence
// is U+FFFD of one byte.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // Plain char may be signed, and the comparisons and masks below need values from 0 to 255.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t point = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: C0 AF would
  // decode to 0x2F, which is below 0x80.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // Every failure uses up one byte only, so decoding resumes at the very next byte and a valid
  // character after a broken sequence is not swallowed. The cut sequence F0 9F 98 thus gives three
  // U+FFFD.
  if (at + length > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {point, length};
}

// Characters that could break a line, hide text or turn it around where it
// is shown, whatever renders it.
bool needs_escape(char32_t point) {
  return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x2028 ||
         point == 0x2029 || (point >= 0x200E && point <= 0x200F) ||
         (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069) ||
         point == 0xFEFF;
}

std::string escape_of(char32_t point) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  if (point < 0x80) {
    text = "\\x";
    text += kHex[point >> 4];
    text += kHex[point & 0xF];
    return text;
  }
  text = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(point >> shift) & 0xF];
  return text;
}

// `text` with what needs it escaped; `in_quotes` also escapes `"` and `\`
// and every line break; `max_chars` cuts it (with "…") after that many code
// points.
std::string visible(std::string_view text, bool in_quotes, std::size_t max_chars = SIZE_MAX) {
  std::string shown;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [point, length] = decode(text, at);
    at += length;
    // Compared before counting up: with a limit of 40, a text of 40 code points stays whole and
    // the 41st brings the ellipsis. An escape counts as one, however long it is written.
    if (chars++ == max_chars) {
      shown += "\u2026";
      break;
    }
    if (in_quotes && (point == '"' || point == '\\')) {
      shown += '\\';
      shown += static_cast<char>(point);
    } else if (needs_escape(point) && (in_quotes || point != '\t')) {
      shown += escape_of(point);
    } else {
      // An invalid byte arrives here as U+FFFD, so the result is valid UTF-8 whatever came in.
      append_utf8(shown, point);
    }
  }
  return shown;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string sender_of(const SpoolMessage& message) {
  return message.from_id.empty() ? std::string("an anonymous sender") : quoted_id(message.from_id);
}

std::string piece_of(const SpoolMessage& message, std::int64_t now) {
  std::string piece = "[owl] Message from " + sender_of(message) + ", " +
                      age_text(std::max<std::int64_t>(0, now - message.created_at));
  if (!message.body_is_utf8) piece += " (stored as bytes that are not UTF-8: U+FFFD marks them)";
  return piece + ":\n" + quoted_body(message.body);
}

// The pointers lead into the caller's messages and must not outlive them. `shown` runs parallel to
// the `pieces` of mail_text: entry i of both is the same message. Messages without room are only
// counted, since the text does not name them.
struct Choice {
  std::vector<const SpoolMessage*> shown;
  std::size_t no_room = 0;
  std::vector<const SpoolMessage*> too_long;
};

std::string header_of(std::string_view id, std::size_t shown) {
  std::string text = "[owl] Mail for " + quoted_id(id) + " from other agent sessions";
  if (shown == 0) return text + ".\n";
  return text + ": " + plural(shown, "message", "messages") +
         ", oldest first. Each line of a message's own text begins with \"| \".\n";
}

std::string footer_of(std::string_view id) {
  return "[owl] To answer one: owl send SENDER 'your reply' --from " + id_word(id) + "\n";
}

// Each part ends in a line feed, so the next starts its own "[owl]" or "| " line. `pieces` must
// match `choice.shown`, whose size gives the count in the header. Without `name_too_long` the list
// in brackets is left out, which shortens the answer when room is tight.
std::string text_of(std::string_view id, const Choice& choice,
                    const std::vector<std::string>& pieces, bool name_too_long) {
  std::string text = header_of(id, choice.shown.size());
  for (const std::string& piece : pieces) text += piece;
  if (!choice.shown.empty()) text += footer_of(id);
  if (choice.no_room > 0) {
    text += "[owl] " + plural(choice.no_room, "more message waits", "more messages wait") +
            " for the next prompt or tool call: no room was left in this answer.\n";
  }
  if (!choice.too_long.empty()) {
    const std::size_t count = choice.too_long.size();
    text += "[owl] " + plural(count, "message waits that is", "messages wait that are") +
            " too long to show here";
    if (name_too_long) {
      text += " (";
      for (std::size_t i = 0; i < std::min(count, kNamedTooLong); ++i) {
        const SpoolMessage& message = *choice.too_long[i];
        if (i > 0) text += "; ";
        text += message.from_id.empty()
                    ? std::string("from an anonymous sender")
                    : "from \"" + visible(message.from_id, true, kNamedSenderChars) + "\"";
        // Only a prefix of a cut body was read: its length is known in bytes.
        text += message.body_cut ? ", " + std::to_string(message.body_bytes) + " bytes"
                                 : ", " + std::to_string(host_length(message.body)) + " characters";
      }
      // With five messages too long, three are named and this adds "; and 2 more".
      if (count > kNamedTooLong) text += "; and " + std::to_string(count - kNamedTooLong) + " more";
      text += ")";
    }
    text += "; read " + std::string(count == 1 ? "it" : "them") + " with: owl inbox " +
            id_word(id) + " --take\n";
  }
  return text;
}

}  // namespace

std::size_t host_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [point, length] = decode(text, at);
    at += length;
    units += point >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string quoted_id(std::string_view id) { return "\"" + visible(id, true) + "\""; }

std::string id_word(std::string_view id) {
  // Bytes from 0x80 up pass here unjudged. The comparison with the visible form below then sends
  // an id with an invalid byte or a direction control to the quoted form. An empty id is not plain
  // and becomes ''.
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '@' || c == '+' ||
           c == ',' || c == '%' || c == '=';
  });
  const std::string shown = visible(id, false);
  if (plain && shown == id) return shown;
  std::string word = "'";
  for (const char c : visible(id, true)) {
    // A single quote cannot stand inside a single-quoted shell word: this closes the word, adds an
    // escaped quote and opens it again, so it's becomes 'it'\''s'.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

std::string quoted_body(std::string_view body) {
  std::string text;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a CR directly before a line feed goes. One at the end of the last line stays and is
    // shown as \x0D.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text += line.empty() ? std::string("|\n") : "| " + visible(line, false) + "\n";
    // The check comes after the line is written, so a body ending in a line feed gets a last empty
    // line: "a\n" becomes "| a" and "|".
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return text;
}

MailText mail_text(std::string_view id, std::span<const SpoolMessage> messages, std::size_t later,
                   std::int64_t now, std::size_t budget) {
  if (messages.empty() && later == 0) return {};
  // A message is too long for any answer when the answer that shows it
  // alone, with nothing else waiting, exceeds the cap.
  const std::size_t alone = host_length(header_of(id, 1)) + host_length(footer_of(id));
  Choice choice;
  std::vector<std::string> pieces;
  // An estimate: it leaves out the notices about waiting messages and the longer header for
  // several messages. The loop at the end measures the real text.
  std::size_t used = alone;
  for (const SpoolMessage& message : messages) {
    // A cut body was cut past what any answer holds.
    if (message.body_cut) {
      choice.too_long.push_back(&message);
      continue;
    }
    std::string piece = piece_of(message, now);
    const std::size_t length = host_length(piece);
    // Tested against the whole cap, not `budget`: a message of 5000 characters with a budget of
    // 300 waits for a later answer and is not called too long.
    if (alone + length > kHostTextCap) {
      choice.too_long.push_back(&message);
    } else if (choice.no_room > 0 || used + length > budget) {
      // Once one message has no room, every later one that would fit the cap waits too, even a
      // short one, so the order holds.
      ++choice.no_room;
    } else {
      used += length;
      choice.shown.push_back(&message);
      pieces.push_back(std::move(piece));
    }
  }
  // Added only after the loop, where a count above zero would have stopped all showing.
  choice.no_room += later;
  // Measured whole: what does not fit after all waits for the next answer.
  for (;;) {
    std::string text = text_of(id, choice, pieces, true);
    // With no message left to drop, leaving out the names of the too-long ones is the last way to
    // save room.
    if (host_length(text) > budget && choice.shown.empty())
      text = text_of(id, choice, pieces, false);
    if (host_length(text) <= budget) {
      MailText made{std::move(text), {}};
      for (const SpoolMessage* message : choice.shown) made.shown.push_back(message->id);
      return made;
    }
    // Not even the bare notice fits, so nothing is said and no id is reported as shown.
    if (choice.shown.empty()) return {};
    // The newest shown message goes back to waiting. Both lists shrink together, and as each round
    // removes one message, the loop ends.
    choice.shown.pop_back();
    pieces.pop_back();
    ++choice.no_room;
  }
}

// Each unit starts at two of itself, so the rounded-down division does not yield "1 min", "1 h" or
// "1 d": 119 stays in seconds, 120 is "2 min ago" and 7199 is "119 min ago". A negative duration
// reads "just now".
std::string age_text(std::int64_t seconds) {
  if (seconds < 5) return "just now";
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " d ago";
}

}  // namespace kiv
