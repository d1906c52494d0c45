// Attribute queries through std::filesystem, with every failure folded into
// a value.
#include "common/platform/file_system.h"

#include <system_error>
#include <utility>

namespace kiv::platform {

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool is_gone(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

bool is_directory(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_directory(status);
}

Result<std::chrono::system_clock::time_point, SysError> last_write_time(
    const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return Err{from_error_code(ec)};
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(written));
}

namespace {

std::function<StepFault(ReplaceStep)>& replace_hook() {
  static std::function<StepFault(ReplaceStep)> hook;
  return hook;
}

}  // namespace

void set_replace_hook_for_testing(std::function<StepFault(ReplaceStep)> hook) {
  replace_hook() = std::move(hook);
}

StepFault replace_step(ReplaceStep step) {
  return replace_hook() ? replace_hook()(step) : StepFault::none;
}

}  // namespace kiv::platform
