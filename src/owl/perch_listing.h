// The perch directories of the owlery, as one listing of it yields them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace kiv {

// The paths of the owlery's entries that are directories (a link to a
// directory counts; plain files such as ".registry" do not), in the order
// the listing yields them. Each path ends in the entry's own native name,
// which need not be UTF-8. Entries that cannot be read are skipped; nothing
// when the owlery cannot be opened for listing.
std::optional<std::vector<std::filesystem::path>> list_perch_directories(
    const std::filesystem::path& owlery);

}  // namespace kiv
