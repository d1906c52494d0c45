// Process services: whether a process exists, and ending one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// True when a process with this id exists now and could be opened for a
// limited query; whatever was opened for the test is released before return.
// A process that exists but may not be signalled, and a zombie that has not
// been reaped, count as alive. Ids that name no single process on this system
// (0, and on POSIX every id above the largest pid_t) are not alive, and never
// reach a system call that would read them as a group or as every process.
bool process_alive(std::uint32_t pid);

// Ends the process with this id at once, without waiting for it to exit
// (exit code 1 where the system takes one; SIGKILL on POSIX). Fails when no
// such process exists, the right to end it is refused, or the id names no
// single process (as for process_alive). Releases what it opened.
Result<void, SysError> terminate_process(std::uint32_t pid);

// Ends the process with this id as terminate_process does, but only when it
// started no later than `latest_start`: a process that started after that
// moment is not the one a record written then names, whatever its id.
// Fails, ending nothing, when the process started later, when its start
// time cannot be learnt, and in every case where terminate_process fails.
// The start time and the ending concern one and the same
// process: on Linux both go through one pidfd (its /proc start time is
// trusted only while the pidfd's process is still running); on Windows both
// go through one process handle (GetProcessTimes' creation time, then
// TerminateProcess with exit code 1).
//
// With Ending::Orderly the process is asked to end (SIGTERM on POSIX, which
// a program may catch to finish its work first); on Windows, which has no
// such request for another console's process, it is ended at once all the
// same.
enum class Ending { Outright, Orderly };
Result<void, SysError> terminate_process_started_by(
    std::uint32_t pid, std::chrono::system_clock::time_point latest_start,
    Ending how = Ending::Outright);

// What a process whose start time cannot be learnt counts as for
// process_started_by: not the one asked about (where acting on it would
// harm another), or the one asked about (where taking it for gone would
// harm it, as when a live owner's record would be taken over).
enum class UnknownStart { Later, InTime };

// True when the process with this id runs now and started no later than
// `latest_start`; false when it started later, has ended (a zombie
// included, where the system tells), or is gone. One that runs but whose
// start time cannot be learnt (on Linux no readable /proc/<pid>/stat, on
// Windows no creation time) counts as `unknown` says. "Runs" is judged as
// terminate_process_started_by judges it, by the same start-time rule: on
// Linux through a pidfd (or kill() where pidfds are not to be had, which
// cannot tell a zombie); on Windows through a handle opened for a limited
// query, so that a process that cannot be opened is gone, as for
// process_alive. Ids that name no single process are gone.
bool process_started_by(std::uint32_t pid, std::chrono::system_clock::time_point latest_start,
                        UnknownStart unknown = UnknownStart::Later);

// The id of the calling process.
std::uint32_t current_process_id();

// One process as the system's process list shows it.
struct ProcessEntry {
  std::uint32_t parent_pid = 0;  // 0 when the system names no parent
  std::string name;              // the executable's name as UTF-8 text (on
                                 // Linux the kernel's command name, at most
                                 // 15 bytes; on Windows with ".exe")
};

// The parent and name of the process with this id: on Linux from
// /proc/<pid>/stat, on Windows from the system's process snapshot. Fails
// when no such process is listed (or the id names no single process).
Result<ProcessEntry, SysError> process_entry(std::uint32_t pid);

}  // namespace kiv::platform
