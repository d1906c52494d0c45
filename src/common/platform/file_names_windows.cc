// File names on Windows: a name is UTF-16, converted to and from UTF-8
// explicitly (std::filesystem::path's narrow constructor would read the
// ANSI code page).
#include "common/platform/file_names.h"

#include "common/platform/win32.h"

namespace kiv::platform {

std::string lossy_name(const std::filesystem::path& name) {
  return win::narrow_lossy(name.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::widen(text));
}

std::string name_order_key(const std::filesystem::path& name) {
  return win::narrow_lossy(name.native());
}

std::string display_path(const std::filesystem::path& path) { return lossy_name(path); }

}  // namespace kiv::platform
