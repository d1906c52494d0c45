// Attribute queries through std::filesystem, with every failure folded into
// a value, and what is built on DirectoryHandle alone.
#include "common/platform/file_system.h"

#include <system_error>
#include <utility>

namespace kiv::platform {
namespace {

// The decimal number `digits` spells, when it is one that fits in 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Defined per system: replace_file's steps; with `expected`, only over the
// file that holds it (replace_file_if), setting `changed` when it did not.
Result<void, SysError> replace_file_steps(const std::filesystem::path& path,
                                          std::string_view content,
                                          const std::optional<std::string>* expected,
                                          bool& changed);

Result<void, SysError> replace_file(const std::filesystem::path& path, std::string_view content) {
  bool changed = false;
  return replace_file_steps(path, content, nullptr, changed);
}

Result<bool, SysError> replace_file_if(const std::filesystem::path& path, std::string_view content,
                                       const std::optional<std::string>& expected) {
  bool changed = false;
  auto done = replace_file_steps(path, content, &expected, changed);
  if (changed) return false;
  if (!done) return Err{done.error()};
  return true;
}

Result<std::optional<std::string>, SysError> read_file_if_present(
    const std::filesystem::path& path) {
  if (is_gone(path)) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return Err{text.error()};
  return std::optional<std::string>{std::move(*text)};
}

std::optional<std::uint32_t> replacement_draft_writer(const std::filesystem::path& name,
                                                      const std::filesystem::path& target) {
  // Native strings compared natively; only ASCII digits are parsed.
  const auto& text = name.native();
  auto prefix = target.native();
  prefix += std::filesystem::path(".new-").native();
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    const auto c = text[i];
    if (c < '0' || c > '9') {
      if (c != '-') return std::nullopt;
    }
    rest += static_cast<char>(c);
  }
  const std::size_t dash = rest.find('-');
  if (dash == std::string::npos || !parse_u32(rest.substr(dash + 1))) return std::nullopt;
  return parse_u32(std::string_view(rest).substr(0, dash));
}

bool is_entry_name(const std::filesystem::path& name) {
  if (name.empty() || name.has_parent_path() || name.has_root_path()) return false;
  const auto& text = name.native();
  if (text == std::filesystem::path(".").native() || text == std::filesystem::path("..").native()) {
    return false;
  }
  // The system's own separator (a backslash on Windows alone) besides "/".
  for (const auto c : text) {
    if (c == '/' || c == std::filesystem::path::preferred_separator || c == '\0') return false;
  }
  return true;
}

Result<void, SysError> remove_files_in(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path& name)>& matches) {
  auto handle = DirectoryHandle::open(dir);
  if (!handle) return error_of(std::move(handle));
  auto names = handle->list();
  if (!names) return error_of(std::move(names));
  for (const auto& name : *names) {
    // A directory is refused by the removal itself.
    if (matches(name)) (void)handle->remove_file_at(name);
  }
  return {};
}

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
