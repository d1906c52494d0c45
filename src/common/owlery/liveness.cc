// The ".has-messages" marker write and the liveness rule over perch markers
// and recorded pids.
#include "common/owlery/liveness.h"

#include <optional>
#include <variant>

#include "common/owlery/info_json.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"

namespace kiv {
namespace {

bool alive(std::optional<std::uint32_t> pid) { return pid && process_alive(*pid); }

// The recorded numeric pid and parent pid, from one read of the metadata.
struct Owners {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent;
};

Owners read_owners(const Perch& perch) {
  const auto record = read_info_json(perch);
  if (!record) return {};
  Owners owners;
  if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) owners.pid = *number;
  owners.parent = record->parent_pid;
  return owners;
}

}  // namespace

void touch_has_messages(const Perch& perch) {
  // The write never creates a directory, so a missing perch stays missing.
  (void)platform::write_file(perch.has_messages(), "");
}

void touch_has_messages(std::string_view id) {
  if (auto perch = Perch::named(Owlery::resolve(), id)) touch_has_messages(*perch);
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

bool record_writer_alive(std::uint32_t pid,
                         std::optional<std::chrono::system_clock::time_point> written) {
  if (!written) return platform::process_alive(pid);
  return platform::process_started_by(pid, *written + kClockSlack, platform::UnknownStart::InTime);
}

bool owner_alive(const Perch& perch) {
  const Owners owners = read_owners(perch);
  return alive(owners.pid) || alive(owners.parent);
}

bool perch_is_live(const Perch& perch, MissingPid missing) {
  if (!platform::exists(perch.ready())) return false;
  const Owners owners = read_owners(perch);
  if (owners.pid) return process_alive(*owners.pid) || alive(owners.parent);
  switch (missing) {
    case MissingPid::Live:
      return true;
    case MissingPid::RecheckReady:
      // A marker taken away in the meantime makes the owl offline.
      return platform::exists(perch.ready());
  }
  return false;
}

bool perch_is_live(std::string_view id) {
  const auto perch = Perch::named(Owlery::resolve(), id);
  return perch && perch_is_live(*perch);
}

}  // namespace kiv
