// The stop command: end owls' processes, forget their sessions, then clean
// their perches or remove them.
#include "owl/stop.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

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
// An "info.json" that exists but cannot be read may be caught mid-rewrite by
// its owl; it is read again, a few milliseconds apart, for this long before
// its pid is given up or the perch goes.
constexpr auto kRereadWindow = 300ms;
// How long a listener asked to stop may take to drain before it is ended
// outright: more than its longest drain.
constexpr auto kListenerEndWait = 4000ms;

bool is_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

// Reads metadata that may be caught mid-rewrite by its owl: a file that
// exists but does not read is read again, a few milliseconds apart, until
// the window closes; a missing one counts at once. One window serves a whole
// pass over the perches, so that many unreadable perches cost it once.
class RereadWindow final {
 public:
  RereadWindow()
      : deadline_(std::chrono::steady_clock::now() + kRereadWindow),
        // Pauses of uneven length: an owl that rewrites on a fixed period
        // would otherwise be met at the same point of its rewrite every time.
        jitter_(static_cast<std::uint_fast32_t>(
            std::chrono::steady_clock::now().time_since_epoch().count())) {}

  std::optional<InfoJson> read(const Perch& perch) {
    auto info = read_info_json(perch);
    while (!info && platform::exists(perch.info_json()) &&
           std::chrono::steady_clock::now() < deadline_) {
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + jitter_() % 8000));
      info = read_info_json(perch);
    }
    return info;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::minstd_rand jitter_;
};

// Ends the process whose pid the perch records, without waiting for it, if
// that process could have written the record: one that started after the
// record was written bears a reused pid (after a reboot or a wrap-around).
//
// A listener is asked first, and given kListenerEndWait to end: it stops
// taking new messages and reads what was already sent to it, which ending it
// outright would lose.
void end_owl_process(const Perch& perch, RereadWindow& window) {
  const auto info = window.read(perch);
  if (!info) return;
  const auto* pid = std::get_if<std::uint32_t>(&info->pid);
  if (pid == nullptr) return;
  // A recorded pid may name anything, this command included; ending that
  // would leave the stop half done.
  if (*pid == platform::current_process_id()) return;
  const auto written = platform::last_write_time(perch.info_json());
  if (!written) return;
  if (info->state == OwlState::Listener &&
      platform::terminate_process_started_by(*pid, *written + kClockSlack,
                                             platform::Ending::Orderly)) {
    const auto deadline = std::chrono::steady_clock::now() + kListenerEndWait;
    while (platform::process_alive(*pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!platform::process_alive(*pid)) return;
  }
  (void)platform::terminate_process_started_by(*pid, *written + kClockSlack);
}

// Cleans a perch whose owl has a known state other than working; removes
// the whole perch otherwise. Links in it, or the perch path itself when it
// is a link, are removed as links and their targets stay.
void settle_perch(const Perch& perch, RereadWindow& window) {
  const auto info = window.read(perch);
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
  RereadWindow window;
  for (const auto& perch : *perches) {
    report_progress(step, ++done, perches->size());
    end_owl_process(perch, window);
  }
}

StopOutcome stop_single(const Owlery& owlery, std::string_view id) {
  const auto perch = Perch::named(owlery, id);
  if (perch) {
    RereadWindow window;
    end_owl_process(*perch, window);
    // A perch that is a link stands for a directory elsewhere: no marker is
    // left there.
    if (!is_link(perch->dir())) (void)platform::write_file(perch->poison(), "");
  }
  forget_session(owlery, id);
  if (perch) {
    RereadWindow window;
    settle_perch(*perch, window);
  }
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
    RereadWindow window;
    for (const auto& perch : *perches) {
      report_progress("Cleaning perches", outcome.stopped.size() + 1, perches->size());
      // The perch is reached by its native name; the lossy text is only the
      // name the outcome shows.
      settle_perch(perch, window);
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
