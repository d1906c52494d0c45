// The inbox command over the spool consumer's operations.
#include "owl/inbox.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/owlery/owlery.h"
#include "common/platform/file_system.h"

namespace kiv {

Result<std::vector<SpoolMessage>> inbox_result(std::string_view id, bool take) {
  // The owlery is resolved first, whatever the id, as for every command.
  const auto perch = Perch::named(Owlery::resolve(), id);
  // Checked first: opening the spool would create the perch.
  if (!perch || !platform::is_directory(perch->dir())) {
    return Err{"no perch named " + std::string(id)};
  }
  auto messages = take ? take_pending_messages(*perch) : pending_messages(*perch);
  if (!messages)
    return Err{"cannot read the spool of " + std::string(id) + ": " + messages.error().text()};
  return std::move(messages).value();
}

std::string inbox_message_json(const SpoolMessage& message) {
  nlohmann::ordered_json line;
  line["id"] = message.id;
  line["from"] = message.from_id.empty() ? nullptr : nlohmann::ordered_json(message.from_id);
  line["body"] = message.body;
  line["created_at"] = message.created_at;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kiv
