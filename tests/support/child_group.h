// Groups of child processes released together, to race real processes
// against one another on shared files.
#pragma once

#include <functional>

namespace kiv::testing {

// Forks `count` children that all wait on one barrier until the last has
// been forked, then run `work(index)` at once and end. Returns how many
// children failed: `work` returned false or threw, or the child ended
// abnormally (a fork that failed counts too). The caller must hold no open
// database connection while calling this.
int run_children_together(int count, const std::function<bool(int index)>& work);

}  // namespace kiv::testing
