// Whole texts over a pipe between a test and the helper processes it forks
// (a fake agent host and its hooks): POSIX descriptors, retried on EINTR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiv::testing {

// Writes all of `text` to `fd`; false when the pipe fails first.
bool write_whole(int fd, const std::string& text);

// Reads exactly `size` bytes from `fd` into `into`; false at an early end.
bool read_whole(int fd, std::size_t size, std::string& into);

// One text with its length before it (4 bytes, this machine's order), and
// the one receive_text reads back; nothing at the pipe's end.
bool send_text(int fd, const std::string& text);
std::optional<std::string> receive_text(int fd);

}  // namespace kiv::testing
