// File names, variables and links of POSIX systems, for tests.
#include <stdlib.h>

#include "common/text/text.h"
#include "support/system.h"

namespace kiv::testing {

bool text_is_bytes() { return true; }

std::string name_as_made(const std::string& name) { return name; }

std::string set_env_not_unicode(const char* name, const std::string& prefix) {
  const std::string value = prefix + "\xFF";
  ::setenv(name, value.c_str(), 1);
  return lossy_utf8(value);
}

bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
  return true;
}

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  return true;
}

}  // namespace kiv::testing
