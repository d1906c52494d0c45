// Process services on Windows: a process is opened by its id for the least
// access each question needs, and the handle is closed at once.
#include "common/platform/process.h"

#include "common/platform/win32.h"

namespace kiv::platform {

bool process_alive(std::uint32_t pid) {
  // No id is special here: the system refuses those that name no process.
  return win::UniqueHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)).valid();
}

bool terminate_process(std::uint32_t pid) {
  const win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process.valid() && ::TerminateProcess(process.get(), 1) != 0;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace kiv::platform
