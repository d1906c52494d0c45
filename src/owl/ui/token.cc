// The page's token file.
#include "owl/ui/token.h"

#include <algorithm>

#include "common/owlery/names.h"
#include "common/platform/file_system.h"
#include "common/platform/random.h"

namespace kiv {
namespace {

// ui_token returns the kept token when it has the right form, and otherwise draws 32 random bytes,
// writes them as 64 hex digits and returns those. same_token is the comparison for a token that a
// request presents.
constexpr std::size_t kTokenBytes = 32;

bool is_token(std::string_view text) {
  return text.size() == 2 * kTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::string> ui_token(const std::filesystem::path& home, bool renew) {
  const auto file = names::ui_token(home);
  // Checked before both the read and the write, so a link is refused whether or not a new token is
  // wanted.
  if (platform::is_link(file)) return Err{"the token file is a link: " + file.string()};
  if (!renew) {
    // A missing, unreadable or malformed file falls through to a new token. A trailing line feed
    // is enough, since it makes 65 characters.
    if (auto kept = platform::read_file(file); kept && is_token(*kept)) return *kept;
  }
  auto bytes = platform::random_bytes(kTokenBytes);
  if (!bytes) return Err{"cannot make a token: " + bytes.error().text};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const char byte : *bytes) {
    // High half first: byte 0xAF becomes "af".
    token += kHex[(static_cast<unsigned char>(byte) >> 4) & 0xF];
    token += kHex[static_cast<unsigned char>(byte) & 0xF];
  }
  // Made private before the secret goes in.
  if (auto made = platform::create_private_file(file); !made) {
    return Err{"cannot create " + file.string() + ": " + made.error().text};
  }
  if (auto written = platform::write_file(file, token); !written) {
    return Err{"cannot write " + file.string() + ": " + written.error().text};
  }
  return token;
}

bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered without leaving the loop early. The length check above does return
    // early, but reveals no more than the length.
    differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return differ == 0;
}

}  // namespace kiv
