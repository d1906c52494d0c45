// The inbox command over the spool consumer's operations.
#include "owl/inbox.h"

#include <string>

#include "common/owlery/layout.h"
#include "common/platform/file_system.h"

namespace kiv {

Result<std::vector<SpoolMessage>> inbox_result(std::string_view id, bool take) {
  const auto perch = perch_dir(id);
  // Checked first: opening the spool would create the perch.
  if (!perch || !platform::is_directory(*perch)) return Err{"no perch named " + std::string(id)};
  const auto owlery = perch->parent_path();
  auto messages = take ? take_pending_messages(id, owlery) : pending_messages(id, owlery);
  if (!messages)
    return Err{"cannot read the spool of " + std::string(id) + ": " + messages.error().text()};
  return std::move(messages).value();
}

}  // namespace kiv
