// The argv shape of the converted arguments, the same on every system.
#include "common/platform/program.h"

#include "common/platform/environment.h"
#include "common/platform/file_names.h"

namespace kiv::platform {

// Defined per system: the arguments as UTF-8 text.
std::vector<std::string> program_argument_texts(int argc, char** argv);

// Defined per system: what separates PATH's entries, and what a program's
// file name adds to its name.
extern const char kPathListSeparator;
extern const std::string_view kProgramSuffix;

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const EnvValue path = read_env("PATH");
  if (!path.present()) return std::nullopt;
  std::string_view rest = path.value;
  const std::filesystem::path file =
      path_from_utf8(std::string(name) + std::string(kProgramSuffix));
  while (!rest.empty()) {
    const std::size_t end = rest.find(kPathListSeparator);
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (entry.empty()) continue;
    const std::filesystem::path candidate = path_from_utf8(entry) / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ProgramArguments::ProgramArguments(int argc, char** argv)
    : texts_(program_argument_texts(argc, argv)) {
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

}  // namespace kiv::platform
