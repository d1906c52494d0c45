// A program's start on Windows: the arguments from the UTF-16 command line,
// and the C runtime's standard streams switched to binary mode.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/platform/program.h"
#include "common/platform/win32.h"

namespace kiv::platform {

std::vector<std::string> program_argument_texts(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(win::narrow_lossy(wide[i]));
  ::LocalFree(wide);
  return texts;
}

void use_binary_stdio() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

Result<std::filesystem::path, SysError> current_executable() {
  // The path may be longer than MAX_PATH; grow the buffer until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return Err{last_system_error("find the program's path")};
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const EnvValue path = read_env("PATH");
  if (!path.present()) return std::nullopt;
  std::string file(name);
  if (!file.ends_with(".exe") && !file.ends_with(".EXE")) file += ".exe";
  std::string_view dirs = path.value;
  for (;;) {
    const auto semicolon = dirs.find(';');
    const std::string_view dir =
        semicolon == std::string_view::npos ? dirs : dirs.substr(0, semicolon);
    if (!dir.empty()) {
      const auto candidate = path_from_utf8(std::string(dir)) / path_from_utf8(file);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(semicolon + 1);
  }
}

}  // namespace kiv::platform
