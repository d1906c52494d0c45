// Whole-file reads and writes, file removal, directory listing and a tree
// removal that never follows a link, on Windows handles.
#include <algorithm>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/win32.h"

namespace kiv::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Only a file on a disk is a whole file: a pipe or a character device (say
// NUL or CON) would block or never end, and a directory has no content.
bool is_regular(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Success when the call succeeded or what it was to remove is gone already.
Result<void, SysError> unless_gone(BOOL succeeded) {
  if (succeeded != 0 || is_gone(::GetLastError())) return {};
  return Err{last_system_error()};
}

// A reparse point is a symbolic link or a junction (or another redirection):
// never entered, removed as itself. The attribute is read directly, since
// std::filesystem::is_symlink does not report junctions under MinGW.
bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

Result<void, SysError> remove_link(const std::wstring& path, DWORD attributes) {
  // A directory link (or junction) is removed like an empty directory; that
  // removes the link and leaves its target alone.
  return unless_gone((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                                  : ::DeleteFileW(path.c_str()));
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

struct FindTraits {
  using Value = HANDLE;
  static Value invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Value find) { ::FindClose(find); }
};

// The entries of the directory `dir` ("." and ".." left out) with their
// attributes as the listing reports them (links not followed). `complete`
// tells whether the listing reached its end.
Result<std::vector<Entry>, SysError> list_entries(const std::wstring& dir, bool& complete) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = dir + L"\\*";
  const UniqueHandle<FindTraits> find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                         FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) return Err{last_system_error()};
  std::vector<Entry> entries;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    entries.push_back(Entry{std::wstring(name), data.dwFileAttributes});
  } while (::FindNextFileW(find.get(), &data) != 0);
  complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  return entries;
}

Result<void, SysError> remove_directory_tree(const std::wstring& dir);

// Removes everything inside `dir`, depth first; links are removed as links.
Result<void, SysError> remove_contents(const std::wstring& dir) {
  bool complete = false;
  const auto entries = list_entries(dir, complete);
  if (!entries) return Err{entries.error()};
  if (!complete) return Err{last_system_error()};
  for (const Entry& entry : *entries) {
    const std::wstring path = dir + L"\\" + entry.name;
    Result<void, SysError> removed;
    if (is_link(entry.attributes)) {
      removed = remove_link(path, entry.attributes);
    } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      removed = remove_directory_tree(path);
    } else {
      removed = unless_gone(::DeleteFileW(path.c_str()));
    }
    if (!removed) return removed;
  }
  return {};
}

// Removes the real directory `dir` and its contents. The directory is held
// open, without the right for others to rename or delete it, while its
// contents go: the name cannot be swapped for a link meanwhile, and opening
// it without following reparse points shows whether it already was one.
Result<void, SysError> remove_directory_tree(const std::wstring& dir) {
  {
    const win::OwnedHandle held = win::adopt(::CreateFileW(
        dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.valid()) return unless_gone(FALSE);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(held.get(), &info) == 0) return Err{last_system_error()};
    if (is_link(info.dwFileAttributes)) return remove_link(dir, info.dwFileAttributes);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Err{system_error(ERROR_DIRECTORY)};
    }
    if (auto emptied = remove_contents(dir); !emptied) return emptied;
  }
  return unless_gone(::RemoveDirectoryW(dir.c_str()));
}

}  // namespace

Result<std::string, SysError> read_file(const std::filesystem::path& path) {
  const win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (!is_regular(file.get())) return Err{refused("not a regular file")};
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) == 0) {
      return Err{last_system_error()};
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content) {
  // Opened without truncation: only once it is known to be a file on disk is
  // it emptied, so nothing else is ever truncated.
  win::OwnedHandle file = win::adopt(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (!is_regular(file.get())) return Err{refused("not a regular file")};
  // The position is 0 after opening.
  if (::SetEndOfFile(file.get()) == 0) return Err{last_system_error()};
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(file.get(), content.data(), chunk, &written, nullptr) == 0) {
      return Err{last_system_error()};
    }
    content.remove_prefix(written);
  }
  if (::CloseHandle(file.release()) == 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str()) == 0) return Err{last_system_error()};
  return {};
}

Result<std::vector<std::filesystem::path>, SysError> list_directory(
    const std::filesystem::path& dir) {
  // The listing reports each entry's own attributes; entering the directory
  // follows a link, as any other read of its names does.
  bool complete = false;
  auto entries = list_entries(dir.native(), complete);
  if (!entries) return Err{entries.error()};
  // A listing that breaks off midway still yields what it read.
  std::vector<std::filesystem::path> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.emplace_back(std::move(entry.name));
  return names;
}

Result<void, SysError> remove_tree(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  const DWORD attributes = ::GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return unless_gone(FALSE);
  if (is_link(attributes)) {
    // A link to a directory goes as the link; a link to a file is not a tree.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Err{system_error(ERROR_DIRECTORY)};
    return remove_link(native, attributes);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Err{system_error(ERROR_DIRECTORY)};
  return remove_directory_tree(native);
}

}  // namespace kiv::platform
