// The doctor's checks of what lies on disk: the home layout, the perches,
// the registry and the spools.
#include "owl/doctor/store_checks.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/names.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/socket.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "owl/doctor/kilobytes.h"
#include "owl/perch_listing.h"
#include "owl/progress.h"

namespace kiv {
namespace {

constexpr std::chrono::milliseconds kProbeLimit{200};
// Stands in for an address that does not parse; nothing accepts on port 0.
constexpr std::string_view kFallbackAddress = "127.0.0.1:0";

constexpr std::int64_t kSpoolMessageLimit = 100;
constexpr std::int64_t kSpoolLengthLimit = 512000;

// One registry entry answers when its address (or the fallback) accepts a
// TCP connection within the probe limit; the connection is closed unused.
bool address_answers(const std::string& text) {
  auto address = platform::parse_socket_address(text);
  if (!address) address = platform::parse_socket_address(kFallbackAddress);
  if (!address) return false;
  auto stream = platform::connect_tcp(*address, kProbeLimit);
  if (!stream) return false;
  stream->close();
  return true;
}

// True when the perch holds nothing but the files a perch holds, none of
// them a link, and an inbox of message files only: what the owlery itself
// made, so that removing it loses nothing of the user's.
bool holds_only_perch_files(const Perch& perch) {
  const auto entries = platform::list_directory(perch.dir());
  if (!entries) return false;
  for (const auto& entry : *entries) {
    const auto path = perch.dir() / entry;
    if (platform::is_link(path)) return false;
    if (entry == names::inbox({})) {
      if (!platform::is_directory(path)) return false;
      const auto messages = platform::list_directory(path);
      if (!messages) return false;
      for (const auto& message : *messages) {
        const auto file = path / message;
        if (!names::is_inbox_message(message) || platform::is_link(file) ||
            platform::is_directory(file)) {
          return false;
        }
      }
      continue;
    }
    if (!names::is_perch_file_name(platform::lossy_name(entry)) || platform::is_directory(path))
      return false;
  }
  return true;
}

constexpr std::string_view kInFilesPlace = "a directory where the owlery's own file must be";

// The row of a perch standing where one of the owlery's own files must be;
// with the repair, the perch is removed when it holds only perch files.
CheckRow owlery_file_row(const Perch& perch, bool repair) {
  std::string name = "perch:" + perch.id();
  if (platform::is_link(perch.dir())) {
    return CheckRow{std::move(name),
                    "a link where the owlery's own file must be -- remove the link",
                    CheckStatus::Fail};
  }
  if (!repair) {
    return CheckRow{std::move(name), std::string(kInFilesPlace) + " -- run owl doctor --repair",
                    CheckStatus::Fail};
  }
  if (!holds_only_perch_files(perch)) {
    return CheckRow{
        std::move(name),
        std::string(kInFilesPlace) + ", holding files no perch holds -- move it out of the owlery",
        CheckStatus::Fail};
  }
  if (!platform::remove_tree(perch.dir())) {
    return CheckRow{std::move(name), std::string(kInFilesPlace) + " -- removal failed",
                    CheckStatus::Fail};
  }
  return CheckRow{std::move(name), std::string(kInFilesPlace) + " -- removed", CheckStatus::Warn};
}

CheckRow registry_row(CheckStatus status, std::string detail) {
  return CheckRow{"registry", std::move(detail), status};
}

}  // namespace

CheckRow check_layout() {
  const auto home = home_dir();
  std::string missing;
  for (const char* name : names::kHomeLayout) {
    if (platform::exists(home / name)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) {
    return CheckRow{"kiv layout", "all subdirectories present at " + platform::display_path(home),
                    CheckStatus::Pass};
  }
  return CheckRow{"kiv layout", "missing: " + missing, CheckStatus::Fail};
}

std::vector<CheckRow> check_perches(bool repair) {
  std::vector<CheckRow> rows;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  const auto perches = list_perches(Owlery::resolve());
  if (!perches) {
    return {CheckRow{"stale perches", "could not read owlery directory", CheckStatus::Warn}};
  }
  std::size_t done = 0;
  for (const auto& perch : *perches) {
    report_progress("Checking perches", ++done, perches->size());
    if (repair) remove_abandoned_info_drafts(perch);
    // Perches made before the rule for new ids refused these names: one in
    // the place of an owlery file breaks every listener or session start.
    if (names::is_owlery_file_name(perch.id())) {
      rows.push_back(owlery_file_row(perch, repair));
      continue;
    }
    if (const auto refused = new_owl_id_refusal(perch.id())) {
      rows.push_back(CheckRow{"perch:" + perch.id(), "no owl can take this name: it " + *refused,
                              CheckStatus::Warn});
    }
    const auto ready = perch.ready();
    if (!platform::exists(ready)) continue;
    if (owner_alive(perch)) {
      ++active;
      continue;
    }
    ++stale;
    std::string name = "perch:" + perch.id();
    if (!repair) {
      rows.push_back(CheckRow{std::move(name), "stale (pid + parent_pid dead)", CheckStatus::Warn});
      continue;
    }
    const bool removed = platform::remove_file(ready) || platform::is_gone(ready);
    rows.push_back(CheckRow{std::move(name),
                            removed ? "stale -- removed ready file" : "stale -- removal failed",
                            CheckStatus::Warn});
  }
  if (stale == 0) {
    rows.push_back(
        CheckRow{"stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::Pass});
  }
  return rows;
}

CheckRow check_registry(bool repair) {
  const Owlery owlery = Owlery::resolve();
  if (!platform::exists(owlery.registry())) {
    return registry_row(CheckStatus::Pass, "no registry database (normal if never used TCP)");
  }
  // The scan's connection is closed before any probe.
  const auto scan = scan_registry(owlery);
  if (!scan) return registry_row(CheckStatus::Fail, "cannot open registry: " + scan.error().text());
  if (!scan->has_table) {
    return registry_row(CheckStatus::Pass, "empty registry (no agents table)");
  }
  const std::vector<RegistryEntry>& entries = scan->entries;
  if (entries.empty()) return registry_row(CheckStatus::Pass, "no entries");

  std::uint32_t healthy = 0;
  std::uint32_t stale = 0;
  for (const auto& entry : entries) {
    const bool alive = agent_alive(entry.pid, entry.started);
    if (address_answers(entry.address) && alive) {
      ++healthy;
    } else {
      ++stale;
    }
  }

  if (stale == 0) {
    return registry_row(CheckStatus::Pass, std::to_string(healthy) + " entries, all healthy");
  }
  std::string detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
  if (repair) {
    // The registry's own rule removes only the entries whose process is
    // gone; its failure changes nothing in the row.
    (void)remove_stale_agents(owlery);
    detail += " -- cleaned";
  }
  return registry_row(CheckStatus::Warn, std::move(detail));
}

std::vector<CheckRow> check_spools() {
  std::vector<CheckRow> rows;
  const auto perches = list_perches(Owlery::resolve());
  if (!perches) return rows;
  std::size_t done = 0;
  for (const auto& perch : *perches) {
    report_progress("Measuring spools", ++done, perches->size());
    // Measured through the entry's own name: its lossy text could name a
    // different (new) perch when the name is not UTF-8.
    const auto stats = spool_stats(perch);
    if (!stats) continue;
    if (stats->messages <= kSpoolMessageLimit && stats->total_length <= kSpoolLengthLimit) continue;
    rows.push_back(CheckRow{"spool:" + perch.id(),
                            std::to_string(stats->messages) + " messages, " +
                                doctor::kilobytes_text(stats->total_length) +
                                "KB -- consider draining",
                            CheckStatus::Warn});
  }
  if (rows.empty()) {
    rows.push_back(CheckRow{"spool capacity", "all spools within limits", CheckStatus::Pass});
  }
  return rows;
}

}  // namespace kiv
