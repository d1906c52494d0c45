// The list command: walk the owlery's perches in byte order and report each
// owl with its state, whether it is online, and its pending messages.
#include "owl/list.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/owlery/info_json.h"
#include "common/owlery/liveness.h"
#include "common/platform/file_names.h"
#include "common/spool/spool.h"
#include "owl/perch_listing.h"
#include "owl/progress.h"

namespace kiv {
namespace {

bool left_out_by_state(const std::optional<InfoJson>& info, bool include_psyche) {
  if (!info) return false;
  switch (info->state) {
    case OwlState::Spine:
    case OwlState::Touch:
    case OwlState::Working:
      return true;
    case OwlState::Psyche:
      return !include_psyche;
    default:
      return false;
  }
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  ListOutcome outcome;
  auto perches = list_perches(Owlery::resolve());
  if (!perches) return outcome;

  // Names compare as their UTF-8 bytes on every system: upper case before
  // lower case, a prefix before its extensions.
  struct Named {
    std::string key;
    Perch perch;
  };
  std::vector<Named> named;
  named.reserve(perches->size());
  for (auto& perch : *perches) {
    named.push_back({platform::name_order_key(perch.name()), std::move(perch)});
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.key < b.key; });

  std::size_t done = 0;
  for (const auto& [key, perch] : named) {
    report_progress("Listing owls", ++done, named.size());
    const std::optional<InfoJson> info = read_info_json(perch);
    if (left_out_by_state(info, include_psyche)) continue;
    const bool is_live = info && info->state == OwlState::Live;
    if (live_only && !is_live) continue;
    const bool online = perch_is_live(perch, MissingPid::RecheckReady);
    if (!online && (!info || online_only)) continue;

    AgentEntry entry;
    // The lossy text is for the output only; the perch's files are reached
    // through its own native name, which the text may not spell.
    entry.id = perch.id();
    const auto pending = pending_count(perch);
    entry.pending = pending ? static_cast<std::uint64_t>(std::max<std::int64_t>(*pending, 0)) : 0;
    entry.state = info ? std::string(state_name(info->state)) : std::string("unknown");
    entry.online = online;
    entry.is_live = is_live;
    (online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
  return outcome;
}

std::set<std::string> idle_owls(const ListOutcome& outcome) {
  std::set<std::string> idle;
  for (const AgentEntry& entry : outcome.online) {
    if (perch_is_idle(entry.id)) idle.insert(entry.id);
  }
  return idle;
}

}  // namespace kiv
