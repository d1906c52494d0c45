// Child processes for tests, on Windows: the test program itself started
// again with a marker argument, which makes it sleep (or exit) before any
// test runs; ended with TerminateProcess, waited for on its handle.
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "support/child_process.h"
#include "support/process_start_windows.h"

namespace kiv::testing {
namespace {

constexpr const wchar_t* kSleepMarker = L"--kiv-test-child-sleep";
constexpr const wchar_t* kExitMarker = L"--kiv-test-child-exit";

// Runs before main in every program that starts such children.
const bool child_role_done = [] {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return false;
  const std::wstring last = count > 1 ? args[count - 1] : L"";
  ::LocalFree(args);
  if (last == kSleepMarker) {
    for (;;) ::Sleep(INFINITE);
  }
  if (last == kExitMarker) ::ExitProcess(0);
  return false;
}();

// Under Wine a process that is gone can still be opened for a moment after
// its last handle closed; this waits until it cannot, as a reaped POSIX
// child cannot be signalled.
void wait_until_gone(std::uint32_t pid) {
  for (int i = 0; i < 500 && platform::process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Starts this program again with `marker`; returns its process information.
PROCESS_INFORMATION start_self(const wchar_t* marker) {
  const std::wstring path = own_path();
  std::wstring command = L"\"" + path + L"\" " + marker;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!start_process(path.c_str(), command.data(), false, 0, nullptr, &startup, &info)) {
    throw std::runtime_error("CreateProcessW failed: " + platform::win::last_error_message());
  }
  ::CloseHandle(info.hThread);
  return info;
}

}  // namespace

ChildProcess ChildProcess::start_sleeper() {
  (void)child_role_done;
  const PROCESS_INFORMATION info = start_self(kSleepMarker);
  ChildProcess child(info.dwProcessId);
  child.handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  child.reaped_ = false;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      handle_(std::exchange(other.handle_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::wait_exited(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return false;
  }
  ::CloseHandle(process);
  handle_ = 0;
  reaped_ = true;
  wait_until_gone(pid_);
  return true;
}

std::optional<int> ChildProcess::wait_end_signal(std::chrono::milliseconds limit) {
  if (!wait_exited(limit)) return std::nullopt;
  return 0;
}

void ChildProcess::stop() {
  if (reaped_ || handle_ == 0) return;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  handle_ = 0;
  reaped_ = true;
  wait_until_gone(pid_);
}

std::uint32_t reaped_pid() {
  (void)child_role_done;
  const PROCESS_INFORMATION info = start_self(kExitMarker);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hProcess);
  wait_until_gone(info.dwProcessId);
  return info.dwProcessId;
}

}  // namespace kiv::testing
