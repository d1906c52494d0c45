// Whole-file reads and writes, file removal, directory listing, directories
// held by handle and a tree removal that never follows a link, on Windows
// handles.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/platform/file_system.h"
#include "common/platform/unique_handle.h"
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

// A file of its own: on a disk, not a directory, not a reparse point (the
// open did not follow one), and with no other hard link, since a second name
// could place its content outside the owlery.
Result<void, SysError> check_sole_regular(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return Err{refused("not a regular file")};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file, &info) == 0) return Err{last_system_error()};
  if (is_link(info.dwFileAttributes)) return Err{refused("a link")};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Err{refused("not a regular file")};
  }
  if (info.nNumberOfLinks != 1) return Err{refused("a file with more than one hard link")};
  return {};
}

Result<std::string, SysError> read_all(HANDLE file, std::size_t limit = SIZE_MAX) {
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) == 0) return Err{last_system_error()};
    if (n == 0) break;
    content.append(buffer, n);
    if (content.size() > limit)
      return Err{refused("larger than the limit of " + std::to_string(limit) + " bytes")};
  }
  return content;
}

Result<void, SysError> write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(file, content.data(), chunk, &written, nullptr) == 0) {
      return Err{last_system_error()};
    }
    content.remove_prefix(written);
  }
  return {};
}

struct LocalTraits {
  using Value = PSECURITY_DESCRIPTOR;
  static constexpr Value invalid() { return nullptr; }
  static void close(Value memory) { ::LocalFree(memory); }
};

// Security attributes that give the current user (and the system) full
// access and nobody else any, inherited by what is created inside: the
// Windows form of mode 0700/0600 whatever the parent allows.
class PrivateSecurity {
 public:
  static Result<PrivateSecurity, SysError> make() {
    HANDLE raw = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
      return Err{last_system_error("read the current user")};
    }
    const win::OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return Err{last_system_error("read the current user")};
    const auto buffer = std::make_unique<unsigned char[]>(size);
    if (::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size) == 0) {
      return Err{last_system_error("read the current user")};
    }
    wchar_t* sid_text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid,
                                 &sid_text) == 0) {
      return Err{last_system_error("read the current user")};
    }
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")(A;OICI;FA;;;SY)";
    ::LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr) == 0) {
      return Err{last_system_error("make a private access list")};
    }
    PrivateSecurity security;
    security.descriptor_.reset(descriptor);
    return security;
  }

  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
    return &attributes_;
  }

 private:
  UniqueHandle<LocalTraits> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// Creates one private directory. Holds GetLastError on failure;
// ERROR_ALREADY_EXISTS when something is there already.
bool make_private_directory(const std::wstring& path, PrivateSecurity& security) {
  return ::CreateDirectoryW(path.c_str(), security.attributes()) != 0;
}

}  // namespace

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && is_link(attributes);
}

Result<std::string, SysError> read_file(const std::filesystem::path& path, std::size_t limit) {
  const win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (!is_regular(file.get())) return Err{refused("not a regular file")};
  return read_all(file.get(), limit);
}

Result<std::string, SysError> read_unlinked_file(const std::filesystem::path& path) {
  const win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(file.get()); !own) return error_of(std::move(own));
  return read_all(file.get());
}

Result<void, SysError> read_unlinked_pieces(const std::filesystem::path& path,
                                            const std::function<bool(std::string_view)>& each) {
  win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(file.get()); !own) return own;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file.get(), buffer.get(), static_cast<DWORD>(kPieceBytes), &n, nullptr) == 0) {
      return Err{last_system_error()};
    }
    if (n == 0 || !each(std::string_view(buffer.get(), n))) break;
  }
  return {};
}

Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content) {
  // Opened without truncation and without following a reparse point: only
  // once it is known to be a file of its own on disk is it emptied, so
  // nothing else is ever truncated.
  win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(file.get()); !own) return own;
  // The position is 0 after opening.
  if (::SetEndOfFile(file.get()) == 0) return Err{last_system_error()};
  if (auto written = write_all(file.get(), content); !written) return written;
  if (::CloseHandle(file.release()) == 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> append_file(const std::filesystem::path& path, std::string_view content) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file.
  win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  if (!is_regular(file.get())) return Err{refused("not a regular file")};
  if (auto written = write_all(file.get(), content); !written) return written;
  if (::CloseHandle(file.release()) == 0) return Err{last_system_error()};
  return {};
}

namespace {

// True when the file at `path` holds `text` (nothing: no file is there).
bool holds(const std::filesystem::path& path, const std::optional<std::string>& text) {
  const auto now = read_file_if_present(path);
  return now && *now == text;
}

}  // namespace

Result<void, SysError> replace_file_steps(const std::filesystem::path& path,
                                          std::string_view content,
                                          const std::optional<std::string>* expected,
                                          bool& changed) {
  static std::atomic<unsigned> counter{0};
  // Each step asks the test seam first; a crash there ends the call with
  // nothing cleaned up, as a dead process would leave it.
  bool crashed = false;
  Result<void, SysError> done;
  auto take = [&](ReplaceStep step, auto&& act) {
    if (!done) return;
    switch (replace_step(step)) {
      case StepFault::none:
        done = act();
        return;
      case StepFault::fail:
        done = Err{system_error(ERROR_WRITE_FAULT)};
        return;
      case StepFault::crash:
        crashed = true;
        done = Err{refused("ended before this step")};
        return;
    }
  };

  // A fresh name that nothing stands at (CREATE_NEW refuses a planted link).
  // The new file takes the access list its directory passes on.
  std::filesystem::path fresh;
  win::OwnedHandle file;
  take(ReplaceStep::create, [&]() -> Result<void, SysError> {
    for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
      fresh = path;
      fresh +=
          L".new-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
      file =
          win::adopt(::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return Err{last_system_error()};
      }
    }
    if (!file.valid()) return Err{last_system_error()};
    return {};
  });
  if (!done) return done;
  take(ReplaceStep::write, [&] { return write_all(file.get(), content); });
  // The content reaches the disk before the name does: a move that outran
  // it could leave an empty or partial file after a power loss.
  take(ReplaceStep::sync, [&]() -> Result<void, SysError> {
    if (::FlushFileBuffers(file.get()) == 0) return Err{last_system_error()};
    return {};
  });
  if (crashed) return done;
  if (done && ::CloseHandle(file.release()) == 0) done = Err{last_system_error()};
  file.reset();
  // Renaming over the path replaces whatever stands there, a link included,
  // without writing through it; write-through returns only once the move
  // is on disk.
  take(ReplaceStep::rename, [&]() -> Result<void, SysError> {
    if (expected != nullptr && !holds(path, *expected)) {
      changed = true;
      return Err{refused("changed since it was read")};
    }
    if (::MoveFileExW(fresh.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
      return Err{last_system_error()};
    }
    return {};
  });
  if (crashed) return done;
  if (!done) {
    ::DeleteFileW(fresh.c_str());
    return done;
  }
  // Nothing left to do here: the write-through move has reached the disk.
  take(ReplaceStep::sync_directory, [] { return Result<void, SysError>{}; });
  return done;
}

Result<void, SysError> create_private_directory(const std::filesystem::path& path) {
  auto security = PrivateSecurity::make();
  if (!security) return Err{security.error()};
  if (make_private_directory(path.native(), *security)) return {};
  SysError error = last_system_error();
  if (error.code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !is_link(attributes) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    return Err{system_error(ERROR_DIRECTORY)};
  }
  return Err{std::move(error)};
}

Result<void, SysError> create_directories(const std::filesystem::path& path) {
  if (path.empty()) return Err{system_error(ERROR_PATH_NOT_FOUND)};
  auto security = PrivateSecurity::make();
  if (!security) return Err{security.error()};
  // Level by level, so that each level this call creates is private as it
  // is born; levels that exist (made by a concurrent caller too) pass.
  DWORD error = 0;
  std::filesystem::path level;
  for (const auto& part : path) {
    level /= part;
    if (part.empty()) continue;
    if (make_private_directory(level.native(), *security) ||
        ::GetLastError() == ERROR_ALREADY_EXISTS) {
      error = 0;
    } else {
      error = ::GetLastError();
    }
  }
  // What counts is a directory at the end.
  if (platform::is_directory(path)) return {};
  // A file where a level should be is named as such (Windows itself says only
  // that the path was not found below it), as on every other system.
  level.clear();
  for (const auto& part : path) {
    level /= part;
    const DWORD attributes = ::GetFileAttributesW(level.c_str());
    if (!part.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Err{from_error_code(std::make_error_code(std::errc::not_a_directory))};
    }
  }
  return Err{system_error(static_cast<int>(error != 0 ? error : ERROR_ALREADY_EXISTS))};
}

Result<void, SysError> create_private_file(const std::filesystem::path& path) {
  auto security = PrivateSecurity::make();
  if (!security) return Err{security.error()};
  const win::OwnedHandle file = win::adopt(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, security->attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.valid()) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return {};
  return Err{system_error(static_cast<int>(error))};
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

struct DirectoryHandle::State {
  win::OwnedHandle held;
  std::wstring path;
};

DirectoryHandle::DirectoryHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

Result<DirectoryHandle, SysError> DirectoryHandle::open(const std::filesystem::path& path) {
  // Without following a reparse point, and without FILE_SHARE_DELETE: while
  // this is held nobody renames or removes the directory, so no link can be
  // swapped in for it and every path below it reaches its own entries.
  const std::wstring& native = path.native();
  win::OwnedHandle held = win::adopt(::CreateFileW(
      native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held.valid()) return Err{last_system_error()};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(held.get(), &info) == 0) return Err{last_system_error()};
  if (is_link(info.dwFileAttributes)) return Err{refused("a link, not a directory")};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Err{system_error(ERROR_DIRECTORY)};
  }
  return DirectoryHandle(std::make_unique<State>(State{std::move(held), native}));
}

Result<std::vector<std::filesystem::path>, SysError> DirectoryHandle::list() const {
  bool complete = false;
  auto entries = list_entries(state_->path, complete);
  if (!entries) return Err{entries.error()};
  // A listing that breaks off midway still yields what it read.
  std::vector<std::filesystem::path> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.emplace_back(std::move(entry.name));
  return names;
}

Result<std::string, SysError> DirectoryHandle::read_file_at(const std::filesystem::path& name,
                                                            std::size_t limit) const {
  if (!is_entry_name(name)) return Err{refused("not a name inside the directory")};
  const std::wstring path = state_->path + L"\\" + name.native();
  const win::OwnedHandle file =
      win::adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err{last_system_error()};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) == 0) return Err{last_system_error()};
  if (is_link(info.dwFileAttributes)) return Err{refused("a link")};
  if (!is_regular(file.get())) return Err{refused("not a regular file")};
  return read_all(file.get(), limit);
}

Result<void, SysError> DirectoryHandle::remove_file_at(const std::filesystem::path& name) const {
  if (!is_entry_name(name)) return Err{refused("not a name inside the directory")};
  const std::wstring path = state_->path + L"\\" + name.native();
  // A directory stays, a directory link or junction too; a file link goes
  // as the link (DeleteFileW does not follow it).
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return unless_gone(FALSE);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Err{system_error(ERROR_DIRECTORY)};
  return unless_gone(::DeleteFileW(path.c_str()));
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
