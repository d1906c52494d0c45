// The early front on ELF systems: an entry in the executable's preinit
// array, which the C library runs before the static constructors. Linked in
// only by a program that calls run_early_front().
#include <unistd.h>

#include <cstdio>

#include "common/platform/early_start.h"

namespace kiv::platform {
namespace {

// Constant-initialized: set before any constructor runs.
bool ran = false;

void front(int argc, char** argv, char**) {
  ran = true;
  const int status = early_front(argc, argv);
  if (status < 0) return;
  std::fflush(nullptr);
  // Nothing has been constructed yet, so there is nothing to destroy.
  ::_exit(status);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*preinit_entry)(int, char**, char**) = front;

}  // namespace

int run_early_front(int argc, char** argv) {
  if (ran) return -1;
  ran = true;
  return early_front(argc, argv);
}

}  // namespace kiv::platform
