// "Did you mean": the word of a list that a mistyped word most likely meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The number of single-character edits that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `word` when one is near enough to be the one
// meant: at most two edits away (the fewest wins, the first of equals), or
// else the first that begins with `word`. Nothing when none is that near, or
// when `word` is itself a candidate.
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

}  // namespace kiv::cli
