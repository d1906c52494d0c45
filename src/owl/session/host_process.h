// Which process is the agent session's host: the hook runs as a shell
// command, so its own parent is a short-lived shell, and the host is the
// first ancestor that is not one.
//
// Reads the system's process list only; may run anywhere at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/platform/process.h"

namespace kiv {

// True when `name`, a process's executable name, is a command shell (sh,
// bash, dash, zsh, ksh, mksh, ash, fish, csh, tcsh, busybox, cmd,
// powershell, pwsh), with or without ".exe", in any case.
bool is_shell_name(std::string_view name);

// Looks up one process (platform::process_entry in the product).
using ProcessLookup =
    std::function<Result<platform::ProcessEntry, platform::SysError>(std::uint32_t pid)>;

// The nearest ancestor of process `start` (not `start` itself) that is not
// a shell, going up at most 32 generations. Nothing when a lookup fails, the
// chain ends (parent 0 or a loop) or only shells were found.
std::optional<std::uint32_t> find_host_process(std::uint32_t start, const ProcessLookup& lookup);

// The same from the calling process, through the system's process list.
std::optional<std::uint32_t> find_host_process();

}  // namespace kiv
