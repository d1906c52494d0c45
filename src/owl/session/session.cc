// The hook events of an agent session: joining, hearing mail, leaving.
#include "owl/session/session.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/names.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/list.h"
#include "owl/listen.h"
#include "owl/session/host_process.h"
#include "owl/session/idle_waiter.h"

namespace kiv {
namespace {

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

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
  if (const auto session = SessionId::parse(input.session_id))
    id = lookup_session(owlery, *session);
  if (!id && options.owl_env && !options.owl_env->empty()) id = options.owl_env;
  if (!id) return std::optional<Perch>{};
  if (!valid_id(*id))
    return Err{"the session's owl id " + lossy_utf8(*id) + " cannot name a perch"};
  return Perch::named(owlery, *id);
}

// The host process recorded in the perch's "info.json", when it still runs
// and started by the record's write (a pid reused since is not it).
std::optional<std::uint32_t> live_recorded_host(const Perch& perch, const InfoJson& info) {
  const auto* pid = std::get_if<std::uint32_t>(&info.pid);
  if (!pid || *pid == 0) return std::nullopt;
  std::optional<std::chrono::system_clock::time_point> written;
  if (auto time = platform::last_write_time(perch.info_json())) written = *time;
  if (!record_writer_alive(*pid, written)) return std::nullopt;
  return *pid;
}

// True when a session start of `session` from `host` may take the perch: no
// owl is live there and no other live session host holds it (a host between
// the end and the start of a /clear holds its perch without "ready"), or
// the perch is this session's or this host's own.
bool perch_is_free_for(const Perch& perch, const SessionId& session, std::uint32_t host) {
  const auto info = read_info_json(perch);
  if (info && info->session_id == session.text()) return true;
  const auto holder = info ? live_recorded_host(perch, *info) : std::nullopt;
  if (holder && *holder == host) return true;
  if (perch_is_live(perch)) return false;
  return !(holder && info->mode == "hook");
}

// The first of base, base-2, base-3, ... whose perch is free for this
// session (perch_is_free_for).
std::string unique_id(const Owlery& owlery, const std::string& base, const SessionId& session,
                      std::uint32_t host) {
  for (int n = 1; n < 1000; ++n) {
    const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    const auto perch = Perch::named(owlery, candidate);
    if (!perch) continue;
    if (perch_is_free_for(*perch, session, host)) return candidate;
  }
  return base + "-" + new_session_id().substr(0, 8);
}

// The perches of the owlery whose hook session record names `host` as its
// live process, by name.
std::vector<Perch> perches_held_by(const Owlery& owlery, std::uint32_t host) {
  std::vector<Perch> held;
  auto entries = platform::list_directory(owlery.dir());
  if (!entries) return held;
  std::sort(entries->begin(), entries->end());
  for (const auto& entry : *entries) {
    const Perch perch = Perch::listed(owlery, entry);
    if (!perch.has_valid_name() || !platform::is_directory(perch.dir())) continue;
    const auto info = read_info_json(perch);
    if (!info || info->mode != "hook") continue;
    if (live_recorded_host(perch, *info) == host) held.push_back(perch);
  }
  return held;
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
// its last lines already say the same (a resumed session). A file whose
// last line has no line feed gets one first, so that no export is glued to
// it; anything but a regular file (a FIFO would block) is refused.
Result<void> persist_environment(const std::filesystem::path& file, std::string_view id) {
  std::string lines = "export OWL=" + shell_quoted(id) + "\nexport LIVE=1\n";
  if (const auto old = platform::read_file(file)) {
    if (old->ends_with(lines)) return {};
    if (!old->empty() && !old->ends_with('\n')) lines.insert(0, "\n");
  } else if (!platform::is_gone(file)) {
    return Err{"cannot read " + platform::display_path(file) + ": " + old.error().text};
  }
  if (auto appended = platform::append_file(file, lines); !appended) {
    return Err{"cannot append to " + platform::display_path(file) + ": " + appended.error().text};
  }
  return {};
}

std::string welcome_text(std::string_view id, const std::vector<std::string>& online,
                         const std::string& owl) {
  const std::string me = id_word(id);
  std::string text = "[owl] You are the owl " + quoted_id(id) +
                     ": other agent sessions on this machine can send you messages, and you "
                     "them.\n";
  if (online.empty()) {
    text += "No other owl is online now.\n";
  } else {
    // Bounded, so that the welcome leaves most of the host's cap to mail.
    constexpr std::size_t kMostOnlineText = 2000;
    text += "Online now:";
    std::size_t listed = 0;
    std::size_t length = 0;
    for (const std::string& other : online) {
      const std::string word = " " + id_word(other);
      if (length + host_length(word) > kMostOnlineText) break;
      length += host_length(word);
      text += word;
      ++listed;
    }
    if (listed < online.size()) {
      text += " and " + std::to_string(online.size() - listed) + " more (owl list)";
    }
    text += "\n";
  }
  text += "Send: " + owl + " send TARGET 'message' --from " + me + "   (a long message: " + owl +
          " send TARGET - --from " + me + " < file)\n";
  text +=
      "Reply to a message by sending to its sender the same way. To wait for an answer: " + owl +
      " ring TARGET 'message'.\n";
  text +=
      "New messages appear here at your next prompt or tool call; read them any time with: " + owl +
      " inbox " + me + " --take\n";
  return text;
}

std::vector<std::string> others_online(std::string_view id) {
  std::vector<std::string> ids;
  for (const AgentEntry& entry : list_result(true, false, false).online) {
    if (entry.id != id) ids.push_back(entry.id);
  }
  return ids;
}

// What a session start claimed under the session lock.
struct Claim {
  Perch perch;
  std::string started;
};

// Picks the session's id and claims its perch ("info.json", the cache line,
// "ready"), all under the session lock: two starts never pass this at once,
// so they never pick the same id. The id is, in order: --id; the perch this
// host process already holds (a resume, /clear or compact keeps its owl,
// whatever its session id); the cache's id for this session while its
// perch is free for it; a free one made from the project's name.
Result<Claim> claim_perch(const Owlery& owlery, const SessionId& session, std::uint32_t host,
                          const HookInput& input, const HookOptions& options) {
  auto lock = SessionLock::take(owlery);
  if (!lock) return Err{lock.error()};
  const std::vector<Perch> held = perches_held_by(owlery, host);
  std::optional<std::string> id = options.id;
  if (!id && !held.empty()) {
    id = held.front().id();
    // Of several (left by an older version), the one this session had.
    const auto cached = lookup_session(owlery, session);
    for (const Perch& perch : held) {
      if (cached && perch.id() == *cached) id = perch.id();
    }
  }
  if (!id) {
    if (auto cached = lookup_session(owlery, session)) {
      if (!valid_id(*cached)) {
        return Err{"the session cache maps this session to " + lossy_utf8(*cached) +
                   ", which cannot name a perch"};
      }
      const auto perch = Perch::named(owlery, *cached);
      if (!new_owl_id_refusal(*cached) && perch_is_free_for(*perch, session, host)) id = *cached;
    }
  }
  if (!id) {
    const std::string& place =
        options.project_dir && !options.project_dir->empty() ? *options.project_dir : input.cwd;
    id = unique_id(owlery, id_from_directory(place), session, host);
  }
  const Perch perch = *Perch::named(owlery, *id);
  if (auto made = platform::create_private_directory(perch.dir()); !made) {
    return Err{"cannot create the perch " + platform::display_path(perch.dir()) + ": " +
               made.error().text};
  }
  // A resumed session, or another session of the same host process, keeps
  // the moment the owl first started.
  std::string started = iso8601_utc(std::chrono::system_clock::now());
  if (const auto old = read_info_json(perch)) {
    if (old->session_id == session.text() || live_recorded_host(perch, *old) == host) {
      started = old->started;
    }
  }
  const std::string info = hook_info_json(*id, started, host, session.text(), input.cwd);
  if (auto written = platform::replace_file(perch.info_json(), info); !written) {
    return Err{"cannot write " + platform::display_path(perch.info_json()) + ": " +
               written.error().text};
  }
  if (auto remembered = remember_session(*lock, owlery, session, *id); !remembered) {
    return Err{remembered.error()};
  }
  if (auto raised = platform::replace_file(perch.ready(), ""); !raised) {
    return Err{"cannot write " + platform::display_path(perch.ready()) + ": " +
               raised.error().text};
  }
  // A new start (a resume or /clear included) begins a new run of stops.
  (void)platform::remove_file(perch.stop_blocks());
  // One owl per host process: any other perch this host held goes offline.
  for (const Perch& other : held) {
    if (other.dir() != perch.dir()) (void)platform::remove_file(other.ready());
  }
  return Claim{perch, started};
}

Result<HookAnswer> start_session(const HookInput& input, const HookOptions& options) {
  // Checked before the home is resolved, so that refused input creates
  // nothing.
  const auto session = SessionId::parse(input.session_id);
  if (!session) return Err{"the hook input has no usable \"session_id\""};
  if (options.id && !valid_id(*options.id)) {
    return Err{"--id " + lossy_utf8(*options.id) + " cannot name a perch"};
  }
  if (options.id) {
    if (const auto refused = new_owl_id_refusal(*options.id)) {
      return Err{"--id " + lossy_utf8(*options.id) + " " + *refused};
    }
  }
  const auto host = options.pid ? options.pid : find_host_process();
  if (!host) return Err{"cannot find the session's process above this hook; give it with --pid"};

  const Owlery owlery = Owlery::resolve();
  if (auto blocked = owlery_file_blocked(owlery.dir(), names::kSessionFileNames)) {
    return Err{"cannot keep the session cache: " + *blocked};
  }
  // A cache line that names no perch is refused before anything is made.
  if (auto cached = lookup_session(owlery, *session); cached && !valid_id(*cached)) {
    return Err{"the session cache maps this session to " + lossy_utf8(*cached) +
               ", which cannot name a perch"};
  }
  auto claim = claim_perch(owlery, *session, *host, input, options);
  if (!claim) return error_of(std::move(claim));
  const Perch& perch = claim->perch;
  const std::string& id = perch.id();
  // The doctor expects the whole layout; a session is often the first user
  // of a new home.
  const auto home = owlery.dir().parent_path();
  for (const char* name : names::kHomeLayout) (void)platform::create_directories(home / name);
  // The owl is claimed by now: an environment file that cannot take the
  // exports costs the shell its OWL, not the session its owl.
  std::string unexported;
  if (options.env_file) {
    if (auto persisted = persist_environment(*options.env_file, id); !persisted) {
      unexported = "[owl] OWL is not set in your shell (" + persisted.error() + "); give --from " +
                   id_word(id) + " where a command needs your id.\n";
    }
  }

  HookAnswer answer;
  const std::string owl =
      options.owl_program ? shell_quoted(lossy_utf8(platform::display_path(*options.owl_program)))
                          : std::string("owl");
  answer.out = welcome_text(id, others_online(id), owl) + unexported;
  answer.event = HookEvent::SessionStart;
  // The mail waiting is shown with the welcome when it is written.
  if (platform::exists(perch.has_messages())) answer.perch = perch;
  return answer;
}

Result<HookAnswer> hear_mail(HookEvent event, const HookInput& input, const HookOptions& options) {
  const auto owlery = existing_owlery();
  if (!owlery) return HookAnswer{};
  auto found = session_perch(*owlery, input, options);
  if (!found) return error_of(std::move(found));
  if (!*found) return HookAnswer{};
  const Perch& perch = **found;
  // The user is back: the session is no longer idle.
  if (event == HookEvent::Prompt) end_idle_wait(perch);
  // The path taken before nearly every prompt: one look at the marker, no
  // database opened.
  if (!platform::exists(perch.has_messages())) return HookAnswer{};

  if (event == HookEvent::Stop && options.no_wake) {
    const auto count = pending_count(perch);
    if (!count) return Err{"cannot read the spool of " + perch.id() + ": " + count.error().message};
    if (*count == 0) {
      // Nothing pending: only a stale marker is left, which the consumer
      // lowers without showing anything.
      TakeRequest request;
      request.way = TakeWay::Stop;
      (void)take_pending(perch, request,
                         [](const PendingPart&) { return std::vector<std::int64_t>{}; });
      return HookAnswer{};
    }
    HookAnswer note;
    note.out = system_message_json("[owl] " + std::to_string(*count) + " message(s) wait for " +
                                   id_word(perch.id()) + "; read them with: owl inbox " +
                                   id_word(perch.id()) + " --take");
    return note;
  }
  HookAnswer answer;
  answer.perch = perch;
  answer.event = event;
  answer.stop_hook_active = input.stop_hook_active;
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
  if (const auto session = SessionId::parse(input.session_id)) {
    forget_session_key(*owlery, *session);
  }
  return HookAnswer{};
}

// How many stops in a row the session's stop hook has refused.
int stop_blocks(const Perch& perch) {
  const auto text = platform::read_file(perch.stop_blocks(), 16);
  if (!text) return 0;
  const auto count = parse_decimal(trim_white_space(*text), 1000);
  return count ? static_cast<int>(*count) : 0;
}

// The mail events of the main agent's session. A subagent's events take
// nothing (its context is not the main agent's), nor does a post-tool event
// whose answer the host may drop; a stop is refused at most kMaxStopBlocks
// times in a row, then only reports.
Result<HookAnswer> answer_mail_event(HookEvent event, const HookInput& input,
                                     const HookOptions& options) {
  if (input.from_subagent) return HookAnswer{};
  if (event == HookEvent::PostTool && input.context_dropped) return HookAnswer{};
  if (event != HookEvent::Prompt && event != HookEvent::Stop) {
    return hear_mail(event, input, options);
  }
  const auto owlery = existing_owlery();
  if (!owlery) return HookAnswer{};
  auto found = session_perch(*owlery, input, options);
  if (!found || !*found) return hear_mail(event, input, options);
  const Perch& perch = **found;
  if (event == HookEvent::Prompt) {
    // A prompt between stops, mail or not: the count starts again.
    (void)platform::remove_file(perch.stop_blocks());
    return hear_mail(event, input, options);
  }
  if (!platform::exists(perch.has_messages())) return HookAnswer{};
  const int blocks = stop_blocks(perch);
  HookOptions bounded = options;
  if (blocks >= kMaxStopBlocks) bounded.no_wake = true;
  // A refusal is counted when it is written (write_answer).
  return hear_mail(event, input, bounded);
}

}  // namespace

std::optional<HookEvent> hook_event_named(std::string_view name) {
  if (name == "session-start") return HookEvent::SessionStart;
  if (name == "prompt") return HookEvent::Prompt;
  if (name == "post-tool") return HookEvent::PostTool;
  if (name == "stop") return HookEvent::Stop;
  if (name == "session-end") return HookEvent::SessionEnd;
  if (name == "idle") return HookEvent::Idle;
  return std::nullopt;
}

Result<HookAnswer> answer_hook(HookEvent event, const HookInput& input,
                               const HookOptions& options) {
  switch (event) {
    case HookEvent::SessionStart:
      return start_session(input, options);
    case HookEvent::SessionEnd:
      return end_session(input, options);
    case HookEvent::Idle:
      return HookAnswer{};
    default:
      return answer_mail_event(event, input, options);
  }
}

Result<std::optional<Perch>> hook_session_perch(const HookInput& input,
                                                const HookOptions& options) {
  const auto owlery = existing_owlery();
  if (!owlery) return std::optional<Perch>{};
  return session_perch(*owlery, input, options);
}

namespace {

TakeWay take_way_of(HookEvent event) {
  switch (event) {
    case HookEvent::SessionStart:
      return TakeWay::SessionStart;
    case HookEvent::PostTool:
      return TakeWay::PostTool;
    case HookEvent::Stop:
      return TakeWay::Stop;
    default:
      return TakeWay::Prompt;
  }
}

}  // namespace

std::string mail_answer(HookEvent event, std::string_view preface, const MailText& mail,
                        bool stop_hook_active) {
  switch (event) {
    case HookEvent::SessionStart:
      if (mail.text.empty()) return std::string(preface);
      return std::string(preface) + "\n" + mail.text;
    case HookEvent::Stop:
      // What waits but cannot be shown here (too long) is named once; once
      // the session went on for it, stopping again is not refused for ever.
      if (mail.text.empty() || (mail.shown.empty() && stop_hook_active)) return {};
      return block_stop_json(mail.text);
    case HookEvent::PostTool:
      if (mail.text.empty()) return {};
      return additional_context_json("PostToolUse", mail.text);
    default:
      if (mail.text.empty()) return {};
      return additional_context_json("UserPromptSubmit", mail.text);
  }
}

Result<void> write_answer(const HookAnswer& answer, const AnswerWriter& write) {
  static constexpr std::string_view kNotWritten =
      "cannot write to standard output; the messages stay pending";
  if (!answer.perch) {
    if (!answer.out.empty() && !write(answer.out)) return Err{std::string(kNotWritten)};
    return {};
  }
  const Perch& perch = *answer.perch;
  // The room the preface leaves, and the line feed that parts them.
  const std::size_t before = answer.out.empty() ? 0 : host_length(answer.out) + 1;
  const std::size_t budget = before < kHostTextCap ? kHostTextCap - before : 0;
  TakeRequest request;
  request.way = take_way_of(answer.event);
  // Every message that could fit is in the part: a character is at most
  // three bytes per unit the host counts. A body too long to fit counts
  // little, so those ahead of short ones do not hide them.
  request.max_bytes = 3 * kHostTextCap + 3;
  request.max_counted_bytes = kHostTextCap / 8;
  // Of a body too long to show only a prefix is read: it is named, not shown.
  request.max_body_bytes = kShownBodyBytes;
  bool written = false;
  auto taken = take_pending(
      perch, request, [&](const PendingPart& part) -> std::optional<std::vector<std::int64_t>> {
        const MailText mail =
            mail_text(perch.id(), part.messages, part.later, now_seconds(), budget);
        const std::string out =
            mail_answer(answer.event, answer.out, mail, answer.stop_hook_active);
        if (!out.empty() && !write(out)) return std::nullopt;
        written = true;
        // A stop answers only to refuse: one more refusal in a row.
        if (answer.event == HookEvent::Stop && !out.empty()) {
          (void)platform::replace_file(perch.stop_blocks(),
                                       std::to_string(stop_blocks(perch) + 1) + "\n");
        }
        return mail.shown;
      });
  if (taken && !taken->messages.empty() && !taken->written) return Err{std::string(kNotWritten)};
  if (!written) {
    // No mail was shown: the preface alone (a welcome is never lost to a
    // spool that cannot be read).
    if (!answer.out.empty() && !write(answer.out)) return Err{std::string(kNotWritten)};
    if (!taken && answer.event != HookEvent::SessionStart) {
      return Err{"cannot read the spool of " + perch.id() + ": " + taken.error().text()};
    }
    return {};
  }
  if (!taken) {
    return Err{"the messages shown stay pending: cannot mark them delivered: " +
               taken.error().text()};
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
  // A leading '.' or '-' would make an owlery file's name or a flag.
  id.erase(0, std::min(id.find_first_not_of(".-"), id.size()));
  if (id.size() > 64) {
    std::size_t end = 64;
    while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
    id.resize(end);
  }
  if (!valid_id(id) || new_owl_id_refusal(id)) return "owl";
  return id;
}

}  // namespace kiv
