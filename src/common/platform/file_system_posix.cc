// Whole-file reads and writes, file removal and a tree removal that never
// follows a link, on POSIX descriptors.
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

// The names in the directory open at `dir` ("." and ".." left out), read in
// full before anything is removed so that removal cannot disturb the listing.
std::optional<std::vector<std::string>> list_names(int dir) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate.
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::nullopt;
  DirStream stream(::fdopendir(copy.get()));
  if (!stream) return std::nullopt;
  copy.release();
  ::rewinddir(stream.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Removes everything inside the directory open at `dir`, depth first. Entries
// are examined without following links, and subdirectories are opened with
// O_NOFOLLOW relative to their parent, so a link swapped in at any moment is
// never entered. Stops at the first failure.
bool remove_contents(int dir) {
  const auto names = list_names(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone already
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd child(::openat(dir, name.c_str(), kDirectoryFlags));
      if (!child.valid()) return false;
      if (!remove_contents(child.get())) return false;
      child.reset();
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    } else {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_RDONLY));
  if (!fd.valid() || !is_regular(fd.get())) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

bool write_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!fd.valid() || !is_regular(fd.get())) return false;
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd.release()) == 0;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

bool remove_tree(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (S_ISLNK(info.st_mode)) {
    // A link to a directory goes as the link; a link to anything else (or to
    // nothing) is not a tree and stays.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  if (!S_ISDIR(info.st_mode)) return false;
  {
    // O_NOFOLLOW: a link swapped in since the lstat is refused, not entered.
    UniqueFd dir(::open(path.c_str(), kDirectoryFlags));
    if (!dir.valid()) return false;
    if (!remove_contents(dir.get())) return false;
  }
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kiv::platform
