/*
 * Writes text by its length to the standard streams and turns short writes or failed flushes into
 * results a caller can act on.
 */
#include "cli/output.h"

#include "cli/format.h"

namespace kiv::cli {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool write_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// The stream's error flag stays set, so an earlier failed write is reported even when this flush
// succeeds.
bool flush_out() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

bool written_out(std::string_view text) { return write_out(text) && std::fflush(stdout) == 0; }

int put(std::FILE* stream, std::string_view text, int status) {
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  if (!written && stream == stdout) {
    std::fputs("cannot write to standard output\n", stderr);
    return kExitFailure;
  }
  return status;
}

}  // namespace kiv::cli
