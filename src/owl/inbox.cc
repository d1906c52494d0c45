// The inbox command over the spool consumer's operations.
#include "owl/inbox.h"

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"

namespace kiv {

std::string inbox_message_json(const SpoolMessage& message) {
  nlohmann::ordered_json line;
  line["id"] = message.id;
  line["from"] = message.from_id.empty() ? nullptr : nlohmann::ordered_json(message.from_id);
  line["body"] = message.body;
  line["created_at"] = message.created_at;
  // Only on altered rows, so that a reader testing the key finds it
  // missing (false) on every ordinary one.
  if (!message.body_is_utf8) line["lossy"] = true;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
namespace {

using namespace std::chrono_literals;

// A follower sleeps in slices this long, so that a stop is seen soon.
constexpr auto kStopCheck = 50ms;

std::string no_perch(std::string_view id) { return "no perch named " + std::string(id); }

class InboxRun {
 public:
  InboxRun(const Perch& perch, const InboxOptions& options, const InboxSink& sink)
      : perch_(perch), options_(options), sink_(sink) {}

  // Shows (and takes) every pending message after the cursor, part by part,
  // pass after pass until a pass shows nothing: messages queued while one
  // pass runs are met by the next. (A row that cannot be read is never
  // shown, so it cannot keep the passes going.)
  Result<void> drain() {
    for (;;) {
      auto pass = PendingPass::begin(perch_, cursor_);
      if (!pass) return Err{read_error(pass.error().text())};
      bool shown = false;
      while (!pass->done()) {
        auto part = options_.take ? take_part(*pass) : show_part(*pass);
        if (!part) return Err{std::move(part).error()};
        shown = shown || *part;
      }
      if (!shown) return {};
    }
  }

  // Waits for the next poll; false when a stop was asked for.
  bool wait() const {
    auto left = options_.poll;
    while (left > 0ms) {
      if (options_.stop && options_.stop()) return false;
      const auto slice = std::min<std::chrono::milliseconds>(left, kStopCheck);
      std::this_thread::sleep_for(slice);
      left -= slice;
    }
    return !(options_.stop && options_.stop());
  }

  const InboxSummary& summary() const { return summary_; }

 private:
  std::string read_error(const std::string& cause) const {
    return "cannot read the spool of " + perch_.id() + ": " + cause;
  }

  // Writes out one part; false when the sink failed.
  bool write(const std::vector<SpoolMessage>& part) {
    for (const SpoolMessage& message : part) {
      if (!sink_.show(message)) return false;
    }
    return sink_.flush();
  }

  void passed(const std::vector<SpoolMessage>& part) {
    for (const SpoolMessage& message : part) cursor_.pass(message);
    summary_.shown += static_cast<std::int64_t>(part.size());
  }

  // Shows the next part of `pass`; false when it held nothing to show.
  Result<bool> show_part(PendingPass& pass) {
    auto part = pass.read_part(options_.part_bytes);
    if (!part) return Err{read_error(part.error().text())};
    if (part->empty()) return false;
    if (!write(*part)) return Err{std::string(kNotWritten)};
    passed(*part);
    return true;
  }

  // Shows and takes the next part of `pass`; false when it held nothing.
  // The part is marked delivered only after it was written and flushed,
  // under the spool's lock, so that a concurrent taker never shows it too.
  Result<bool> take_part(PendingPass& pass) {
    auto part = pass.take_part(
        options_.part_bytes,
        [this](const std::vector<SpoolMessage>& messages) { return write(messages); }, kWayInbox);
    if (!part) {
      return Err{"cannot take the messages of " + perch_.id() +
                 " (those shown stay pending): " + part.error().text()};
    }
    if (part->messages.empty()) return false;
    if (!part->delivered) return Err{std::string(kNotWritten)};
    passed(part->messages);
    summary_.taken += static_cast<std::int64_t>(part->messages.size());
    return true;
  }

  static constexpr std::string_view kNotWritten =
      "the messages could not be written; none of them was taken";

  const Perch& perch_;
  const InboxOptions& options_;
  const InboxSink& sink_;
  SpoolCursor cursor_;
  InboxSummary summary_;
};

}  // namespace

Result<InboxSummary> read_inbox(std::string_view id, const InboxOptions& options,
                                const InboxSink& sink) {
  // The owlery is resolved first, whatever the id, as for every command.
  const auto perch = Perch::named(Owlery::resolve(), id);
  // Checked first: opening the spool would create the perch.
  if (!perch || !platform::is_directory(perch->dir())) return Err{no_perch(id)};
  InboxRun run(*perch, options, sink);
  if (auto drained = run.drain(); !drained) return Err{std::move(drained).error()};
  if (!options.follow) return run.summary();
  while (run.wait()) {
    // A stopped owl's perch may be removed; reading on would make it again.
    if (!platform::is_directory(perch->dir())) {
      return Err{"the perch of " + std::string(id) + " was removed"};
    }
    // No marker, nothing pending: a poll costs one look at a file.
    if (!platform::exists(perch->has_messages())) continue;
    if (auto drained = run.drain(); !drained) return Err{std::move(drained).error()};
  }
  return run.summary();
}

}  // namespace kiv
