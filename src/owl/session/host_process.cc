// The walk up the process tree from a hook to its session's host.
#include "owl/session/host_process.h"

#include <array>
#include <cctype>
#include <string>

namespace kiv {

bool is_shell_name(std::string_view name) {
  std::string lower;
  for (const char c : name) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  static constexpr std::array<std::string_view, 14> kShells = {
      "sh",   "bash", "dash", "zsh",     "ksh", "mksh",       "ash",
      "fish", "csh",  "tcsh", "busybox", "cmd", "powershell", "pwsh"};
  for (const std::string_view shell : kShells) {
    if (lower == shell) return true;
  }
  return false;
}

std::optional<std::uint32_t> find_host_process(std::uint32_t start, const ProcessLookup& lookup) {
  auto self = lookup(start);
  if (!self) return std::nullopt;
  std::uint32_t pid = self->parent_pid;
  // Bounded: a parent id that the system has reused could close a loop.
  for (int generation = 0; generation < 32 && pid != 0 && pid != start; ++generation) {
    auto entry = lookup(pid);
    if (!entry) return std::nullopt;
    if (!is_shell_name(entry->name)) return pid;
    pid = entry->parent_pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_host_process() {
  return find_host_process(platform::current_process_id(),
                           [](std::uint32_t pid) { return platform::process_entry(pid); });
}

}  // namespace kiv
