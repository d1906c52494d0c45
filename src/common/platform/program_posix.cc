// A program's start on POSIX: arguments are bytes already, and streams have
// no text mode.
#include "common/platform/program.h"

#include <system_error>

namespace kiv::platform {

extern const char kPathListSeparator = ':';
extern const std::string_view kProgramSuffix = "";

std::vector<std::string> program_argument_texts(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_stdio() {}

Result<std::filesystem::path, SysError> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err{from_error_code(ec)};
  return path;
}

}  // namespace kiv::platform
