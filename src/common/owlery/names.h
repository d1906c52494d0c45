// Every file and directory name of the layout, as pure functions of the
// directory they lie in. No other file spells these names; nothing here
// touches the disk or reads the environment.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace kiv::names {

// --- Under the home.

inline std::filesystem::path owlery(const std::filesystem::path& home) { return home / "owlery"; }
inline std::filesystem::path status(const std::filesystem::path& home) { return home / "status"; }

// The page's token ("owl ui"), private to the user.
inline std::filesystem::path ui_token(const std::filesystem::path& home) {
  return home / ".ui-token";
}

// The names the doctor expects under the home, in the order it reports them
// ("psyches/tracked" is one name).
inline constexpr std::array<const char*, 5> kHomeLayout = {"owlery", "psyches/tracked", "pulses",
                                                           "status", "logs_latest"};

// --- Under the owlery.

inline constexpr std::string_view kRegistryName = ".registry";
inline constexpr std::string_view kSessionCacheName = ".session-cache";
inline constexpr std::string_view kSessionLockName = ".session-lock";

inline std::filesystem::path registry(const std::filesystem::path& owlery) {
  return owlery / kRegistryName;
}
inline std::filesystem::path session_cache(const std::filesystem::path& owlery) {
  return owlery / kSessionCacheName;
}
inline std::filesystem::path session_lock(const std::filesystem::path& owlery) {
  return owlery / kSessionLockName;
}

// The owlery's own files by their users: the registry with SQLite's
// companions of it (listeners, senders), and the session cache with its lock
// (the session hooks).
inline constexpr std::array<std::string_view, 4> kRegistryFileNames = {
    ".registry", ".registry-wal", ".registry-shm", ".registry-journal"};
inline constexpr std::array<std::string_view, 2> kSessionFileNames = {".session-cache",
                                                                      ".session-lock"};

// True when `id` is the name of one of the owlery's own files: the registry,
// SQLite's companions of it, the session cache or its lock. A perch by that name
// would stand where the file must be, so none is ever created.
inline bool is_owlery_file_name(std::string_view id) {
  constexpr std::array<std::string_view, 4> kRegistrySuffixes = {"", "-wal", "-shm", "-journal"};
  if (id == kSessionCacheName || id == kSessionLockName) return true;
  if (!id.starts_with(kRegistryName)) return false;
  for (const std::string_view suffix : kRegistrySuffixes) {
    if (id.substr(kRegistryName.size()) == suffix) return true;
  }
  return false;
}

// --- Under a perch.

inline std::filesystem::path ready(const std::filesystem::path& perch) { return perch / "ready"; }
inline std::filesystem::path idle_ready(const std::filesystem::path& perch) {
  return perch / ".idle-ready";
}
// How many stops in a row a session's stop hook has refused for mail.
inline std::filesystem::path stop_blocks(const std::filesystem::path& perch) {
  return perch / ".stop-blocks";
}
// The wakes of an idle session since its user's last prompt, one time a
// line; kept by the session's idle waiter, removed at each prompt.
inline std::filesystem::path idle_wakes(const std::filesystem::path& perch) {
  return perch / ".idle-wakes";
}
inline std::filesystem::path has_messages(const std::filesystem::path& perch) {
  return perch / ".has-messages";
}
inline std::filesystem::path poison(const std::filesystem::path& perch) { return perch / "poison"; }
// Raised by owl ring while it waits for a reply (see owl/ring.h).
inline std::filesystem::path ringing(const std::filesystem::path& perch) {
  return perch / ".ringing";
}
inline std::filesystem::path info_json(const std::filesystem::path& perch) {
  return perch / "info.json";
}
inline std::filesystem::path spool(const std::filesystem::path& perch) {
  return perch / "spool.db";
}
inline std::filesystem::path inbox(const std::filesystem::path& perch) { return perch / "inbox"; }
// SQLite's write-ahead log beside the spool: every commit writes it.
inline std::filesystem::path spool_wal(const std::filesystem::path& perch) {
  return perch / "spool.db-wal";
}

// True when `name` is one of the files a perch holds directly ("inbox", a
// directory, aside): what the owlery may remove with the perch.
inline bool is_perch_file_name(std::string_view name) {
  constexpr std::array<std::string_view, 12> kNames = {
      "ready",    "poison",    ".idle-ready", ".idle-wakes",  ".stop-blocks", ".has-messages",
      ".ringing", "info.json", "spool.db",    "spool.db-wal", "spool.db-shm", "spool.db-journal"};
  for (const std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// True when the inbox entry `name` is a message file: its extension (what
// follows the last dot, unless that dot opens the name) is exactly "msg".
inline bool is_inbox_message(const std::filesystem::path& name) {
  static const std::filesystem::path kMsg(".msg");
  return name.extension().native() == kMsg.native();
}

// --- In the status directory.

// True when `name` (UTF-8 text) names a wrapper pid file:
// ".psyche-wrapper-" + anything + ".pid".
inline bool is_wrapper_pid_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".psyche-wrapper-";
  constexpr std::string_view kSuffix = ".pid";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

}  // namespace kiv::names
