// The owl program's text for a person: sentences, the owl table and the
// doctor's report.
#include "cli/format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "common/text/text.h"

namespace kiv::cli {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string pad_right(std::string text, std::size_t width) {
  const std::size_t have = display_width(text);
  if (have < width) text.append(width - have, ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t width) {
  const std::size_t have = display_width(text);
  if (have < width) text.insert(0, width - have, ' ');
  return text;
}

// "1 owl" / "2 owls".
std::string count_of(std::size_t n, std::string_view noun) {
  std::string text = std::to_string(n);
  text += ' ';
  text += noun;
  if (n != 1) text += 's';
  return text;
}

// The colour of a status marker, or nothing for a status the doctor never
// writes.
std::string_view colour_of(std::string_view status) {
  if (status == "pass") return "\x1b[32m";
  if (status == "warn") return "\x1b[33m";
  if (status == "fail") return "\x1b[31m";
  return {};
}

// An id in a sentence: printable, and visible even when empty.
std::string shown_id(std::string_view id) { return id.empty() ? "\"\"" : printable(id); }

struct Row {
  std::string id;
  std::string state;
  std::string pending;
  std::string live;
};

Row row_of(const AgentEntry& entry) {
  return Row{printable(entry.id), printable(entry.state), std::to_string(entry.pending),
             entry.is_live ? "yes" : "no"};
}

// A body on one line: each line feed shown as the two characters \n, then
// made printable.
std::string one_line(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (char c : body) {
    if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return printable(text);
}

// Said after a body that was not UTF-8 as stored.
constexpr const char* kLossyNote = "  [not UTF-8 as stored: invalid bytes shown as U+FFFD]";

std::string sender_and_body(std::string_view from, std::string_view body) {
  return (from.empty() ? std::string("(anonymous)") : printable(from)) + ": " + one_line(body);
}

}  // namespace

std::string printable(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (valid UTF-8 puts 80..BF after C2).
      out += '?';
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

bool use_colour(bool stdout_is_terminal, bool no_color_set) {
  return stdout_is_terminal && !no_color_set;
}

std::string describe_send(const SendOutcome& outcome) {
  const std::string target = shown_id(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      return "Message sent to " + target + ".\n";
    case SendStatus::Queued:
      return "Message queued for " + target + ", which is not live.\n";
    case SendStatus::NoPerch:
      return "No perch for " + target + "; nothing sent.\n";
    case SendStatus::EmptyMessage:
      return "Message is empty; nothing sent to " + target + ".\n";
  }
  return "Message to " + target + ": " + std::string(json_name(outcome.status)) + ".\n";
}

std::string describe_whoami(const WhoamiOutcome& outcome) {
  return shown_id(outcome.owl_id) + (outcome.is_live ? " (live)\n" : " (not live)\n");
}

std::string describe_ring(const RingOutcome& outcome) {
  const std::string target = shown_id(outcome.target);
  switch (outcome.status) {
    case RingStatus::SentAndReplied: {
      std::string text = target + " replied:\n";
      // Line by line, so that a reply keeps its shape but no control
      // character of it reaches the terminal.
      const std::string reply = outcome.reply.value_or("");
      std::string_view rest = reply;
      for (;;) {
        const std::size_t end = rest.find('\n');
        text += printable(rest.substr(0, end));
        text += '\n';
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      return text;
    }
    case RingStatus::Queued:
      return "Message queued for " + target + ", which is not live; no reply to wait for.\n";
    case RingStatus::NoPerch:
      return "No perch for " + target + "; nothing sent.\n";
    case RingStatus::EmptyMessage:
      return "Message is empty; nothing sent to " + target + ".\n";
  }
  return "Ring of " + target + ": " + std::string(json_name(outcome.status)) + ".\n";
}

std::string describe_stop(const StopOutcome& outcome) {
  if (outcome.mode == StopMode::Single) {
    const std::string id = outcome.stopped.empty() ? std::string() : outcome.stopped.front();
    return "Stopped " + shown_id(id) + ".\n";
  }
  std::string text = "Stopped " + count_of(outcome.stopped.size(), "owl");
  for (std::size_t i = 0; i < outcome.stopped.size(); ++i) {
    text += i == 0 ? ": " : ", ";
    text += shown_id(outcome.stopped[i]);
  }
  return text + ".\n";
}

std::string describe_list(const ListOutcome& outcome) {
  if (outcome.online.empty() && outcome.offline.empty()) return "No owls.\n";

  const Row header{"ID", "STATE", "PENDING", "LIVE"};
  std::vector<Row> online, offline;
  for (const auto& entry : outcome.online) online.push_back(row_of(entry));
  for (const auto& entry : outcome.offline) offline.push_back(row_of(entry));

  // One set of widths for both groups, so their columns line up.
  std::array<std::size_t, 3> width{display_width(header.id), display_width(header.state),
                                   display_width(header.pending)};
  for (const auto* rows : {&online, &offline}) {
    for (const auto& row : *rows) {
      width[0] = std::max(width[0], display_width(row.id));
      width[1] = std::max(width[1], display_width(row.state));
      width[2] = std::max(width[2], display_width(row.pending));
    }
  }
  // Counts, and their heading, are right-aligned.
  const auto line = [&](const Row& row) {
    return "  " + pad_right(row.id, width[0]) + "  " + pad_right(row.state, width[1]) + "  " +
           pad_left(row.pending, width[2]) + "  " + row.live + "\n";
  };

  std::string text;
  const auto group = [&](std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    text += title;
    text += line(header);
    for (const auto& row : rows) text += line(row);
  };
  group("online:\n", online);
  group("offline:\n", offline);
  return text;
}

std::string describe_doctor(const DoctorOutcome& outcome, bool colour) {
  std::size_t name_width = 0;
  for (const auto& check : outcome.checks) {
    name_width = std::max(name_width, display_width(printable(check.name)));
  }
  std::string text;
  for (const auto& check : outcome.checks) {
    // Appended piecewise: g++ 12 at -O3 warns falsely on "[" + text + "]".
    std::string marker = "[";
    marker += printable(check.status);
    marker += ']';
    const std::string_view code = colour ? colour_of(check.status) : std::string_view{};
    if (code.empty()) {
      text += marker;
    } else {
      text += code;
      text += marker;
      text += kReset;
    }
    text += ' ';
    if (check.detail.empty()) {
      text += printable(check.name);
    } else {
      text += pad_right(printable(check.name), name_width);
      text += "  ";
      text += printable(check.detail);
    }
    text += '\n';
  }
  text += std::to_string(outcome.pass_count) + " passed, " + std::to_string(outcome.warn_count) +
          " warned, " + std::to_string(outcome.fail_count) + " failed\n";
  return text;
}

bool doctor_failed(const DoctorOutcome& outcome) {
  return std::any_of(outcome.checks.begin(), outcome.checks.end(),
                     [](const DoctorCheck& check) { return check.status == "fail"; });
}

std::string describe_listening(std::string_view id, std::string_view address, std::uint32_t pid,
                               bool json) {
  if (json) {
    nlohmann::ordered_json line;
    line["listening"] = address;
    line["id"] = id;
    line["pid"] = pid;
    return line.dump() + "\n";
  }
  return "Listening as " + printable(id) + " on " + std::string(address) + " (Ctrl-C to stop).\n";
}

std::string describe_received(const ReceivedMessage& message, std::int64_t received_at, bool json) {
  if (json) {
    nlohmann::ordered_json line;
    line["from"] = message.from ? nlohmann::ordered_json(*message.from) : nullptr;
    line["body"] = message.body;
    line["received_at"] = received_at;
    return line.dump() + "\n";
  }
  return sender_and_body(message.from.value_or(""), message.body) + "\n";
}

std::string describe_inbox_message(const SpoolMessage& message, bool json) {
  if (json) {
    nlohmann::ordered_json line;
    line["id"] = message.id;
    line["from"] = message.from_id.empty() ? nullptr : nlohmann::ordered_json(message.from_id);
    line["body"] = message.body;
    line["created_at"] = message.created_at;
    // Only on altered rows, so that a reader testing the key finds it
    // missing (false) on every ordinary one.
    if (!message.body_is_utf8) line["lossy"] = true;
    return line.dump() + "\n";
  }
  const auto when =
      std::chrono::system_clock::time_point{} + std::chrono::seconds{message.created_at};
  std::string text = iso8601_utc(when) + "  " + sender_and_body(message.from_id, message.body);
  if (!message.body_is_utf8) text += kLossyNote;
  return text + "\n";
}

std::string describe_inbox(const std::vector<SpoolMessage>& messages, bool json) {
  if (!json && messages.empty()) return describe_empty_inbox();
  std::string text;
  for (const SpoolMessage& message : messages) text += describe_inbox_message(message, json);
  return text;
}

std::string describe_empty_inbox() { return "No messages.\n"; }

}  // namespace kiv::cli
