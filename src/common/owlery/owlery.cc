// Making an Owlery and its Perches.
#include "common/owlery/owlery.h"

#include "common/owlery/layout.h"
#include "common/platform/file_names.h"

namespace kiv {

Owlery Owlery::resolve() { return Owlery(owlery_dir()); }

std::optional<Perch> Perch::named(const Owlery& owlery, std::string_view id) {
  if (!is_valid_owl_id(id)) return std::nullopt;
  return Perch(owlery, platform::path_from_utf8(id), std::string(id), true);
}

Perch Perch::listed(const Owlery& owlery, const std::filesystem::path& entry) {
  return Perch(owlery, entry, platform::lossy_name(entry), is_valid_perch_name(entry));
}

}  // namespace kiv
