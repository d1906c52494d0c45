// Whole texts over a pipe, with POSIX read and write.
#include "support/pipe_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kiv::testing {

bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_whole(int fd, std::size_t size, std::string& into) {
  into.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_text(int fd, const std::string& text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  return write_whole(fd, std::string(reinterpret_cast<const char*>(&size), 4)) &&
         write_whole(fd, text);
}

std::optional<std::string> receive_text(int fd) {
  std::string size_bytes;
  if (!read_whole(fd, 4, size_bytes)) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(&size, size_bytes.data(), 4);
  std::string text;
  if (!read_whole(fd, size, text)) return std::nullopt;
  return text;
}

}  // namespace kiv::testing
