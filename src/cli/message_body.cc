// Reading a command's message from its argument or from standard input.
#include "cli/message_body.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/platform/terminal.h"
#include "common/text/text.h"
#include "owl/message_limits.h"

namespace kiv::cli {
namespace {

// Standard input, read up to one byte past `limit` so that a longer input is
// seen as such without being held whole; nothing when it cannot be read.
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

Result<std::string, BodyRefusal> message_body(const std::string& body, std::string_view command) {
  std::string text = body;
  std::string_view source = "BODY";
  if (body == "-") {
    // A person at a terminal would otherwise face a silent wait.
    if (platform::stdin_is_terminal()) {
      const std::string hint = "owl " + std::string(command) +
                               ": reading the message from standard input until end of input "
                               "(Ctrl-D; on Windows Ctrl-Z, then Enter)\n";
      std::fputs(hint.c_str(), stderr);
      std::fflush(stderr);
    }
    auto input = read_standard_input(kMaxBodyBytes);
    if (!input) return Err{BodyRefusal{"cannot read the message from standard input", false}};
    text = std::move(*input);
    source = "the message from standard input";
  }
  if (text.size() > kMaxBodyBytes) {
    return Err{BodyRefusal{std::string(source) + " is longer than " +
                           std::to_string(kMaxBodyBytes) + " bytes"}};
  }
  if (!is_valid_utf8(text)) return Err{BodyRefusal{std::string(source) + " is not UTF-8 text"}};
  return text;
}

}  // namespace kiv::cli
