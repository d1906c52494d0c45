// The hook events of an agent session: joining, hearing mail, leaving.
#include "owl/session/session.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/list.h"
#include "owl/listen.h"
#include "owl/session/host_process.h"

namespace kiv {
namespace {

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

std::int64_t now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

// The owlery when it exists, found without creating anything: the mail
// events and session end run before every prompt of sessions that may never
// have joined, and must leave a missing home missing.
std::optional<Owlery> existing_owlery() {
  auto dir = names::owlery(home_path());
  if (!platform::is_directory(dir)) return std::nullopt;
  return Owlery(std::move(dir));
}

// The session's perch: the cache's entry for its session id, else OWL.
// Nothing when neither names an owl; an error when the id found cannot
// name a perch.
Result<std::optional<Perch>> session_perch(const Owlery& owlery, const HookInput& input,
                                           const HookOptions& options) {
  std::optional<std::string> id;
  if (is_valid_session_key(input.session_id)) id = lookup_session(owlery, input.session_id);
  if (!id && options.owl_env && !options.owl_env->empty()) id = options.owl_env;
  if (!id) return std::optional<Perch>{};
  if (!valid_id(*id))
    return Err{"the session's owl id " + lossy_utf8(*id) + " cannot name a perch"};
  return Perch::named(owlery, *id);
}

// The first of base, base-2, base-3, ... whose perch is free: no perch, an
// owl that is not live, or this very session's own.
std::string unique_id(const Owlery& owlery, const std::string& base, std::string_view session_id) {
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    const auto perch = Perch::named(owlery, candidate);
    if (!perch) continue;
    if (!perch_is_live(*perch)) return candidate;
    const auto info = read_info_json(*perch);
    if (info && info->session_id == session_id) return candidate;
  }
  return base + "-" + new_session_id().substr(0, 8);
}

std::string hook_info_json(std::string_view id, std::string_view started, std::uint32_t pid,
                           std::string_view session_id, std::string_view cwd) {
  nlohmann::ordered_json info;
  info["owl_id"] = id;
  info["started"] = started;
  info["mode"] = "hook";
  info["pid"] = pid;
  info["session_id"] = session_id;
  info["state"] = "live";
  // No "parent_pid": the host's terminal outlives it and must not keep a
  // dead session live.
  if (!cwd.empty()) info["cwd"] = cwd;
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A value the shell that sources the environment file reads as one word.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Appends the exports of OWL and LIVE to the host's environment file, unless
// its last lines already say the same (a resumed session).
Result<void> persist_environment(const std::filesystem::path& file, std::string_view id) {
  const std::string lines = "export OWL=" + shell_quoted(id) + "\nexport LIVE=1\n";
  if (const auto old = platform::read_file(file); old && old->ends_with(lines)) return {};
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << lines;
  out.flush();
  if (!out) return Err{"cannot append to " + platform::display_path(file)};
  return {};
}

std::string welcome_text(std::string_view id, const std::vector<std::string>& online) {
  const std::string me(id);
  std::string text = "[owl] You are the owl \"" + me +
                     "\": other agent sessions on this machine can send you messages, and you "
                     "them.\n";
  if (online.empty()) {
    text += "No other owl is online now.\n";
  } else {
    text += "Online now:";
    for (const std::string& other : online) text += " " + other;
    text += "\n";
  }
  text += "Send: owl send TARGET 'message' --from " + me +
          "   (a long message: owl send TARGET - --from " + me + " < file)\n";
  text +=
      "Reply to a message by sending to its sender the same way. To wait for an answer: "
      "owl ring TARGET 'message'.\n";
  text +=
      "New messages appear here at your next prompt or tool call; read them any time with: "
      "owl inbox " +
      me + " --take\n";
  return text;
}

std::vector<std::string> others_online(std::string_view id) {
  std::vector<std::string> ids;
  for (const AgentEntry& entry : list_result(true, false, false).online) {
    if (entry.id != id) ids.push_back(entry.id);
  }
  return ids;
}

Result<HookAnswer> start_session(const HookInput& input, const HookOptions& options) {
  // Checked before the home is resolved, so that refused input creates
  // nothing.
  if (!is_valid_session_key(input.session_id)) {
    return Err{"the hook input has no usable \"session_id\""};
  }
  if (options.id && !valid_id(*options.id)) {
    return Err{"--id " + lossy_utf8(*options.id) + " cannot name a perch"};
  }
  const auto host = options.pid ? options.pid : find_host_process();
  if (!host) return Err{"cannot find the session's process above this hook; give it with --pid"};

  const Owlery owlery = Owlery::resolve();
  std::string id;
  if (options.id) {
    id = *options.id;
  } else if (auto cached = lookup_session(owlery, input.session_id)) {
    if (!valid_id(*cached)) {
      return Err{"the session cache maps this session to " + lossy_utf8(*cached) +
                 ", which cannot name a perch"};
    }
    id = *cached;
  } else {
    id = unique_id(owlery, id_from_directory(input.cwd), input.session_id);
  }
  const Perch perch = *Perch::named(owlery, id);

  if (auto made = platform::create_private_directory(perch.dir()); !made) {
    return Err{"cannot create the perch " + platform::display_path(perch.dir()) + ": " +
               made.error().text};
  }
  // A resumed session keeps the moment it first started.
  std::string started = iso8601_utc(std::chrono::system_clock::now());
  if (const auto old = read_info_json(perch); old && old->session_id == input.session_id) {
    started = old->started;
  }
  const std::string info = hook_info_json(id, started, *host, input.session_id, input.cwd);
  if (auto written = platform::replace_file(perch.info_json(), info); !written) {
    return Err{"cannot write " + platform::display_path(perch.info_json()) + ": " +
               written.error().text};
  }
  // The doctor expects the whole layout; a session is often the first user
  // of a new home.
  const auto home = owlery.dir().parent_path();
  for (const char* name : names::kHomeLayout) (void)platform::create_directories(home / name);
  if (auto remembered = remember_session(owlery, input.session_id, id); !remembered) {
    return Err{remembered.error()};
  }
  if (options.env_file) {
    if (auto persisted = persist_environment(*options.env_file, id); !persisted) {
      return Err{persisted.error()};
    }
  }
  if (auto raised = platform::replace_file(perch.ready(), ""); !raised) {
    return Err{"cannot write " + platform::display_path(perch.ready()) + ": " +
               raised.error().text};
  }

  HookAnswer answer;
  answer.out = welcome_text(id, others_online(id));
  if (platform::exists(perch.has_messages())) {
    if (auto messages = pending_messages(perch); messages && !messages->empty()) {
      answer.out += "\n" + mail_text(id, *messages, now_seconds(), kMaxMailText, answer.take);
    }
  }
  answer.perch = perch;
  return answer;
}

Result<HookAnswer> hear_mail(HookEvent event, const HookInput& input, const HookOptions& options) {
  const auto owlery = existing_owlery();
  if (!owlery) return HookAnswer{};
  auto found = session_perch(*owlery, input, options);
  if (!found) return error_of(std::move(found));
  if (!*found) return HookAnswer{};
  const Perch& perch = **found;
  // The path taken before nearly every prompt: one look at the marker, no
  // database opened.
  if (!platform::exists(perch.has_messages())) return HookAnswer{};

  if (event == HookEvent::Stop && options.no_wake) {
    const auto count = pending_count(perch);
    if (!count) return Err{"cannot read the spool of " + perch.id() + ": " + count.error().message};
    if (*count == 0) return HookAnswer{};
    return HookAnswer{
        system_message_json("[owl] " + std::to_string(*count) + " message(s) wait for " +
                            perch.id() + "; read them with: owl inbox " + perch.id() + " --take"),
        std::nullopt,
        {}};
  }
  auto messages = pending_messages(perch);
  if (!messages) {
    return Err{"cannot read the spool of " + perch.id() + ": " + messages.error().message};
  }
  if (messages->empty()) return HookAnswer{};
  HookAnswer answer;
  const std::string text =
      mail_text(perch.id(), *messages, now_seconds(), kMaxMailText, answer.take);
  switch (event) {
    case HookEvent::Stop:
      // A message too long to show is taken by no stop; once the session
      // went on for it, stopping again must not be refused for ever.
      if (answer.take.empty() && input.stop_hook_active) return HookAnswer{};
      answer.out = block_stop_json(text);
      break;
    case HookEvent::PostTool:
      answer.out = additional_context_json("PostToolUse", text);
      break;
    default:
      answer.out = additional_context_json("UserPromptSubmit", text);
      break;
  }
  answer.perch = perch;
  return answer;
}

Result<HookAnswer> end_session(const HookInput& input, const HookOptions& options) {
  const auto owlery = existing_owlery();
  if (!owlery) return HookAnswer{};
  auto found = session_perch(*owlery, input, options);
  if (!found) return error_of(std::move(found));
  if (*found) {
    const Perch& perch = **found;
    // A perch that another session has taken over since stays up.
    const auto info = read_info_json(perch);
    if (!info || info->session_id == input.session_id) {
      (void)platform::remove_file(perch.ready());
    }
  }
  if (is_valid_session_key(input.session_id)) forget_session_key(*owlery, input.session_id);
  return HookAnswer{};
}

}  // namespace

std::optional<HookEvent> hook_event_named(std::string_view name) {
  if (name == "session-start") return HookEvent::SessionStart;
  if (name == "prompt") return HookEvent::Prompt;
  if (name == "post-tool") return HookEvent::PostTool;
  if (name == "stop") return HookEvent::Stop;
  if (name == "session-end") return HookEvent::SessionEnd;
  return std::nullopt;
}

Result<HookAnswer> answer_hook(HookEvent event, const HookInput& input,
                               const HookOptions& options) {
  switch (event) {
    case HookEvent::SessionStart:
      return start_session(input, options);
    case HookEvent::SessionEnd:
      return end_session(input, options);
    default:
      return hear_mail(event, input, options);
  }
}

Result<void> take_shown(const HookAnswer& answer, std::string_view way) {
  if (!answer.perch || answer.take.empty()) return {};
  auto taken = take_messages(*answer.perch, answer.take, way);
  if (!taken) {
    return Err{"the messages shown stay pending: cannot mark them delivered: " +
               taken.error().message};
  }
  return {};
}

std::string id_from_directory(std::string_view cwd) {
  while (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) cwd.remove_suffix(1);
  const auto slash = cwd.find_last_of("/\\");
  if (slash != std::string_view::npos) cwd.remove_prefix(slash + 1);
  const std::string text = lossy_utf8(cwd);
  std::string id;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool bad = byte < 0x20 || byte == 0x7F || c == ' ' || c == ':' || c == '/' || c == '\\';
    id += bad ? '-' : c;
  }
  // Cut at a character boundary: a UTF-8 continuation byte is 10xxxxxx.
  if (id.size() > 64) {
    std::size_t end = 64;
    while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
    id.resize(end);
  }
  if (!valid_id(id)) return "owl";
  return id;
}

std::string age_text(std::int64_t seconds) {
  if (seconds < 5) return "just now";
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " d ago";
}

std::string mail_text(std::string_view id, const std::vector<SpoolMessage>& messages,
                      std::int64_t now, std::size_t limit, std::vector<std::int64_t>& shown) {
  const std::string me(id);
  const std::string footer = "Reply with: owl send SENDER 'your reply' --from " + me + "\n";
  // Room kept for the header and the lines after the messages.
  const std::size_t reserve = 200 + 2 * me.size() + footer.size();
  std::string body;
  for (const SpoolMessage& message : messages) {
    // Shown as text whatever the spool holds: a body that is not UTF-8 has
    // its bad bytes replaced rather than breaking the host's JSON.
    const std::string sender =
        message.from_id.empty() ? "an anonymous sender" : lossy_utf8(message.from_id);
    std::string piece = "\n--- from " + sender + ", " +
                        age_text(std::max<std::int64_t>(0, now - message.created_at)) + ":\n" +
                        lossy_utf8(message.body) + "\n";
    if (reserve + body.size() + piece.size() > limit) break;
    body += piece;
    shown.push_back(message.id);
  }
  const std::size_t left = messages.size() - shown.size();
  if (shown.empty()) {
    return "[owl] Mail for " + me + ": " + std::to_string(left) +
           (left == 1 ? " message waits" : " messages wait") +
           ", too long to show here; read with: owl inbox " + me + " --take\n";
  }
  std::string text = "[owl] Mail for " + me + ": " + std::to_string(shown.size()) +
                     (shown.size() == 1 ? " message" : " messages") + ", oldest first.\n";
  text += body;
  text += "\n" + footer;
  if (left > 0) {
    text += "[owl] " + std::to_string(left) +
            (left == 1 ? " more message waits" : " more messages wait") +
            " (too long to show here); read them with: owl inbox " + me + " --take\n";
  }
  return text;
}

}  // namespace kiv
