// The ".has-messages" marker write and the liveness rules over perch markers
// and recorded pids.
#include "common/owlery/liveness.h"

#include <optional>

#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"

namespace kiv {
namespace {

bool alive(std::optional<std::uint32_t> pid) { return pid && process_alive(*pid); }

}  // namespace

void touch_has_messages(std::string_view id) {
  if (auto perch = perch_dir(id)) touch_has_messages_in(*perch);
}

void touch_has_messages_in(const std::filesystem::path& perch) {
  // The write never creates a directory, so a missing perch stays missing.
  (void)platform::write_file(perch / kHasMessagesMarker, "");
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

bool owner_alive(const std::filesystem::path& perch) {
  return alive(read_pid(perch)) || alive(read_parent_pid(perch));
}

bool perch_is_live(std::string_view id) {
  auto perch = perch_dir(id);
  return perch && perch_dir_is_live(*perch);
}

bool perch_dir_is_live(const std::filesystem::path& perch) {
  if (!platform::exists(perch / kReadyMarker)) return false;
  const auto pid = read_pid(perch);
  // Without a numeric pid the ready marker alone settles it.
  if (!pid) return true;
  return process_alive(*pid) || alive(read_parent_pid(perch));
}

}  // namespace kiv
