// Whole-file reads and writes, file removal and a tree removal that never
// follows a link, on Windows handles.
#include "common/platform/file_system.h"

#include <algorithm>
#include <vector>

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

// A reparse point is a symbolic link or a junction (or some other redirection):
// never entered, removed as itself. The attribute is read directly, since
// std::filesystem::is_symlink does not report junctions with every library.
bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool remove_link(const std::wstring& path, DWORD attributes) {
  // A directory link (or junction) is removed like an empty directory; that
  // removes the link and leaves its target alone.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? ::RemoveDirectoryW(path.c_str())
                           : ::DeleteFileW(path.c_str());
  return removed != 0 || is_gone(::GetLastError());
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

struct FindCloser {
  HANDLE handle;
  ~FindCloser() { ::FindClose(handle); }
};

// The entries of the directory `dir` ("." and ".." left out), read in full
// before anything is removed.
std::optional<std::vector<Entry>> list_entries(const std::wstring& dir) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = dir + L"\\*";
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  const FindCloser closer{find};
  std::vector<Entry> entries;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    entries.push_back(Entry{std::wstring(name), data.dwFileAttributes});
  } while (::FindNextFileW(find, &data) != 0);
  if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
  return entries;
}

bool remove_directory_tree(const std::wstring& dir);

// Removes everything inside `dir`, depth first; links are removed as links.
bool remove_contents(const std::wstring& dir) {
  const auto entries = list_entries(dir);
  if (!entries) return false;
  for (const Entry& entry : *entries) {
    const std::wstring path = dir + L"\\" + entry.name;
    if (is_link(entry.attributes)) {
      if (!remove_link(path, entry.attributes)) return false;
    } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!remove_directory_tree(path)) return false;
    } else if (::DeleteFileW(path.c_str()) == 0 && !is_gone(::GetLastError())) {
      return false;
    }
  }
  return true;
}

// Removes the real directory `dir` and its contents. The directory is held
// open, without the right for others to rename or delete it, while its
// contents go: the name cannot be swapped for a link meanwhile, and opening
// it without following reparse points shows whether it already was one.
bool remove_directory_tree(const std::wstring& dir) {
  {
    const win::UniqueHandle held(::CreateFileW(
        dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.valid()) return is_gone(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(held.get(), &info) == 0) return false;
    if (is_link(info.dwFileAttributes)) return remove_link(dir, info.dwFileAttributes);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    if (!remove_contents(dir)) return false;
  }
  return ::RemoveDirectoryW(dir.c_str()) != 0 || is_gone(::GetLastError());
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || !is_regular(file.get())) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) == 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

bool write_file(const std::filesystem::path& path, std::string_view content) {
  // Opened without truncation: only once it is known to be a file on disk is
  // it emptied, so nothing else is ever truncated.
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || !is_regular(file.get())) return false;
  if (::SetEndOfFile(file.get()) == 0) return false;  // the position is 0 after opening
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(file.get(), content.data(), chunk, &written, nullptr) == 0) return false;
    content.remove_prefix(written);
  }
  return ::CloseHandle(file.release()) != 0;
}

bool remove_file(const std::filesystem::path& path) { return ::DeleteFileW(path.c_str()) != 0; }

bool remove_tree(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  const DWORD attributes = ::GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return is_gone(::GetLastError());
  if (is_link(attributes)) {
    // A link to a directory goes as the link; a link to a file is not a tree.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    return remove_link(native, attributes);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  return remove_directory_tree(native);
}

}  // namespace kiv::platform
