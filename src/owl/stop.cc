// The stop command: end owls' processes, forget their sessions, then clean
// their perches or remove them.
#include "owl/stop.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "owl/perch_listing.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr auto kBetweenPasses = 500ms;

// Ends the process whose pid the perch records, without waiting for it.
void end_owl_process(const std::filesystem::path& perch) {
  const auto pid = read_pid(perch);
  if (!pid) return;
  // A recorded pid may name anything, this command included; ending that
  // would leave the stop half done.
  if (*pid == platform::current_process_id()) return;
  (void)platform::terminate_process(*pid);
}

// Cleans a perch whose owl has a known state other than working; removes
// the whole perch otherwise. Links in it, or the perch path itself when it
// is a link, are removed as links and their targets stay.
void settle_perch(const std::filesystem::path& perch) {
  const auto info = read_info_json(perch);
  if (!info || info->state == OwlState::Working) {
    (void)platform::remove_tree(perch);
  } else {
    clean_perch(perch);
  }
}

void termination_pass(const std::filesystem::path& owlery) {
  const auto perches = list_perch_directories(owlery);
  if (!perches) return;
  for (const auto& perch : *perches) end_owl_process(perch);
}

// The extension is what follows the last dot, unless that dot opens the
// name; only an exact "msg" matches.
bool has_msg_extension(const std::filesystem::path& name) {
  static const std::filesystem::path kMsg(".msg");
  return name.extension().native() == kMsg.native();
}

StopOutcome stop_single(std::string_view id) {
  const auto perch = perch_dir(id);
  if (perch) {
    end_owl_process(*perch);
    (void)platform::write_file(*perch / kPoisonMarker, "");
  }
  forget_session(id);
  if (perch) settle_perch(*perch);
  return StopOutcome{{std::string(id)}, StopMode::Single};
}

StopOutcome stop_all() {
  const std::filesystem::path owlery = owlery_dir();
  termination_pass(owlery);
  std::this_thread::sleep_for(kBetweenPasses);
  // Pids are read afresh: one recorded since the first pass is ended too.
  termination_pass(owlery);
  clear_session_cache();

  StopOutcome outcome{{}, StopMode::All};
  if (const auto perches = list_perch_directories(owlery)) {
    for (const auto& perch : *perches) {
      // The perch is reached by its native name; the lossy text is only the
      // name the outcome shows.
      settle_perch(perch);
      outcome.stopped.push_back(platform::lossy_name(perch.filename()));
    }
  }
  return outcome;
}

}  // namespace

Result<StopOutcome> stop_result(std::optional<std::string_view> id, bool all) {
  if (all) return stop_all();
  if (id) return stop_single(*id);
  return Err{std::string(kStopNeedsTarget)};
}

void clean_perch(const std::filesystem::path& perch) {
  for (const char* marker : {kReadyMarker, kPoisonMarker, kIdleReadyMarker, kHasMessagesMarker}) {
    (void)platform::remove_file(perch / marker);
  }
  const std::filesystem::path inbox = perch / "inbox";
  // The listing is read whole before anything is removed, so removing files
  // cannot disturb it.
  const auto names = platform::list_directory(inbox);
  if (!names) return;
  for (const auto& name : *names) {
    if (has_msg_extension(name)) (void)platform::remove_file(inbox / name);
  }
}

}  // namespace kiv
