// Nearest words by edit distance, for the suggestions after a typo.
#include "cli/suggest.h"

#include <algorithm>

namespace kiv::cli {

// Measures how many edits separate two words and uses that to pick the likeliest candidate for a
// typo. One table row is updated in place, with `diagonal` saving the value about to be
// overwritten: "rnig" to "ring" gives 2, as a swap counts as two edits.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 3;  // two edits at most, as typos go
  for (const auto& candidate : candidates) {
    if (candidate == word) return std::nullopt;
  }
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // A prefix match leaves best_distance at 3, so a later candidate within two edits still
    // replaces it.
    if (distance < best_distance || (!word.empty() && candidate.starts_with(word) && !best)) {
      best = candidate;
      best_distance = std::min(distance, best_distance);
    }
  }
  return best;
}

}  // namespace kiv::cli
