// Attribute queries and directory creation through std::filesystem, with
// every failure folded into a value.
#include "common/platform/file_system.h"

#include <system_error>

namespace kiv::platform {

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_directory(status);
}

Result<void, SysError> create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A concurrent creator may have won any step; what counts is a directory
  // at the end.
  if (platform::is_directory(path)) return {};
  if (ec) return Err{from_error_code(ec)};
  return Err{from_error_code(std::make_error_code(std::errc::file_exists))};
}

}  // namespace kiv::platform
