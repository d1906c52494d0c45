// A program's start on any system: its command line as UTF-8 text and its
// standard streams ready for bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// The command-line arguments (the program's name first) as UTF-8 text, in the
// argc/argv shape that parsers take. On POSIX they are argv as given; on
// Windows the UTF-16 command line converted (the C runtime's argv is in the
// ANSI code page and mangles whatever that cannot spell; an unpaired
// surrogate becomes U+FFFD).
class ProgramArguments final {
 public:
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;

  int argc() const { return static_cast<int>(texts_.size()); }
  // Null-terminated, as main's argv; points into this object.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The absolute path of the running program's executable (Linux:
// /proc/self/exe; Windows: GetModuleFileNameW). Fails when the system does
// not tell.
Result<std::filesystem::path, SysError> current_executable();

// The first regular file named `name` (with ".exe" added on Windows) in
// the directories that the PATH variable lists, in order (':' separates
// them on POSIX, ';' on Windows; an empty entry is skipped); nothing when
// none holds one. What a shell runs for the bare name.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Puts standard input, output and error in binary mode, so bytes pass as they
// are: on Windows no CR LF rewriting and no Ctrl-Z end of input. Nothing to do
// on POSIX.
void use_binary_stdio();

}  // namespace kiv::platform
