// The owl program's text for a person: sentences, the owl table and the
// doctor's report.
#include "cli/format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/text/text.h"
#include "owl/inbox.h"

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
  std::string now;
  std::string pending;
  std::string state;
};

// What the owl is doing now, by the liveness rule (its group) and its
// waiter's marker; the recorded state is another column, so that the two are
// never read as one.
Row row_of(const AgentEntry& entry, const std::set<std::string>& idle) {
  const std::string now =
      !entry.online ? "not running" : (idle.contains(entry.id) ? "idle" : "running");
  return Row{printable(entry.id), now, std::to_string(entry.pending), printable(entry.state)};
}

// True when `text` is UTF-8 without a control character (C0, DEL or C1):
// what printable() and one_line() pass through unchanged, so that plain
// text, the usual case, is copied once and whole.
bool is_plain(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return false;
    }
  }
  return is_valid_utf8(text);
}

// A body on one line: each line feed shown as the two characters \n, then
// made printable.
std::string one_line(std::string_view body) {
  if (is_plain(body)) return std::string(body);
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

// Appends "SENDER: BODY" to `out`, the body on one line.
void append_sender_and_body(std::string& out, std::string_view from, std::string_view body) {
  if (from.empty()) {
    out += "(anonymous)";
  } else {
    out += printable(from);
  }
  out += ": ";
  if (is_plain(body)) {
    out.append(body);
  } else {
    out += one_line(body);
  }
}

std::string sender_and_body(std::string_view from, std::string_view body) {
  std::string text;
  append_sender_and_body(text, from, body);
  return text;
}

constexpr std::string_view kLayoutCheck = "kiv layout";
constexpr std::size_t kNoteIndent = 7;  // notes under a row start after its "[pass] "
constexpr std::string_view kMissing = "missing: ";

// What each layout directory is for and what makes it, for a person who
// meets a fresh home.
struct LayoutHint {
  std::string_view name;
  std::string_view hint;
};
constexpr LayoutHint kLayoutHints[] = {
    {"owlery", "the owls' perches; made by owl itself (this run made it)"},
    {"psyches/tracked", "tracked psyche sessions; made by `owl hook session-start`"},
    {"pulses", "the sessions' pulse files; made by `owl hook session-start`"},
    {"status", "wrapper pid files; made by owl itself (this run made it)"},
    {"logs_latest", "the sessions' latest logs; made by `owl hook session-start`"},
};

// One line per missing layout directory named in `detail`, indented by
// `indent`: the name and what it is for.
std::string layout_hints(std::string_view detail, std::size_t indent) {
  if (!detail.starts_with(kMissing)) return {};
  std::string text;
  for (const auto& hint : kLayoutHints) {
    std::string_view rest = detail.substr(kMissing.size());
    bool named = false;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      named = named || rest.substr(0, comma) == hint.name;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    if (named) {
      text += std::string(indent, ' ') + "- " + std::string(hint.name) + ": " +
              std::string(hint.hint) + "\n";
    }
  }
  return text;
}

// The kind of a check about one thing among many ("perch" of "perch:ID"),
// and the thing; nothing for a check about the whole home.
std::optional<std::pair<std::string, std::string>> kind_and_subject(const std::string& name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return std::pair{name.substr(0, colon), name.substr(colon + 1)};
}

// "12345" as "12,345".
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// The checks in order, each run of more than kGroupAbove checks of one kind
// with the same status and detail made one check that names their count and
// the first few subjects in sorted order; the checks of a kind sorted by
// subject.
std::vector<DoctorCheck> grouped_checks(const std::vector<DoctorCheck>& checks) {
  constexpr std::size_t kShown = 3;
  std::vector<DoctorCheck> out;
  std::size_t i = 0;
  while (i < checks.size()) {
    const auto kind = kind_and_subject(checks[i].name);
    if (!kind) {
      out.push_back(checks[i++]);
      continue;
    }
    // The consecutive checks of this kind, sorted by subject.
    std::size_t end = i;
    while (end < checks.size()) {
      const auto other = kind_and_subject(checks[end].name);
      if (!other || other->first != kind->first) break;
      ++end;
    }
    std::vector<DoctorCheck> run(checks.begin() + static_cast<std::ptrdiff_t>(i),
                                 checks.begin() + static_cast<std::ptrdiff_t>(end));
    std::stable_sort(run.begin(), run.end(),
                     [](const DoctorCheck& a, const DoctorCheck& b) { return a.name < b.name; });
    // Same status and detail: one group, in the order of its first subject.
    std::vector<std::vector<const DoctorCheck*>> groups;
    for (const auto& check : run) {
      auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
        return group.front()->status == check.status && group.front()->detail == check.detail;
      });
      if (same == groups.end()) {
        groups.push_back({&check});
      } else {
        same->push_back(&check);
      }
    }
    for (const auto& group : groups) {
      if (group.size() <= kGroupAbove) {
        for (const auto* check : group) out.push_back(*check);
        continue;
      }
      std::string subjects;
      for (std::size_t k = 0; k < kShown; ++k) {
        subjects += kind_and_subject(group[k]->name)->second + ", ";
      }
      DoctorCheck merged;
      merged.name = kind->first + "es";
      if (!kind->first.ends_with('h') && !kind->first.ends_with('s'))
        merged.name = kind->first + "s";
      merged.status = group.front()->status;
      merged.detail = with_thousands(group.size()) + " " + group.front()->detail + ": " + subjects +
                      "\xE2\x80\xA6 (--json lists all)";
      out.push_back(std::move(merged));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) {
  if (is_plain(text)) return std::string(text);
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

std::string exit_status_help() {
  std::string text = "Exit status:\n";
  for (const auto& row : kExitStatuses) {
    text += "  " + std::to_string(row.status) + "  ";
    for (const char c : row.meaning) {
      text += c;
      if (c == '\n') text += "     ";
    }
    text += '\n';
  }
  return text;
}

int send_exit_status(const SendOutcome& outcome) {
  const bool stored_nowhere =
      outcome.status == SendStatus::NoPerch || outcome.status == SendStatus::EmptyMessage;
  return stored_nowhere ? kExitFailure : kExitOk;
}

bool use_colour(ColourMode mode, bool stdout_is_terminal, std::string_view no_color,
                std::string_view term) {
  switch (mode) {
    case ColourMode::Always:
      return true;
    case ColourMode::Never:
      return false;
    case ColourMode::Auto:
      break;
  }
  return stdout_is_terminal && no_color.empty() && term != "dumb";
}

std::string describe_send(const SendOutcome& outcome,
                          std::optional<std::chrono::seconds> ring_wait) {
  const std::string target = shown_id(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      return "Message sent to " + target + ".\n";
    case SendStatus::Queued:
      if (ring_wait) {
        return "Message queued for " + target + ", which is waiting for a reply (owl ring) and " +
               "will see it within " + std::to_string(ring_wait->count()) + " s.\n";
      }
      return "Message queued for " + target + ", which is not live.\n";
    case SendStatus::NoPerch:
      return "No perch for " + target + "; nothing sent.\n";
    case SendStatus::EmptyMessage:
      return "Message is empty; nothing sent to " + target + ".\n";
  }
  return "Message to " + target + ": " + std::string(json_name(outcome.status)) + ".\n";
}

std::string describe_whoami(const WhoamiOutcome& outcome, bool idle) {
  if (!outcome.is_live) return shown_id(outcome.owl_id) + " (not live)\n";
  return shown_id(outcome.owl_id) + (idle ? " (live, idle: waiting for mail)\n" : " (live)\n");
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

std::string describe_stop(const StopOutcome& outcome, bool had_perch) {
  if (outcome.mode == StopMode::Single) {
    const std::string id = outcome.stopped.empty() ? std::string() : outcome.stopped.front();
    if (!had_perch) return "No perch for " + shown_id(id) + "; nothing stopped.\n";
    return "Stopped " + shown_id(id) + ".\n";
  }
  std::vector<std::string> ids;
  ids.reserve(outcome.stopped.size());
  for (const auto& id : outcome.stopped) ids.push_back(shown_id(id));
  std::sort(ids.begin(), ids.end());
  std::string text = "Stopped " + count_of(ids.size(), "owl");
  if (ids.empty()) return text + ".\n";
  text += ":\n";
  for (const auto& id : ids) text += "  " + id + "\n";
  return text;
}

std::string describe_list(const ListOutcome& outcome, const std::set<std::string>& idle) {
  if (outcome.online.empty() && outcome.offline.empty()) return "No owls.\n";

  const Row header{"ID", "NOW", "PENDING", "RECORDED STATE"};
  std::vector<Row> online, offline;
  for (const auto& entry : outcome.online) online.push_back(row_of(entry, idle));
  for (const auto& entry : outcome.offline) offline.push_back(row_of(entry, idle));

  // One set of widths for both groups, so their columns line up.
  std::array<std::size_t, 3> width{display_width(header.id), display_width(header.now),
                                   display_width(header.pending)};
  for (const auto* rows : {&online, &offline}) {
    for (const auto& row : *rows) {
      width[0] = std::max(width[0], display_width(row.id));
      width[1] = std::max(width[1], display_width(row.now));
      width[2] = std::max(width[2], display_width(row.pending));
    }
  }
  // Counts, and their heading, are right-aligned.
  const auto line = [&](const Row& row) {
    return "  " + pad_right(row.id, width[0]) + "  " + pad_right(row.now, width[1]) + "  " +
           pad_left(row.pending, width[2]) + "  " + row.state + "\n";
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
  // What the columns mean, once: the recorded state is what the owl wrote
  // when it started, not whether it still runs.
  text +=
      "NOW: by the ready marker and the recorded process (idle: waiting for mail); RECORDED "
      "STATE: from info.json.\n";
  return text;
}

std::string describe_doctor(const DoctorOutcome& outcome, bool colour) {
  const std::vector<DoctorCheck> checks = grouped_checks(outcome.checks);
  std::size_t name_width = 0;
  for (const auto& check : checks) {
    name_width = std::max(name_width, display_width(printable(check.name)));
  }
  std::string text;
  for (const auto& check : checks) {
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
    if (check.name == kLayoutCheck) text += layout_hints(check.detail, kNoteIndent);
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
  if (json) return inbox_message_json(message) + "\n";
  const auto when =
      std::chrono::system_clock::time_point{} + std::chrono::seconds{message.created_at};
  // Built in one string: a body of a mebibyte is copied once.
  std::string text = iso8601_utc(when);
  text.reserve(text.size() + message.from_id.size() + message.body.size() + 80);
  text += "  ";
  append_sender_and_body(text, message.from_id, message.body);
  if (!message.body_is_utf8) text += kLossyNote;
  text += '\n';
  return text;
}

std::string describe_inbox(const std::vector<SpoolMessage>& messages, bool json) {
  if (!json && messages.empty()) return describe_empty_inbox();
  std::string text;
  for (const SpoolMessage& message : messages) text += describe_inbox_message(message, json);
  return text;
}

std::string describe_empty_inbox() { return "No messages.\n"; }

}  // namespace kiv::cli
