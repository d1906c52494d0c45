// The argv shape of the converted arguments, the same on every system.
#include "common/platform/program.h"

namespace kiv::platform {

// Defined per system: the arguments as UTF-8 text.
std::vector<std::string> program_argument_texts(int argc, char** argv);

ProgramArguments::ProgramArguments(int argc, char** argv)
    : texts_(program_argument_texts(argc, argv)) {
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

}  // namespace kiv::platform
