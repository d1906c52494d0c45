// The rule for what a sender may hold.
#include "owl/message_limits.h"

#include "common/owlery/layout.h"

namespace kiv {

std::optional<std::string> sender_refusal(std::string_view sender) {
  if (sender.empty()) return std::nullopt;
  // A sender is an owl id another agent replies to: the rule of new ids.
  if (auto refused = new_owl_id_refusal(sender)) return refused;
  if (sender.size() > kMaxSenderBytes) {
    return "is longer than " + std::to_string(kMaxSenderBytes) + " bytes";
  }
  return std::nullopt;
}

}  // namespace kiv
