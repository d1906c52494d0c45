// Reading a command's message from its argument or from standard input.
#include "cli/message_body.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/text/text.h"

namespace kiv::cli {
namespace {

std::optional<std::string> read_standard_input(std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    const std::size_t n = std::fread(buffer, 1, want, stdin);
    text.append(buffer, n);
    if (n < want) break;
  }
  if (std::ferror(stdin)) return std::nullopt;
  return text;
}

}  // namespace

Result<std::string, BodyRefusal> message_body(const std::string& body) {
  std::string text = body;
  std::string_view source = "BODY";
  if (body == "-") {
    auto input = read_standard_input(kMaxMessageBytes);
    if (!input) return Err{BodyRefusal{"cannot read the message from standard input", false}};
    text = std::move(*input);
    source = "the message from standard input";
  }
  if (text.size() > kMaxMessageBytes) {
    return Err{BodyRefusal{std::string(source) + " is longer than " +
                           std::to_string(kMaxMessageBytes) + " bytes"}};
  }
  if (!is_valid_utf8(text)) return Err{BodyRefusal{std::string(source) + " is not UTF-8 text"}};
  return text;
}

}  // namespace kiv::cli
