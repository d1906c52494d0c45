// The owl ids a shell offers when completing a command line: read from the
// owlery's directory names and ready markers alone, so that completing stays
// quick on a large owlery and never changes it.
//
// Opens no database, creates nothing (not even a missing home or owlery) and
// may run beside every other command.
#pragma once

#include <string>
#include <vector>

namespace kiv {

// One id a completion may offer.
struct CompletionId {
  std::string id;      // the perch's name as text (only names a valid owl id)
  bool ready = false;  // the perch holds its ready marker
};

// The perches of the owlery of the running command, sorted by id; nothing
// when no home is named or the owlery does not exist. Entries whose names
// are not valid UTF-8 owl ids are left out: they could not be typed back.
std::vector<CompletionId> completion_ids();

}  // namespace kiv
