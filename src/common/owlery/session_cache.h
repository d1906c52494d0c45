// The session cache ".session-cache" in the owlery: one entry per line, each
// a leading part, a TAB and the owl id.
//
// The cache is rewritten whole, as a new file renamed over the old, and only
// while the owlery's session lock (".session-lock") is held: two processes
// that change it at the same moment each keep the other's lines. Readers
// take no lock; they see the old cache or the new, never half of one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/owlery/owlery.h"
#include "common/platform/file_lock.h"
#include "common/result.h"

namespace kiv {

// A host's session id, checked once where it comes in: UTF-8 text of 1 to
// 256 bytes without control characters (so no TAB, CR or LF can split a
// cache line).
class SessionId final {
 public:
  // The id, or nothing when `text` breaks the rule above.
  static std::optional<SessionId> parse(std::string_view text);

  const std::string& text() const { return text_; }
  friend bool operator==(const SessionId&, const SessionId&) = default;

 private:
  explicit SessionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The owlery's session lock, held across processes: while the session
// cache is read, changed and replaced, and while a session start picks its
// id and claims its perch, so that two starts never pick the same.
// Released when destroyed or when the process ends.
class SessionLock final {
 public:
  // The most a taker waits for another holder: a holder keeps the lock for
  // a few file writes, so this only ends a wait on a process that stopped.
  static constexpr std::chrono::milliseconds kWait{10000};

  // Takes the lock (creating ".session-lock" in the owlery when missing).
  // Fails with the reason.
  static Result<SessionLock> take(const Owlery& owlery);

 private:
  explicit SessionLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// owlery_dir() joined with ".session-cache" (creates home and owlery).
std::filesystem::path session_cache_path();

// Pure: the lines of `text` that do not end with TAB + `id`, each followed by
// one line feed (one carriage return at the end of each line dropped).
std::string filter_session_lines(std::string_view text, std::string_view id);

// Rewrites the owlery's cache without the lines of `id`, as a new file that
// replaces the old by rename, under the session lock. A cache that cannot
// be read (missing, unreadable, not UTF-8, a link, or a file with more than
// one hard link) is left alone and never created; a write failure (the lock
// included) is ignored.
void forget_session(const Owlery& owlery, std::string_view id);
// The same in the command's owlery.
void forget_session(std::string_view id);

// True when `session_id` may lead a cache line: UTF-8 text of 1 to 256
// bytes without control characters (so no TAB, CR or LF can split a line).
bool is_valid_session_key(std::string_view session_id);

// The owl id of the last line whose leading part is exactly `session_id`,
// or nothing (no such line, or a cache that cannot be read as
// forget_session() reads it). The id is returned as written, unchecked.
std::optional<std::string> lookup_session(const Owlery& owlery, const SessionId& session_id);

// Pure: `text` (as filter_session_lines splits it) without the lines whose
// leading part is exactly `session_id`, then, when `id` is given, the line
// `session_id` TAB `id` at the end.
std::string set_session_line(std::string_view text, std::string_view session_id,
                             std::optional<std::string_view> id);

// Makes `session_id` map to owl `id` in the owlery's cache: the cache is
// rewritten with its other lines kept and this session's lines replaced by
// one, as a new file renamed over the old (created when missing). A cache
// that cannot be read as forget_session() reads it is refused, not
// replaced. The caller holds the session lock (`held`). Fails with the
// reason.
Result<void> remember_session(const SessionLock& held, const Owlery& owlery,
                              const SessionId& session_id, std::string_view id);

// Takes the lines of `session_id` out of the cache, as remember_session()
// rewrites it, under the session lock; a missing or unreadable cache is left
// alone. Failures are ignored.
void forget_session_key(const Owlery& owlery, const SessionId& session_id);

// Removes the owlery's cache file; every failure is ignored.
void clear_session_cache(const Owlery& owlery);
// The same in the command's owlery.
void clear_session_cache();

}  // namespace kiv
