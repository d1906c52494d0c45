// Fuzz target for the session-cache rewrite. The first byte gives the id's
// length (modulo 32), the id follows, the rest is the cache text. The lines
// kept are exactly those not ending in TAB + id, in their order, each ended
// by one line feed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/session_cache.h"
#include "fuzz_check.h"

namespace {

// The cache's lines, cut one byte at a time: a line feed ends a line, one
// carriage return before it (or at the very end) is not part of it, and
// text after the last line feed is a line when not empty.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool ends_with(const std::string& line, const std::string& suffix) {
  return line.size() >= suffix.size() &&
         line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = kiv::fuzz::as_text(data, size).substr(1);
  const std::size_t id_size = std::min<std::size_t>(data[0] % 32, input.size());
  const std::string id(input.substr(0, id_size));
  const std::string_view text = input.substr(id_size);

  std::string wanted;
  for (const std::string& line : lines_of(text)) {
    if (!ends_with(line, "\t" + id)) wanted += line + '\n';
  }
  const std::string kept = kiv::filter_session_lines(text, id);
  FUZZ_CHECK(kept == wanted);
  return 0;
}
