// Process services on Windows: a process is opened by its id for the least
// access each question needs, and the handle is closed at once.
#include "common/platform/process.h"

#include <cstdint>
#include <ratio>
#include <string>

#include "common/platform/process_system.h"
#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

using process_system::StartOrder;

// Where the open process stands against `latest_start`: its creation time
// is read through the handle, which keeps the id from passing to another
// process meanwhile. One that has exited (but is still held open somewhere)
// has ended.
StartOrder start_order(HANDLE process, std::chrono::system_clock::time_point latest_start) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
    return StartOrder::Unknown;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE) return StartOrder::Ended;
  // FILETIME counts 100 ns ticks since 1601-01-01; the system clock counts
  // from 1970-01-01.
  constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
  const std::int64_t ticks =
      (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  const auto start = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks -
                                                                         kTicksFrom1601To1970)));
  return start > latest_start ? StartOrder::Later : StartOrder::InTime;
}

}  // namespace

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

Result<void, SysError> terminate_process_started_by(
    std::uint32_t pid, std::chrono::system_clock::time_point latest_start, Ending) {
  // One handle for both the question and the ending: while it is open the id
  // cannot pass to another process, so the creation time read through it is
  // the time of the process that is ended.
  const win::OwnedHandle process =
      win::adopt(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return Err{last_system_error()};
  switch (start_order(process.get(), latest_start)) {
    case StartOrder::InTime:
      break;
    case StartOrder::Later:
      return Err{refused("the process started after the given moment")};
    case StartOrder::Ended:
      return Err{system_error(ERROR_INVALID_PARAMETER, "the process has ended")};
    case StartOrder::Unknown:
      return Err{refused("the process's start time cannot be read")};
  }
  if (::TerminateProcess(process.get(), 1) == 0) return Err{last_system_error()};
  return {};
}

bool process_started_by(std::uint32_t pid, std::chrono::system_clock::time_point latest_start,
                        UnknownStart unknown) {
  const win::OwnedHandle process =
      win::adopt(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  return process_system::started_by(start_order(process.get(), latest_start), unknown);
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

Result<ProcessEntry, SysError> process_entry(std::uint32_t pid) {
  // The snapshot is the one place Windows keeps a process's parent id; it is
  // a list of every process, searched for this one.
  const win::OwnedHandle snapshot = win::adopt(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return Err{last_system_error("list the processes")};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) {
      return ProcessEntry{entry.th32ParentProcessID, win::narrow_lossy(entry.szExeFile)};
    }
  }
  return Err{refused("no process has the id " + std::to_string(pid))};
}

}  // namespace kiv::platform
