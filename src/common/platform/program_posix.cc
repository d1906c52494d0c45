// A program's start on POSIX: arguments are bytes already, and streams have
// no text mode.
#include "common/platform/program.h"

namespace kiv::platform {

std::vector<std::string> program_argument_texts(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_stdio() {}

}  // namespace kiv::platform
