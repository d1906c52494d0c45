// Whole-file reads and writes, private directories and files, file removal,
// directory listing, directories held by descriptor and a tree removal that
// never follows a link, on POSIX descriptors.
#include "common/platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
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

// A regular file that no other name shares: a hard link placed in the
// owlery would otherwise carry a write to a file elsewhere.
Result<void, SysError> check_sole_regular(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err{last_system_error()};
  if (!S_ISREG(info.st_mode)) return Err{refused("not a regular file")};
  if (info.st_nlink != 1) return Err{refused("a file with more than one hard link")};
  return {};
}

constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

// Reads the rest of `fd` whole.
Result<std::string, SysError> read_all(int fd, std::size_t limit = SIZE_MAX) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error()};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit)
      return Err{refused("larger than the limit of " + std::to_string(limit) + " bytes")};
  }
  return content;
}

Result<void, SysError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error()};
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates one directory private to the owner. mkdir() subtracts the umask,
// which can only take bits away from 0700; an umask that takes the owner's
// own bits is undone through a descriptor that cannot be a swapped-in link.
// Holds the errno on failure; EEXIST when something is there already.
bool make_private_directory(const char* path) {
  if (::mkdir(path, kPrivateDirectory) != 0) return false;
  UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (dir.valid() && ::fstat(dir.get(), &info) == 0 &&
      (info.st_mode & 07777) != kPrivateDirectory) {
    (void)::fchmod(dir.get(), kPrivateDirectory);
  }
  return true;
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

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

Result<std::string, SysError> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_RDONLY));
  if (!fd.valid()) return Err{last_system_error()};
  if (!is_regular(fd.get())) return Err{refused("not a regular file")};
  return read_all(fd.get(), limit);
}

Result<std::string, SysError> read_unlinked_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(fd.get()); !own) return error_of(std::move(own));
  return read_all(fd.get());
}

Result<void, SysError> read_unlinked_pieces(const std::filesystem::path& path,
                                            const std::function<bool(std::string_view)>& each) {
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(fd.get()); !own) return own;
  // Left unfilled: a page is touched only when a read reaches it, which for
  // the small files read before every prompt is one.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kPieceBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_system_error()};
    }
    if (n == 0 || !each(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) break;
  }
  return {};
}

Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content) {
  // No O_TRUNC at the open: the file is cut only once it is known to be a
  // regular file of its own.
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_WRONLY | O_CREAT | O_NOFOLLOW, 0666));
  if (!fd.valid()) return Err{last_system_error()};
  if (auto own = check_sole_regular(fd.get()); !own) return own;
  if (::ftruncate(fd.get(), 0) != 0) return Err{last_system_error()};
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (::close(fd.release()) != 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> append_file(const std::filesystem::path& path, std::string_view content) {
  // O_NONBLOCK: opening a FIFO for writing fails at once when no one reads
  // it, rather than waiting.
  UniqueFd fd(::open(path.c_str(), kFileFlags | O_WRONLY | O_APPEND | O_CREAT, kPrivateFile));
  if (!fd.valid()) return Err{last_system_error()};
  if (!is_regular(fd.get())) return Err{refused("not a regular file")};
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (::close(fd.release()) != 0) return Err{last_system_error()};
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
  mode_t mode = kPrivateFile;
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0777;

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
        done = Err{system_error(EIO)};
        return;
      case StepFault::crash:
        crashed = true;
        done = Err{refused("ended before this step")};
        return;
    }
  };

  // A fresh name that nothing stands at (O_EXCL refuses a planted link).
  std::filesystem::path fresh;
  UniqueFd fd;
  take(ReplaceStep::create, [&]() -> Result<void, SysError> {
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
      fresh = path;
      fresh += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      fd.reset(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kPrivateFile));
      if (!fd.valid() && errno != EEXIST) return Err{last_system_error()};
    }
    if (!fd.valid()) return Err{last_system_error()};
    return {};
  });
  if (!done) return done;
  take(ReplaceStep::write, [&]() -> Result<void, SysError> {
    if (auto written = write_all(fd.get(), content); !written) return written;
    if (::fchmod(fd.get(), mode) != 0) return Err{last_system_error()};
    return {};
  });
  // The content reaches the disk before the name does: a rename that
  // outran it could leave an empty or partial file after a power loss.
  take(ReplaceStep::sync, [&]() -> Result<void, SysError> {
    if (::fsync(fd.get()) != 0) return Err{last_system_error()};
    return {};
  });
  if (crashed) return done;
  if (done && ::close(fd.release()) != 0) done = Err{last_system_error()};
  bool keep_draft = false;
  take(ReplaceStep::rename, [&]() -> Result<void, SysError> {
    if (expected != nullptr) {
      if (!expected->has_value()) {
        // Only where nothing stands: a file another program made meanwhile
        // is not replaced.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
          return {};
        }
        if (errno == EEXIST) {
          changed = true;
          return Err{refused("changed since it was read")};
        }
        if (errno != EINVAL && errno != ENOSYS) return Err{last_system_error()};
      } else if (!holds(path, *expected)) {
        // Written while the new text was synced: a cheap look first, so that
        // the exchange below rarely has to be taken back.
        changed = true;
        return Err{refused("changed since it was read")};
      } else if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) ==
                 0) {
        // The old file now stands at the new one's name: exactly what was
        // replaced, whoever wrote it last.
        const auto old = read_file(fresh);
        if (old && *old == **expected) {
          ::unlink(fresh.c_str());
          return {};
        }
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
          // Cannot trade back: the other text stays recoverable beside it.
          keep_draft = true;
          return Err{last_system_error("putting back what another program wrote meanwhile")};
        }
        changed = true;
        return Err{refused("changed since it was read")};
      } else if (errno == ENOENT) {
        changed = true;
        return Err{refused("changed since it was read")};
      } else if (errno != EINVAL && errno != ENOSYS) {
        return Err{last_system_error()};
      }
      // No exchange on this file system: compare, then rename.
      if (!holds(path, *expected)) {
        changed = true;
        return Err{refused("changed since it was read")};
      }
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) return Err{last_system_error()};
    return {};
  });
  if (crashed) return done;
  if (!done) {
    if (!keep_draft) ::unlink(fresh.c_str());
    return done;
  }
  // The rename lives in the directory: synced, it survives a power loss.
  take(ReplaceStep::sync_directory, [&]() -> Result<void, SysError> {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return Err{last_system_error()};
    return {};
  });
  return done;
}

Result<void, SysError> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  SysError error = last_system_error();
  struct stat info {};
  if (error.code == EEXIST && ::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Err{system_error(ENOTDIR)};
  }
  return Err{std::move(error)};
}

Result<void, SysError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Err{last_system_error()};
  return {};
}

Result<void, SysError> create_directories(const std::filesystem::path& path) {
  if (path.empty()) return Err{system_error(ENOENT)};
  // Level by level, so that each level this call creates is made private
  // as it is born; levels that exist (made by a concurrent caller too) pass.
  int error = 0;
  std::filesystem::path level;
  for (const auto& part : path) {
    level /= part;
    if (part.empty()) continue;
    if (make_private_directory(level.c_str()) || errno == EEXIST) {
      error = 0;
    } else {
      error = errno;
    }
  }
  // What counts is a directory at the end.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return Err{system_error(error != 0 ? error : EEXIST)};
}

Result<void, SysError> create_private_file(const std::filesystem::path& path) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd.valid()) {
    if (errno == EEXIST) return {};
    return Err{last_system_error()};
  }
  // An umask that takes the owner's own bits is undone.
  (void)::fchmod(fd.get(), kPrivateFile);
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

struct DirectoryHandle::State {
  UniqueFd fd;
};

DirectoryHandle::DirectoryHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

Result<DirectoryHandle, SysError> DirectoryHandle::open(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link at the last component (ELOOP), O_DIRECTORY
  // anything but a directory.
  UniqueFd fd(::open(path.c_str(), kDirectoryFlags));
  if (!fd.valid()) return Err{last_system_error()};
  return DirectoryHandle(std::make_unique<State>(State{std::move(fd)}));
}

Result<std::vector<std::filesystem::path>, SysError> DirectoryHandle::list() const {
  std::vector<std::string> names;
  if (auto listed = read_names(state_->fd.get(), names); !listed && names.empty()) {
    return error_of(std::move(listed));
  }
  std::vector<std::filesystem::path> entries;
  entries.reserve(names.size());
  for (auto& name : names) entries.emplace_back(std::move(name));
  return entries;
}

Result<std::string, SysError> DirectoryHandle::read_file_at(const std::filesystem::path& name,
                                                            std::size_t limit) const {
  if (!is_entry_name(name)) return Err{refused("not a name inside the directory")};
  UniqueFd fd(::openat(state_->fd.get(), name.c_str(), kFileFlags | O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return Err{last_system_error()};
  if (!is_regular(fd.get())) return Err{refused("not a regular file")};
  return read_all(fd.get(), limit);
}

Result<void, SysError> DirectoryHandle::remove_file_at(const std::filesystem::path& name) const {
  if (!is_entry_name(name)) return Err{refused("not a name inside the directory")};
  // Without AT_REMOVEDIR a directory is refused; a link goes as itself.
  return unless_gone(::unlinkat(state_->fd.get(), name.c_str(), 0));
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
