// The idle waiter of a session: one per session, asleep on the perch's
// change notice until mail comes, the session ends or a newer waiter takes
// over.
#include "owl/session/idle_waiter.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/owlery/liveness.h"
#include "common/platform/directory_watch.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/listen.h"
#include "owl/mail_text.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// The wakes recorded in ".idle-wakes" that lie within `window` of `now`,
// oldest first. A missing or garbled file counts no wake.
std::vector<std::int64_t> recent_wakes(const Perch& perch, std::int64_t now,
                                       std::chrono::seconds window) {
  std::vector<std::int64_t> wakes;
  const auto text = platform::read_file(perch.idle_wakes(), 4096);
  if (!text) return wakes;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (const auto at = parse_decimal(std::string_view(*text).substr(start, end - start),
                                      static_cast<std::uint64_t>(INT64_MAX))) {
      const auto seconds = static_cast<std::int64_t>(*at);
      if (seconds <= now && now - seconds < window.count()) wakes.push_back(seconds);
    }
    start = end + 1;
  }
  std::sort(wakes.begin(), wakes.end());
  return wakes;
}

void write_wakes(const Perch& perch, const std::vector<std::int64_t>& wakes) {
  std::string text;
  for (const std::int64_t at : wakes) text += std::to_string(at) + "\n";
  (void)platform::replace_file(perch.idle_wakes(), text);
}

std::string minutes_text(std::chrono::seconds window) {
  const auto minutes = window.count() / 60;
  if (minutes * 60 == window.count()) return std::to_string(minutes) + " minutes";
  return std::to_string(window.count()) + " seconds";
}

// What the last wake the bound allows says after its mail.
std::string bound_note(const IdleBounds& bounds) {
  return "\n[owl] This session has now been woken " + std::to_string(bounds.max_wakes) +
         " times within " + minutes_text(bounds.window) +
         " without a prompt from its user, the most it is woken: mail that comes next waits for "
         "the user's next prompt (or until those " +
         minutes_text(bounds.window) + " have passed).\n";
}

// The session as "info.json" records it when the waiter starts.
struct Session {
  std::string session_id;
  std::uint32_t pid = 0;
  std::optional<std::chrono::system_clock::time_point> written;
};

std::optional<Session> session_of(const Perch& perch) {
  const auto info = read_info_json(perch);
  if (!info || !std::holds_alternative<std::uint32_t>(info->pid)) return std::nullopt;
  Session session{info->session_id, std::get<std::uint32_t>(info->pid), std::nullopt};
  if (const auto at = platform::last_write_time(perch.info_json())) session.written = *at;
  return session;
}

// True while the session the waiter began in goes on: "ready" stands,
// "info.json" still names it, and its host process runs.
bool session_goes_on(const Perch& perch, const Session& session) {
  if (!platform::exists(perch.ready())) return false;
  const auto info = read_info_json(perch);
  if (!info || info->session_id != session.session_id) return false;
  if (!std::holds_alternative<std::uint32_t>(info->pid) ||
      std::get<std::uint32_t>(info->pid) != session.pid) {
    return false;
  }
  return record_writer_alive(session.pid, session.written);
}

bool is_current(const Perch& perch, const std::string& token) {
  const auto text = platform::read_file(perch.idle_ready(), 4096);
  return text && *text == token;
}

// Ends the wait of the current waiter: its marker goes, unless a newer
// waiter raised its own meanwhile.
void lower_marker(const Perch& perch, const std::string& token) {
  if (is_current(perch, token)) (void)platform::remove_file(perch.idle_ready());
}

}  // namespace

Result<WakeDelivery> take_wake_mail(const Perch& perch, std::string_view note,
                                    const WakeWriter& write) {
  // The same text as a stop's reason, within the host's cap with the note
  // after it; exactly what it shows is taken, through the one consumer.
  const std::size_t note_length = host_length(note);
  const std::size_t budget = kHostTextCap > note_length ? kHostTextCap - note_length : 0;
  TakeRequest request;
  request.way = TakeWay::IdleWaiter;
  request.max_bytes = 3 * kHostTextCap + 3;
  request.max_counted_bytes = kHostTextCap / 8;
  // Of a body too long to show only a prefix is read: it is named, not shown.
  request.max_body_bytes = kShownBodyBytes;
  bool write_failed = false;
  auto taken = take_pending(
      perch, request, [&](const PendingPart& part) -> std::optional<std::vector<std::int64_t>> {
        const MailText mail =
            mail_text(perch.id(), part.messages, part.later, now_seconds(), budget);
        // No message fits: nothing to wake the session with.
        if (mail.shown.empty()) return std::vector<std::int64_t>{};
        if (!write(mail.text + std::string(note))) {
          write_failed = true;
          return std::nullopt;
        }
        return mail.shown;
      });
  if (!taken) return Err{"cannot take the mail of " + perch.id() + ": " + taken.error().text()};
  if (write_failed) return WakeDelivery::WriteFailed;
  if (!taken->taken.empty()) return WakeDelivery::Written;
  return WakeDelivery::Nothing;
}

Result<IdleEnding> wait_idle(const HookInput& input, const HookOptions& options,
                             const IdleBounds& bounds, const WakeWriter& write) {
  auto found = hook_session_perch(input, options);
  if (!found) return error_of(std::move(found));
  if (!*found) return IdleEnding::Quiet;
  const Perch perch = **found;
  const auto session = session_of(perch);
  // Only the session that the perch records waits in it.
  if (!session || (!input.session_id.empty() && session->session_id != input.session_id)) {
    return IdleEnding::Quiet;
  }
  if (!session_goes_on(perch, *session)) return IdleEnding::Quiet;

  // Watching starts before the marker is raised, so that nothing done after
  // it is missed.
  auto watch = platform::DirectoryWatch::open(perch.dir());
  if (!watch)
    return Err{"cannot watch " + platform::display_path(perch.dir()) + ": " + watch.error().text};
  const std::string token =
      "waiter " + std::to_string(platform::current_process_id()) + " " + new_session_id() + "\n";
  if (auto raised = platform::replace_file(perch.idle_ready(), token); !raised) {
    return Err{"cannot write " + platform::display_path(perch.idle_ready()) + ": " +
               raised.error().text};
  }

  // Mail pending already is the stop hook's, which runs beside this one and
  // shows it; the first look at it comes a tick later, when that is done,
  // or at the first change (the changes of the raise itself are passed).
  (void)watch->wait(std::chrono::milliseconds(0));
  const auto deadline = Clock::now() + bounds.lifetime;
  const auto first_look = Clock::now() + bounds.tick;
  bool looked = false;
  bool look = false;
  std::optional<std::int64_t> bound_ends;  // when the wake bound lets mail through again
  for (;;) {
    // Superseded, or the user prompted: the marker belongs to someone else.
    if (!is_current(perch, token)) return IdleEnding::Quiet;
    if (!session_goes_on(perch, *session) || Clock::now() >= deadline) {
      lower_marker(perch, token);
      return IdleEnding::Quiet;
    }
    const std::int64_t now = now_seconds();
    if (bound_ends && now >= *bound_ends) look = true;
    if (!looked && Clock::now() >= first_look) look = true;
    if (look) looked = true;
    if (look && platform::exists(perch.has_messages())) {
      bound_ends.reset();
      auto wakes = recent_wakes(perch, now, bounds.window);
      if (static_cast<int>(wakes.size()) < bounds.max_wakes) {
        const bool last = static_cast<int>(wakes.size()) + 1 == bounds.max_wakes;
        // Counted before the text goes out, so that a wake is never missed
        // from the count; the marker goes before the text, so that the new
        // turn does not see the session idle.
        auto delivered = take_wake_mail(perch, last ? bound_note(bounds) : std::string(),
                                        [&](std::string_view text) {
                                          // A prompt that came meanwhile shows
                                          // the mail itself.
                                          if (!is_current(perch, token)) return false;
                                          auto counted = wakes;
                                          counted.push_back(now);
                                          write_wakes(perch, counted);
                                          lower_marker(perch, token);
                                          return write(text);
                                        });
        if (!delivered) {
          lower_marker(perch, token);
          return error_of(std::move(delivered));
        }
        if (*delivered == WakeDelivery::Written) return IdleEnding::Mail;
        if (*delivered == WakeDelivery::WriteFailed) {
          // Nothing reached the host: the wake did not happen.
          write_wakes(perch, wakes);
          return IdleEnding::Quiet;
        }
      } else {
        bound_ends = wakes.front() + bounds.window.count();
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto changed = watch->wait(std::clamp(left, std::chrono::milliseconds(0), bounds.tick));
    if (!changed) {
      lower_marker(perch, token);
      return Err{changed.error().text};
    }
    look = *changed;
  }
}

void end_idle_wait(const Perch& perch) {
  // The marker first: a waiter that sees the count go must already find
  // itself ended, or it would wake past its bound.
  const bool waiting = platform::remove_file(perch.idle_ready()).has_value();
  (void)platform::remove_file(perch.idle_wakes());
  if (!waiting) return;
  // A waiter that found itself current before the marker went holds the
  // spool's write lock until its take is committed; one that looks later
  // sees the marker gone and takes nothing. Waiting for the lock once here
  // lets the caller read the spool after such a take, so no message is
  // shown by both.
  if (auto connection = open_spool(perch); connection && connection->exec("BEGIN IMMEDIATE")) {
    (void)connection->exec("ROLLBACK");
  }
}

}  // namespace kiv
