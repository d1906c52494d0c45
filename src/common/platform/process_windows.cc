// Process services on Windows: a process is opened by its id for the least
// access each question needs, and the handle is closed at once.
#include "common/platform/process.h"

#include "common/platform/win32.h"

namespace kiv::platform {

bool process_alive(std::uint32_t pid) {
  // No id is special here: the system refuses those that name no process.
  return win::adopt(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)).valid();
}

Result<void, SysError> terminate_process(std::uint32_t pid) {
  const win::OwnedHandle process = win::adopt(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return Err{last_system_error()};
  if (::TerminateProcess(process.get(), 1) == 0) return Err{last_system_error()};
  return {};
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace kiv::platform
