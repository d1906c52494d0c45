// One listing of the owlery, reduced to its perch directories.
#include "owl/perch_listing.h"

#include "common/platform/file_system.h"

namespace kiv {

std::optional<std::vector<Perch>> list_perches(const Owlery& owlery) {
  const auto names = platform::list_directory(owlery.dir());
  if (!names) return std::nullopt;
  std::vector<Perch> perches;
  for (const auto& name : *names) {
    Perch perch = Perch::listed(owlery, name);
    if (platform::is_directory(perch.dir())) perches.push_back(std::move(perch));
  }
  return perches;
}

}  // namespace kiv
