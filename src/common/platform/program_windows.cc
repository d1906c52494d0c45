// A program's start on Windows: the arguments from the UTF-16 command line,
// and the C runtime's standard streams switched to binary mode.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/platform/program.h"
#include "common/platform/win32.h"

namespace kiv::platform {

extern const char kPathListSeparator = ';';
extern const std::string_view kProgramSuffix = ".exe";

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

}  // namespace kiv::platform
