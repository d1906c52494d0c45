// File names on POSIX: a name is its bytes, shown as UTF-8 where they are.
#include "common/platform/file_names.h"

#include "common/text/text.h"

namespace kiv::platform {

std::string lossy_name(const std::filesystem::path& name) { return lossy_utf8(name.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  // The native form is the byte string itself; no locale conversion applies.
  return std::filesystem::path(std::string(text));
}

std::string name_order_key(const std::filesystem::path& name) { return name.native(); }

std::string display_path(const std::filesystem::path& path) { return lossy_name(path); }

}  // namespace kiv::platform
