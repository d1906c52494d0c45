// A Perch for a directory a test made, as a listing of its owlery would
// find it.
#pragma once

#include <filesystem>

#include "common/owlery/owlery.h"

namespace kiv::testing {

// The perch at `dir`: the entry named by its last component in the owlery
// that holds it. An empty or dotted last component makes a perch the stores
// refuse, as a listing could never yield it.
inline Perch perch_at(const std::filesystem::path& dir) {
  return Perch::listed(Owlery(dir.parent_path()), dir.filename());
}

}  // namespace kiv::testing
