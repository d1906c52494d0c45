// File-system services beyond std::filesystem: whole-file reads and writes
// that report no exceptions, attribute queries that fold every failure into
// "absent", a directory listing, and a tree removal that never follows a
// link. Failures come back as SysError values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/sys_error.h"
#include "common/result.h"

namespace kiv::platform {

// True when something exists at `path`, following links. Any failure to get
// the attributes counts as absence.
bool exists(const std::filesystem::path& path);

// True when nothing at all is at `path`, not even a dangling link; a path
// whose state cannot be learnt is not taken as gone.
bool is_gone(const std::filesystem::path& path);

// True when `path` is a directory, following links (a link to a directory
// counts). Any failure counts as false.
bool is_directory(const std::filesystem::path& path);

// True when the last component of `path` is a link: a symbolic link, or on
// Windows any reparse point (a junction too). Not followed; any failure to
// get the attributes counts as false.
bool is_link(const std::filesystem::path& path);

// When the file at `path` (links followed) was last written. Fails when its
// attributes cannot be read.
Result<std::chrono::system_clock::time_point, SysError> last_write_time(
    const std::filesystem::path& path);

// The whole content of the regular file at `path` (links followed) as bytes.
// Fails when it cannot be opened or read, is anything but a regular file (a
// directory, a FIFO, a device), or holds more than `limit` bytes (no more
// than limit + 16 KiB is ever held). Never waits for another process.
Result<std::string, SysError> read_file(const std::filesystem::path& path,
                                        std::size_t limit = SIZE_MAX);

// The same, but only for a file that is its own: fails when the last
// component of `path` is a link (it is not followed) or the file has more
// than one hard link, since its content may then belong to a file elsewhere.
Result<std::string, SysError> read_unlinked_file(const std::filesystem::path& path);

// Reads the file as read_unlinked_file() does, but in pieces of at most
// 64 KiB handed to `each` in order, so that a large file costs no more
// memory than a piece; stops early when `each` returns false.
inline constexpr std::size_t kPieceBytes = 65536;
Result<void, SysError> read_unlinked_pieces(const std::filesystem::path& path,
                                            const std::function<bool(std::string_view)>& each);

// Creates the file at `path`, or truncates it, and writes `content`. Never
// creates a directory. Fails on any failure of the system, and when `path`
// names anything but a regular file (a FIFO or a device is not written to).
// Never writes through a link placed at `path`: a last component that is a
// link is not followed, and a file with more than one hard link is neither
// truncated nor written (both fail). Directories above the last component
// are followed. Never waits for another process.
Result<void, SysError> write_file(const std::filesystem::path& path, std::string_view content);

// Writes `content` to a new file beside `path` and renames it over `path`, so
// a reader sees the old content or the new, never a part. Whatever stands at
// `path` (a link included) is replaced, never written through. The new file
// takes the permission bits of the regular file it replaces, or is private to
// the owner when there was none. The new content reaches the disk before the
// rename, and the rename before this returns (the directory is synced on
// POSIX; Windows moves with write-through), so a power loss at any moment
// leaves the old file or the new one, and after a success the new one. On a
// failure before the rename `path` is unchanged and the new file removed; a
// failed sync of the directory after it is reported with the new file in
// place.
Result<void, SysError> replace_file(const std::filesystem::path& path, std::string_view content);

// The same, but only over the file that holds `expected` (nothing: only
// where no file is), for a writer that must not replace what another
// program wrote since it read the file. On Linux the new file and the old
// trade places in one step (renameat2's exchange), the old one's text is
// compared, and when it is not `expected` they trade back at once, so that
// the other program's text stands; an expected absence is held by a rename
// that never replaces. Elsewhere (and on file systems that cannot exchange)
// the text is compared just before the rename, which leaves the rename itself
// as the window. False, with `path` as the other program left it, when the
// file did not hold `expected`.
Result<bool, SysError> replace_file_if(const std::filesystem::path& path, std::string_view content,
                                       const std::optional<std::string>& expected);

// The whole content of the file at `path` as read_file reads it, or nothing
// when nothing at all is there (is_gone). Fails as read_file does.
Result<std::optional<std::string>, SysError> read_file_if_present(
    const std::filesystem::path& path);

// When `name` (one component) is a draft that replace_file leaves beside the
// file named `target` while it writes (`target` + ".new-" + pid + "-" + a
// counter), the pid of the process that wrote it; else nothing. A draft
// whose writer is gone was left by a process that died mid-write.
std::optional<std::uint32_t> replacement_draft_writer(const std::filesystem::path& name,
                                                      const std::filesystem::path& target);
// The steps of replace_file, in the order it takes them.
enum class ReplaceStep { create, write, sync, rename, sync_directory };

// What a test makes of one step: take it; fail it, as the system would
// (replace_file then cleans up as after any failure); or end the call just
// before it, as if the process died there (nothing is cleaned up).
enum class StepFault { none, fail, crash };

// Tests only: `hook` is asked before each step of every later replace_file;
// an empty one removes it. The programs never set it. Not for use while
// another thread replaces a file.
void set_replace_hook_for_testing(std::function<StepFault(ReplaceStep)> hook);

// The hook's answer for `step` (none without a hook); for replace_file.
StepFault replace_step(ReplaceStep step);

// Appends `content` to the regular file at `path` (links followed), created
// private to the user when missing. Anything else there (a FIFO, a device, a
// directory) is refused without waiting on it: a FIFO no one reads would
// block the writer for ever.
Result<void, SysError> append_file(const std::filesystem::path& path, std::string_view content);

// Creates the one directory `path` (its parent must exist), readable by its
// owner only. Succeeds when a directory already stands there; fails when a
// link or anything else does (a link is never followed).
Result<void, SysError> create_private_directory(const std::filesystem::path& path);

// Removes the file (or link) at `path`; never a directory.
Result<void, SysError> remove_file(const std::filesystem::path& path);

// Creates `path` and every missing parent. Every directory it creates is
// private to the current user whatever the process's umask (mode 0700 on
// POSIX); directories that already exist are left as they are. Succeeds when
// the directory exists at the end, also when a concurrent caller created it.
Result<void, SysError> create_directories(const std::filesystem::path& path);

// Creates an empty file at `path`, readable and writable by the current user
// alone whatever the umask, when nothing exists there (a link at `path` is
// not followed and counts as something). Anything that exists is left
// unchanged and is a success.
Result<void, SysError> create_private_file(const std::filesystem::path& path);

// The native names (single components, "." and ".." left out) of the entries
// of the directory `dir` (links followed), in the order the system lists
// them. Fails only when the directory cannot be opened for listing; a listing
// that breaks off midway yields the names read before the break.
Result<std::vector<std::filesystem::path>, SysError> list_directory(
    const std::filesystem::path& dir);

// A real directory held open, so that its entries are listed, read and
// removed in the very directory that was opened, whatever is done to its
// name meanwhile. Opening refuses a link at the last component of the path
// (never followed), so nothing outside is reached through one. On POSIX it
// is a descriptor (O_NOFOLLOW) and every entry is reached relative to it; on
// Windows a handle opened without following a reparse point and held without
// the right for others to delete or rename it, so that the name cannot be
// swapped for a link while it is held and entries reached by path are its
// own. Move-only; closes in the destructor.
class DirectoryHandle final {
 public:
  // Opens the directory at `path`. Fails when nothing is there, when it is a
  // link or anything but a directory, or when it cannot be opened.
  static Result<DirectoryHandle, SysError> open(const std::filesystem::path& path);

  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle();

  // The native names of its entries ("." and ".." left out), in the order
  // the system lists them, read in full before the caller acts on any.
  // Fails only when the listing cannot be started; a listing that breaks off
  // midway yields the names read before the break.
  Result<std::vector<std::filesystem::path>, SysError> list() const;

  // The whole content of its entry `name` (one component) when that is a
  // regular file: a link there is not followed (refused), nor is anything
  // that is not a regular file read. Fails as read_file does, also when the
  // file holds more than `limit` bytes.
  Result<std::string, SysError> read_file_at(const std::filesystem::path& name,
                                             std::size_t limit = SIZE_MAX) const;

  // Removes its entry `name` (one component) when that is not a directory:
  // a link goes as the link itself, its target stays. Succeeds when nothing
  // is there (gone already). Fails for a directory (a link to one included
  // on Windows), for a name that is not one component, and when the system
  // refuses.
  Result<void, SysError> remove_file_at(const std::filesystem::path& name) const;

 private:
  struct State;
  explicit DirectoryHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True when `name` is one component that names an entry: not empty, not "."
// or "..", without a separator. For DirectoryHandle's operations.
bool is_entry_name(const std::filesystem::path& name);

// Removes each entry of the directory `dir` that is not a directory and
// whose name `matches` accepts, in listing order, without descending,
// through a DirectoryHandle: `dir` must be a real directory (when its last
// component is a link nothing is followed and nothing removed), and a link
// swapped in for it meanwhile is never entered. A removal that fails is
// passed over. Fails when the directory cannot be opened or its listing
// started.
Result<void, SysError> remove_files_in(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path& name)>& matches);

// Removes the directory tree at `path`, depth first, without ever following a
// link: links inside are removed as links and their targets stay; when `path`
// is itself a link it is removed as the link. A `path` that exists but is
// neither a directory nor a link to one is left alone. Stops at the first
// failure; what was removed stays removed. Succeeds when the tree is gone.
Result<void, SysError> remove_tree(const std::filesystem::path& path);

}  // namespace kiv::platform
