// One listing of the owlery, reduced to its perch directories.
#include "owl/perch_listing.h"

#include <system_error>

#include "common/platform/file_system.h"

namespace kiv {

std::optional<std::vector<std::filesystem::path>> list_perch_directories(
    const std::filesystem::path& owlery) {
  std::error_code ec;
  std::filesystem::directory_iterator it(owlery, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> perches;
  // An entry that fails to be read ends the iterator with an error; what was
  // read before it stands.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::filesystem::path path = it->path();
    if (platform::is_directory(path)) perches.push_back(std::move(path));
  }
  return perches;
}

}  // namespace kiv
