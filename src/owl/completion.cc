// Completion ids: a listing of the owlery that reads names and markers only.
#include "owl/completion.h"

#include <algorithm>

#include "common/owlery/layout.h"
#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"
#include "owl/perch_listing.h"

namespace kiv {

std::vector<CompletionId> completion_ids() {
  const auto owlery = existing_owlery_dir();
  if (!owlery) return {};
  std::vector<CompletionId> ids;
  if (const auto perches = list_perches(Owlery(*owlery))) {
    for (const auto& perch : *perches) {
      if (!perch.has_valid_name() || !is_valid_utf8(perch.id())) continue;
      ids.push_back(CompletionId{perch.id(), platform::exists(perch.ready())});
    }
  }
  std::sort(ids.begin(), ids.end(),
            [](const CompletionId& a, const CompletionId& b) { return a.id < b.id; });
  return ids;
}

}  // namespace kiv
