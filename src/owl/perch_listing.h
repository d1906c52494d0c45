// The perches of the owlery, as one listing of it yields them.
//
// The listing is a snapshot: perches made or removed while it is read may or
// may not be in it, and one removed after it may be gone when used.
#pragma once

#include <optional>
#include <vector>

#include "common/owlery/owlery.h"

namespace kiv {

// The owlery's entries that are directories (a link to a directory counts;
// plain files such as ".registry" do not), in the order the listing yields
// them. Each keeps the entry's own native name, which need not be UTF-8 nor
// a valid perch name. A listing that breaks off midway yields what it read
// before; nothing when the owlery cannot be opened for listing.
std::optional<std::vector<Perch>> list_perches(const Owlery& owlery);

}  // namespace kiv
