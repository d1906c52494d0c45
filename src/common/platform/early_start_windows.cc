// The early front on Windows: no hook runs before the static constructors,
// so main runs the front first.
#include "common/platform/early_start.h"

namespace kiv::platform {

int run_early_front(int argc, char** argv) { return early_front(argc, argv); }

}  // namespace kiv::platform
