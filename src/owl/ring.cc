// The ring command over send's delivery and the sender's spool.
#include "owl/ring.h"

#include <array>
#include <thread>

#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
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
// process is alive.
bool is_listening(std::string_view sender, const Owlery& owlery) {
  const auto pid = agent_pid(sender, owlery);
  return pid && process_alive(*pid);
}

}  // namespace

bool is_valid_sender(std::string_view sender) {
  return is_valid_owl_id(sender) && is_valid_utf8(sender) && !sender_refusal(sender);
}

Result<RingOutcome> ring_result(std::string_view target, std::string_view sender,
                                std::string_view body, std::chrono::seconds timeout) {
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
    return RingOutcome{std::string(target), RingStatus::NoPerch, std::nullopt};
  }
  const std::string_view trimmed = trim_white_space(body);
  if (trimmed.empty()) return RingOutcome{std::string(target), RingStatus::EmptyMessage, {}};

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
  if (auto delivered = deliver(target, sender, trimmed); !delivered) {
    return error_of(std::move(delivered));
  }
  if (!live) return RingOutcome{std::string(target), RingStatus::Queued, std::nullopt};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (platform::exists(from->has_messages())) {
      auto reply = first_pending_from(*from, target, before);
      if (!reply) {
        return Err{"cannot read the spool of " + std::string(sender) + ": " + reply.error().text()};
      }
      if (*reply) {
        const std::array<std::int64_t, 1> ids{(*reply)->id};
        // Taken by someone else meanwhile (a hook of the sender's session),
        // it is still the reply: returned rather than lost to the ring.
        (void)take_messages(*from, ids, kWayRing);
        return RingOutcome{std::string(target), RingStatus::SentAndReplied,
                           std::move((*reply)->body)};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return Err{no_reply(target, timeout)};
    std::this_thread::sleep_for(kReplyPoll);
  }
}

}  // namespace kiv
