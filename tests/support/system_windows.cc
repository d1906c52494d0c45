// File names, variables and links of Windows, for tests.
#include <cstring>
#include <vector>

#include "common/platform/win32.h"
#include "support/system.h"

namespace kiv::testing {
namespace {

using platform::win::widen;

bool exists_as_link(const std::filesystem::path& link) {
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

bool text_is_bytes() { return false; }

std::string name_as_made(const std::string& name) {
  std::string made = name;
  while (!made.empty() && (made.back() == '.' || made.back() == ' ')) made.pop_back();
  return made;
}

std::string set_env_not_unicode(const char* name, const std::string& prefix) {
  const std::wstring value = widen(prefix) + L'\xD800';
  ::SetEnvironmentVariableW(widen(name).c_str(), value.c_str());
  return prefix + "\xEF\xBF\xBD";
}

bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  // A junction needs no privilege: an empty directory given a mount-point
  // reparse point that names the target.
  std::error_code ec;
  if (!std::filesystem::create_directory(link, ec)) return false;
  const platform::win::OwnedHandle handle = platform::win::adopt(
      ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::size_t name_bytes = substitute.size() * sizeof(wchar_t);
  // The header, the four name fields, the substitute name and an empty print
  // name, each name ended by a NUL.
  const std::size_t data_bytes = 8 + name_bytes + 2 + 2;
  std::vector<unsigned char> buffer(8 + data_bytes);
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<WORD>(value);
    std::memcpy(buffer.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, data_bytes);
  put16(8, 0);                // substitute name offset
  put16(10, name_bytes);      // substitute name length
  put16(12, name_bytes + 2);  // print name offset
  put16(14, 0);               // print name length
  std::memcpy(buffer.data() + 16, substitute.data(), name_bytes);
  DWORD returned = 0;
  const bool made =
      ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
  if (!made) std::filesystem::remove(link, ec);
  return made && exists_as_link(link);
}

bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Without privilege only where developer mode allows it; Wine reports
  // success and makes nothing, hence the check.
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged);
  return exists_as_link(link);
}

}  // namespace kiv::testing
