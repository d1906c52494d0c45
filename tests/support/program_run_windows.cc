// Running a program as a child process on Windows: CreateProcessW with pipes
// for its standard streams, a thread per pipe, and a wait on its handle.
#include <algorithm>
#include <chrono>
#include <cwctype>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "common/platform/win32.h"
#include "support/process_start_windows.h"
#include "support/program_run.h"

namespace kiv::testing {
namespace {

using platform::win::adopt;
using platform::win::OwnedHandle;
using platform::win::widen;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + platform::win::last_error_message());
}

// A pipe whose parent end is not inherited; the child end is.
struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, &inherit, 0) == 0) fail("CreatePipe");
  Pipe pipe{adopt(read), adopt(write)};
  const HANDLE parent_end = child_reads ? write : read;
  if (::SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0) == 0) fail("SetHandleInformation");
  return pipe;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with the changes applied, as an environment
// block: NAME=VALUE entries each ended by a NUL, and one more NUL at the end.
std::wstring child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::wstring> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) fail("GetEnvironmentStringsW");
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view var(entry);
    // Names start after the first character: the hidden "=C:" entries begin
    // with '='.
    const std::wstring_view name = var.substr(0, var.find(L'=', 1));
    bool changed = false;
    for (const auto& change : changes) changed = changed || same_name(widen(change.name), name);
    if (!changed) vars.emplace_back(var);
  }
  ::FreeEnvironmentStringsW(block);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool overridden = false;
    for (std::size_t k = i + 1; k < changes.size(); ++k) {
      overridden = overridden || same_name(widen(changes[k].name), widen(changes[i].name));
    }
    if (!overridden && changes[i].value) {
      vars.push_back(widen(changes[i].name) + L"=" + widen(*changes[i].value));
    }
  }
  std::wstring out;
  for (const auto& var : vars) {
    out += var;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// One argument quoted the way the C runtime and CommandLineToArgvW split a
// command line: backslashes are literal unless they precede a quote.
std::wstring quote(std::wstring_view arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Reads `from` to its end into `into`, on a thread of its own.
std::thread drain(HANDLE from, std::string& into) {
  return std::thread([from, &into] {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) != 0 && n > 0) {
      into.append(buffer, n);
    }
  });
}

}  // namespace

bool can_run_on_terminal() { return false; }

ProgramRun run_program_on_system(const ProgramSpec& spec) {
  if (spec.stdout_is_terminal) throw std::runtime_error("no terminal for a child on Windows");
  Pipe in = make_pipe(true);
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  if (!spec.stdout_file.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out.write = adopt(::CreateFileW(widen(spec.stdout_file).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.write.valid()) fail("CreateFileW");
    out.read.reset();
  }

  std::wstring path = widen(spec.path);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  std::wstring command = quote(path);
  for (const auto& arg : spec.args) command += L" " + quote(widen(arg));
  std::wstring environment = child_environment(spec.env);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read.get();
  startup.hStdOutput = out.write.get();
  startup.hStdError = err.write.get();
  PROCESS_INFORMATION info{};
  if (!start_process(path.c_str(), command.data(), true, CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), &startup, &info)) {
    fail("CreateProcessW");
  }
  const OwnedHandle process = adopt(info.hProcess);
  ::CloseHandle(info.hThread);
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProgramRun run;
  std::thread out_reader;
  if (out.read.valid()) out_reader = drain(out.read.get(), run.out);
  std::thread err_reader = drain(err.read.get(), run.err);
  // The input goes on its own thread: a child that never reads it must not
  // hold up the rest. A child that ended makes the write fail, which ends it.
  std::thread writer([&in, &spec] {
    std::string_view left = spec.input;
    while (!left.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 65536));
      if (::WriteFile(in.write.get(), left.data(), chunk, &n, nullptr) == 0) break;
      left.remove_prefix(n);
    }
    in.write.reset();
  });

  const DWORD waited = ::WaitForSingleObject(process.get(), 60'000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  writer.join();
  if (out_reader.joinable()) out_reader.join();
  err_reader.join();
  DWORD code = 0;
  if (waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.get(), &code) != 0) {
    run.exit_status = static_cast<int>(code);
  }
  return run;
}

}  // namespace kiv::testing
