// The doctor's runner and the two checks of the process environment: the
// OWL and LIVE variables and the wrapper pid files.
#include "owl/doctor/doctor.h"

#include <functional>
#include <string>
#include <utility>

#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"
#include "owl/doctor/wrapper_pid.h"

namespace kiv {
namespace {

// A wrapper pid file holds one number and some white space; anything
// larger is not one, and is not read whole.
constexpr std::size_t kMaxWrapperPidBytes = 4096;

std::function<void(const std::filesystem::path&)>& wrapper_removal_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

void append_rows(std::vector<CheckRow>& rows, std::vector<CheckRow> more) {
  for (auto& row : more) rows.push_back(std::move(row));
}

}  // namespace

std::string_view status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  return "fail";
}

CheckRow check_env() {
  const bool owl = platform::read_env("OWL").present();
  const bool live = platform::read_env("LIVE").present();
  if (owl && live) return CheckRow{"env vars", "$OWL and $LIVE both set", CheckStatus::Pass};
  std::string missing;
  if (!owl) missing = "$OWL";
  if (!live) missing += missing.empty() ? "$LIVE" : ", $LIVE";
  return CheckRow{"env vars",
                  "missing: " + missing + " (restart Claude Code to re-run the SessionStart hook)",
                  CheckStatus::Warn};
}

std::vector<CheckRow> check_wrappers(bool repair) {
  std::vector<CheckRow> rows;
  // Looked at before status_dir() resolves it: a link there is neither
  // followed (to list, read or remove) nor made into a directory.
  const std::filesystem::path link = names::status(home_dir());
  if (platform::is_link(link)) {
    rows.push_back(CheckRow{"pid files",
                            "the status directory " + platform::display_path(link) +
                                " is a link; not followed, no pid file read or removed",
                            CheckStatus::Warn});
    return rows;
  }
  // Every entry is listed, read and removed through this one handle, so a
  // link swapped in for the directory meanwhile leads nowhere.
  const auto status = platform::DirectoryHandle::open(status_dir());
  if (!status) return rows;
  const auto entries = status->list();
  if (!entries) return rows;
  std::uint32_t alive = 0;
  std::uint32_t dead = 0;
  for (const auto& entry : *entries) {
    // The lossy name only decides and labels; the file itself is always
    // reached through its own native name.
    const std::string name = platform::lossy_name(entry);
    if (!names::is_wrapper_pid_name(name)) continue;
    // A link at the name is not followed: it is passed over like any file
    // that cannot be read.
    const auto text = status->read_file_at(entry, kMaxWrapperPidBytes);
    if (!text || !is_valid_utf8(*text)) continue;
    const auto pid = doctor::parse_wrapper_pid(*text);
    if (!pid) continue;
    if (process_alive(*pid)) {
      ++alive;
      continue;
    }
    ++dead;
    std::string detail = "dead pid " + std::to_string(*pid);
    if (repair) {
      if (wrapper_removal_hook()) wrapper_removal_hook()(entry);
      // Gone already (another doctor took it) counts as removed.
      detail += status->remove_file_at(entry) ? " -- removed" : " -- removal failed";
    }
    rows.push_back(CheckRow{"pid:" + name, std::move(detail), CheckStatus::Warn});
  }
  if (dead == 0) {
    rows.push_back(CheckRow{"pid files", std::to_string(alive) + " wrapper pid files, all alive",
                            CheckStatus::Pass});
  }
  return rows;
}

void set_wrapper_removal_hook_for_testing(
    std::function<void(const std::filesystem::path& name)> hook) {
  wrapper_removal_hook() = std::move(hook);
}

DoctorOutcome doctor_result(bool repair) {
  std::vector<CheckRow> rows;
  rows.push_back(check_layout());
  rows.push_back(check_env());
  append_rows(rows, check_perches(repair));
  rows.push_back(check_registry(repair));
  append_rows(rows, check_wrappers(repair));
  append_rows(rows, check_spools());

  DoctorOutcome outcome;
  outcome.checks.reserve(rows.size());
  for (auto& row : rows) {
    switch (row.status) {
      case CheckStatus::Pass:
        ++outcome.pass_count;
        break;
      case CheckStatus::Warn:
        ++outcome.warn_count;
        break;
      case CheckStatus::Fail:
        ++outcome.fail_count;
        break;
    }
    outcome.checks.push_back(DoctorCheck{std::move(row.name), std::string(status_text(row.status)),
                                         std::move(row.detail)});
  }
  return outcome;
}

}  // namespace kiv
