// The rule for what a sender may hold.
#include "owl/message_limits.h"

namespace kiv {

std::optional<std::string> sender_refusal(std::string_view sender) {
  if (sender.find_first_of("\n\r") != std::string_view::npos) {
    return "holds a line feed or carriage return";
  }
  if (sender.size() > kMaxSenderBytes) {
    return "is longer than " + std::to_string(kMaxSenderBytes) + " bytes";
  }
  return std::nullopt;
}

}  // namespace kiv
