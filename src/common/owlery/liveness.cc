// The ".has-messages" marker write and the liveness rule over perch markers
// and recorded pids.
#include "common/owlery/liveness.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include "common/owlery/info_json.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/text/text.h"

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

namespace kiv {

bool perch_is_idle(const Perch& perch) {
  const auto text = platform::read_file(perch.idle_ready(), 4096);
  if (!text) return false;
  // A marker written by another tool names no waiter: its presence is the
  // signal. One of ours names the waiter, which may have died unseen.
  constexpr std::string_view kWaiter = "waiter ";
  if (!text->starts_with(kWaiter)) return true;
  const std::string_view rest = std::string_view(*text).substr(kWaiter.size());
  const auto pid = parse_decimal(rest.substr(0, rest.find(' ')), 0xFFFFFFFFu);
  if (!pid) return true;
  std::optional<std::chrono::system_clock::time_point> written;
  if (const auto at = platform::last_write_time(perch.idle_ready())) written = *at;
  return record_writer_alive(static_cast<std::uint32_t>(*pid), written);
}

bool perch_is_idle(std::string_view id) {
  const auto perch = Perch::named(Owlery::resolve(), id);
  return perch && perch_is_idle(*perch);
}

}  // namespace kiv
