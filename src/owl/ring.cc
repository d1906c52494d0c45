// The ring command over send's delivery and the sender's spool.
#include "owl/ring.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "owl/message_limits.h"
#include "owl/send.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// How often a waiting ring looks for the reply: a stat of ".has-messages",
// and a query only when it is there.
constexpr auto kReplyPoll = 100ms;

std::string no_reply(std::string_view target, std::chrono::seconds timeout) {
  return "no reply from " + std::string(target) + " within " + std::to_string(timeout.count()) +
         " s";
}

// True when `sender` listens over TCP right now: a registry row whose
// process is alive and, where the row says when it started, not a later
// process that the system has given the pid since.
bool is_listening(std::string_view sender, const Owlery& owlery) {
  const auto row = agent_row(sender, owlery);
  return row && row->pid && agent_alive(*row->pid, row->started);
}

// The ring's ".ringing" in the sender's perch, held from before the message
// goes until the ring returns. Best effort: a marker that cannot be written
// only costs the replier the truth about the wait.
class RingingMarker final {
 public:
  RingingMarker(const Perch& perch, std::chrono::system_clock::time_point until)
      : path_(perch.ringing()),
        text_(std::to_string(platform::current_process_id()) + " " +
              std::to_string(unix_seconds(until)) + "\n") {
    raised_ = platform::write_file(path_, text_).has_value();
  }
  RingingMarker(const RingingMarker&) = delete;
  RingingMarker& operator=(const RingingMarker&) = delete;
  ~RingingMarker() {
    if (!raised_) return;
    // Another ring of the same sender may have raised its own since.
    const auto now = platform::read_file(path_, kMarkerLimit);
    if (now && *now == text_) (void)platform::remove_file(path_);
  }

  static constexpr std::size_t kMarkerLimit = 64;

 private:
  std::filesystem::path path_;
  std::string text_;
  bool raised_ = false;
};

// Takes the reply once the ringer has been shown it. Taken by someone else
// meanwhile (a hook of the sender's session), it is still the reply.
void take_reply(const Perch& from, std::int64_t id) {
  const std::array<std::int64_t, 1> ids{id};
  (void)take_messages(from, ids, kWayRing);
}

// The outcome, once shown; an error when it could not be.
Result<RingOutcome> shown(RingOutcome outcome, const RingShow& show) {
  if (!show(outcome)) return Err{std::string("the outcome could not be shown")};
  return outcome;
}

}  // namespace

bool is_valid_sender(std::string_view sender) {
  return is_valid_owl_id(sender) && is_valid_utf8(sender) && !sender_refusal(sender);
}

Result<RingOutcome> ring_result(std::string_view target, std::string_view sender,
                                std::string_view body, std::chrono::seconds timeout,
                                std::stop_token stop) {
  return ring_result(
      target, sender, body, timeout, [](const RingOutcome&) { return true; }, std::move(stop));
}

Result<RingOutcome> ring_result(std::string_view target, std::string_view sender,
                                std::string_view body, std::chrono::seconds timeout,
                                const RingShow& show, std::stop_token stop) {
  if (sender.empty()) return Err{std::string("ring needs a sender: give --from ID or set OWL")};
  if (!is_valid_sender(sender)) return Err{"not a valid sender id: " + std::string(sender)};
  const Owlery owlery = Owlery::resolve();
  const auto from = Perch::named(owlery, sender);
  if (!from) return Err{"not a valid sender id: " + std::string(sender)};
  if (is_listening(sender, owlery)) {
    return Err{std::string(sender) +
               " is listening (owl listen): replies to it arrive at that listener, not "
               "here; use owl send instead"};
  }
  // Classified as send classifies, so the outcomes agree.
  const auto perch = Perch::named(owlery, target);
  const bool live = perch && perch_is_live(*perch);
  if (!live && !(perch && platform::exists(perch->dir()))) {
    return shown(RingOutcome{std::string(target), RingStatus::NoPerch, std::nullopt}, show);
  }
  const std::string_view trimmed = trim_white_space(body);
  if (trimmed.empty()) {
    return shown(RingOutcome{std::string(target), RingStatus::EmptyMessage, {}}, show);
  }

  // Where the reply will land, and what it held before the ring: only a
  // message above this id can be the reply. Opening the spool makes the
  // sender's perch when missing, so the target's send finds it.
  std::int64_t before = 0;
  if (live) {
    auto newest = newest_message_id(*from);
    if (!newest) {
      return Err{"cannot open the spool of " + std::string(sender) + ": " + newest.error().text()};
    }
    before = *newest;
  }
  // Raised before the message goes, so that the quickest reply finds it.
  std::optional<RingingMarker> ringing;
  if (live) ringing.emplace(*from, std::chrono::system_clock::now() + timeout);
  if (auto delivered = deliver(target, sender, trimmed); !delivered) {
    return error_of(std::move(delivered));
  }
  if (!live) return shown(RingOutcome{std::string(target), RingStatus::Queued, std::nullopt}, show);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Before each look: a reply that comes once the caller gave up stays
    // pending for whoever reads the spool next.
    if (stop.stop_requested()) {
      return Err{"ring cancelled while waiting for the reply of " + std::string(target) +
                 " (the message was delivered)"};
    }
    if (platform::exists(from->has_messages())) {
      auto reply = first_pending_from(*from, target, before);
      if (!reply) {
        return Err{"cannot read the spool of " + std::string(sender) + ": " + reply.error().text()};
      }
      if (*reply) {
        const std::int64_t id = (*reply)->id;
        RingOutcome outcome{std::string(target), RingStatus::SentAndReplied,
                            std::move((*reply)->body)};
        // Nothing is taken that the ringer has not been shown: a reply that
        // could not be written waits in the spool for the next reader.
        if (!show(outcome)) {
          return Err{"the reply from " + std::string(target) + " could not be shown; it stays in " +
                     std::string(sender) + "'s inbox"};
        }
        take_reply(*from, id);
        return outcome;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return Err{no_reply(target, timeout)};
    std::this_thread::sleep_for(kReplyPoll);
  }
}

std::optional<std::chrono::seconds> ring_wait_left(std::string_view id) {
  const auto perch = Perch::named(Owlery::resolve(), id);
  if (!perch) return std::nullopt;
  const auto text = platform::read_file(perch->ringing(), RingingMarker::kMarkerLimit);
  const auto written = platform::last_write_time(perch->ringing());
  if (!text || !written) return std::nullopt;
  std::string_view rest = *text;
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || rest.empty() || rest.back() != '\n') return std::nullopt;
  const auto pid = parse_decimal(rest.substr(0, blank), 0xFFFFFFFFu);
  const auto until =
      parse_decimal(rest.substr(blank + 1, rest.size() - blank - 2), std::uint64_t{1} << 62);
  if (!pid || !until) return std::nullopt;
  const std::int64_t left =
      static_cast<std::int64_t>(*until) - unix_seconds(std::chrono::system_clock::now());
  if (left < 0) return std::nullopt;
  // A pid the system has given to a later process is not the ring's.
  if (!record_writer_alive(static_cast<std::uint32_t>(*pid), *written)) return std::nullopt;
  return std::chrono::seconds(left);
}

}  // namespace kiv
