// One listing of the owlery, reduced to its perch directories.
#include "owl/perch_listing.h"

#include "common/platform/file_system.h"

namespace kiv {

std::optional<std::vector<std::filesystem::path>> list_perch_directories(
    const std::filesystem::path& owlery) {
  const auto names = platform::list_directory(owlery);
  if (!names) return std::nullopt;
  std::vector<std::filesystem::path> perches;
  for (const auto& name : *names) {
    std::filesystem::path path = owlery / name;
    if (platform::is_directory(path)) perches.push_back(std::move(path));
  }
  return perches;
}

}  // namespace kiv
