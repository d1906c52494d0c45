// The stop command: end owls' processes, forget their sessions, then clean
// their perches or remove them.
#include "owl/stop.h"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "owl/perch_listing.h"
#include "owl/progress.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr auto kBetweenPasses = 500ms;
// How much later than the metadata's last write a process may seem to have
// started and still be taken for its writer: the two times come from
// different clocks, and file systems keep write times coarsely (FAT in two
// seconds).
constexpr auto kClockSlack = 2s;
// An "info.json" that exists but cannot be read may be caught mid-rewrite by
// its owl; it is read again, a few milliseconds apart, for this long before
// the perch goes.
constexpr auto kRereadWindow = 300ms;

// Ends the process whose pid the perch records, without waiting for it, if
// that process could have written the record: one that started after the
// record was written bears a reused pid (after a reboot or a wrap-around).
void end_owl_process(const Perch& perch) {
  const auto pid = read_pid(perch);
  if (!pid) return;
  // A recorded pid may name anything, this command included; ending that
  // would leave the stop half done.
  if (*pid == platform::current_process_id()) return;
  const auto written = platform::last_write_time(perch.info_json());
  if (!written) return;
  (void)platform::terminate_process_started_by(*pid, *written + kClockSlack);
}

// The metadata for settling: a file that exists but does not read is given
// a short while to become readable, since its owl may be rewriting it in
// place; a missing one counts at once.
std::optional<InfoJson> read_metadata_for_settling(const Perch& perch) {
  auto info = read_info_json(perch);
  const auto deadline = std::chrono::steady_clock::now() + kRereadWindow;
  // Pauses of uneven length: an owl that rewrites on a fixed period would
  // otherwise be met at the same point of its rewrite every time.
  std::minstd_rand jitter(
      static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  while (!info && platform::exists(perch.info_json()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + jitter() % 8000));
    info = read_info_json(perch);
  }
  return info;
}

// Cleans a perch whose owl has a known state other than working; removes
// the whole perch otherwise. Links in it, or the perch path itself when it
// is a link, are removed as links and their targets stay.
void settle_perch(const Perch& perch) {
  const auto info = read_metadata_for_settling(perch);
  if (!info || info->state == OwlState::Working) {
    (void)platform::remove_tree(perch.dir());
  } else {
    clean_perch(perch);
  }
}

void termination_pass(const Owlery& owlery, std::string_view step) {
  const auto perches = list_perches(owlery);
  if (!perches) return;
  std::size_t done = 0;
  for (const auto& perch : *perches) {
    report_progress(step, ++done, perches->size());
    end_owl_process(perch);
  }
}

StopOutcome stop_single(const Owlery& owlery, std::string_view id) {
  const auto perch = Perch::named(owlery, id);
  if (perch) {
    end_owl_process(*perch);
    (void)platform::write_file(perch->poison(), "");
  }
  forget_session(owlery, id);
  if (perch) settle_perch(*perch);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
  const Owlery owlery = Owlery::resolve();
  termination_pass(owlery, "Stopping owls");
  std::this_thread::sleep_for(kBetweenPasses);
  // Pids are read afresh: one recorded since the first pass is ended too.
  termination_pass(owlery, "Stopping owls (second pass)");
  clear_session_cache(owlery);

  StopOutcome outcome{{}, StopMode::All};
  if (const auto perches = list_perches(owlery)) {
    for (const auto& perch : *perches) {
      report_progress("Cleaning perches", outcome.stopped.size() + 1, perches->size());
      // The perch is reached by its native name; the lossy text is only the
      // name the outcome shows.
      settle_perch(perch);
      outcome.stopped.push_back(perch.id());
    }
  }
  return outcome;
}

}  // namespace

Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all) {
  if (all) return stop_all();
  if (id) return stop_single(Owlery::resolve(), *id);
  return Err{std::string(kStopNeedsTarget)};
}

std::vector<StoppedOwl> stop_each(const std::vector<std::string>& ids) {
  const Owlery owlery = Owlery::resolve();
  std::vector<StoppedOwl> stopped;
  stopped.reserve(ids.size());
  for (const auto& id : ids) {
    const auto perch = Perch::named(owlery, id);
    // A dangling link still names something the stop removes.
    const bool had_perch = perch && !platform::is_gone(perch->dir());
    stopped.push_back(StoppedOwl{stop_single(owlery, id), had_perch});
  }
  return stopped;
}

void clean_perch(const Perch& perch) {
  for (const auto& marker :
       {perch.ready(), perch.poison(), perch.idle_ready(), perch.has_messages()}) {
    (void)platform::remove_file(marker);
  }
  // Only an inbox that is a real directory: one that is a link would lead
  // the removal to message files elsewhere.
  (void)platform::remove_files_in(perch.inbox(), names::is_inbox_message);
}

}  // namespace kiv
