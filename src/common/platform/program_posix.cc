// A program's start on POSIX: arguments are bytes already, and streams have
// no text mode.
#include "common/platform/program.h"

#include <unistd.h>

#include <system_error>

#include "common/platform/environment.h"

namespace kiv::platform {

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

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const EnvValue path = read_env("PATH");
  if (!path.present()) return std::nullopt;
  std::string_view dirs = path.value;
  for (;;) {
    const auto colon = dirs.find(':');
    // An empty entry names the current directory, as the shell reads it.
    std::filesystem::path dir(
        std::string(colon == std::string_view::npos ? dirs : dirs.substr(0, colon)));
    if (dir.empty()) dir = ".";
    const auto candidate = dir / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace kiv::platform
