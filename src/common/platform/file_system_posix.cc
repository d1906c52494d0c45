// Whole-file reads and writes, file removal, directory listing and a tree
// removal that never follows a link, on POSIX descriptors.
#include "common/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/platform/unique_fd.h"

namespace kiv::platform {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Whole files are opened without blocking: the names they are read or written
// under lie in directories that others write, and a FIFO there would
// otherwise hold the open until some other process came to its other end.
// O_NONBLOCK changes nothing for a regular file.
constexpr int kFileFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Only a regular file is a whole file: a FIFO, socket or device (say a link
// to /dev/zero) would block or never end.
bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Reads the names in the directory open at `dir` ("." and ".." left out)
// into `names`, in full before anything is removed so that removal cannot
// disturb the listing. Fails when the listing cannot be opened, or breaks
// off midway (`names` then holds what was read before the break).
Result<void, SysError> read_names(int dir, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate.
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Err{last_system_error()};
  DirStream stream(::fdopendir(copy.get()));
  if (!stream) return Err{last_system_error()};
  copy.release();
  ::rewinddir(stream.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Err{last_system_error()};
      return {};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Removes everything inside the directory open at `dir`, depth first. Entries
// are examined without following links, and subdirectories are opened with
// O_NOFOLLOW relative to their parent, so a link swapped in at any moment is
// never entered. Stops at the first failure.
Result<void, SysError> remove_contents(int dir) {
  std::vector<std::string> names;
  if (auto listed = read_names(dir, names); !listed) return listed;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone already
      return Err{last_system_error()};
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(::openat(dir, name.c_str(), kDirectoryFlags));
      if (!child.valid()) return Err{last_system_error()};
      if (auto emptied = remove_contents(child.get()); !emptied) return emptied;
      child.reset();
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Err{last_system_error()};
      }
    } else {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Err{last_system_error()};
    }
  }
  return {};
}

// Succeeds when the call returned 0, or failed only because nothing was there.
Result<void, SysError> unless_gone(int rc) {
  if (rc == 0 || errno == ENOENT) return {};
  return Err{last_system_error()};
}

}  // namespace

Result<std::string, SysError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_RDONLY));
  if (!fd.valid()) return Err{last_system_error()};
  if (!is_regular(fd.get())) return Err{refused("not a regular file")};
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error()};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid()) return Err{last_system_error()};
  if (!is_regular(fd.get())) return Err{refused("not a regular file")};
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error()};
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Err{last_system_error()};
  return {};
}

Result<std::vector<std::filesystem::path>, SysError> list_directory(
    const std::filesystem::path& dir) {
  // Links are followed here, as for any other read of a directory's names.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err{last_system_error()};
  std::vector<std::string> names;
  // A listing that breaks off midway still yields what it read.
  (void)read_names(fd.get(), names);
  std::vector<std::filesystem::path> entries;
  entries.reserve(names.size());
  for (auto& name : names) entries.emplace_back(std::move(name));
  return entries;
}

Result<void, SysError> remove_tree(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return unless_gone(-1);
  if (S_ISLNK(info.st_mode)) {
    // A link to a directory goes as the link; a link to anything else (or to
    // nothing) is not a tree and stays.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return Err{last_system_error()};
    if (!S_ISDIR(target.st_mode)) return Err{system_error(ENOTDIR)};
    return unless_gone(::unlink(path.c_str()));
  }
  if (!S_ISDIR(info.st_mode)) return Err{system_error(ENOTDIR)};
  {
    // O_NOFOLLOW: a link swapped in since the lstat is refused, not entered.
    UniqueFd dir(::open(path.c_str(), kDirectoryFlags));
    if (!dir.valid()) return Err{last_system_error()};
    if (auto emptied = remove_contents(dir.get()); !emptied) return emptied;
  }
  return unless_gone(::rmdir(path.c_str()));
}

}  // namespace kiv::platform
