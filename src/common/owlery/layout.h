// Where the tool's files live: the home, the owlery with one perch per owl,
// the status directory, and which owl ids name a perch.
//
// Any number of commands may resolve the home at once: creating a directory
// that a concurrent caller created first counts as success. Nothing here
// holds a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// True when `id` may name a perch: not empty, not "." or "..", and holding no
// backslash, forward slash, colon or NUL character.
bool is_valid_owl_id(std::string_view id);

// The same rule on a native directory-entry name (which need not be UTF-8).
bool is_valid_perch_name(const std::filesystem::path& name);

// Why `id` may not become the id of a new owl or stand as a sender, or
// nothing when it may: it must be a valid owl id in UTF-8, hold no control
// character (C0, DEL or C1: an id is shown to other agents' models, and a
// line feed or escape in it could pass for the owlery's own text), not be
// the name of one of the owlery's own files, and not begin with '.' or '-'
// (the owlery's files begin with '.', and a leading '-' reads as a flag).
// The one rule of every path that creates a perch or names a sender; the
// text is a reason to follow "ID " in a message, e.g. "begins with '.'".
std::optional<std::string> new_owl_id_refusal(std::string_view id);

// What stands in the place of one of the owlery's own files `names` (a
// directory, or a link: a perch made under that name before such ids were
// refused), said for its user with the mend; nothing when every place is
// free or holds a plain file. Creates nothing.
std::optional<std::string> owlery_file_blocked(const std::filesystem::path& owlery,
                                               std::span<const std::string_view> names);

// The home directory: KIV_HOME when set, valid Unicode and not empty (used
// unchanged); else LOCALAPPDATA joined with "kiv"; else USERPROFILE joined
// with "AppData", "Local", "kiv"; on POSIX, where USERPROFILE is absent,
// $XDG_DATA_HOME/kiv (when absolute) and then $HOME/.local/share/kiv.
// Creates the home with its parents when nothing exists there. Throws
// FatalError ("Failed to create KIV_HOME directory", "Failed to create kiv
// home directory", or "LOCALAPPDATA or USERPROFILE must be set on Windows",
// each with ": " and the cause) instead of returning on failure.
std::filesystem::path home_dir();

// The home that home_dir() names, found by the same rule but never created:
// for a look that must leave a missing home missing. Throws FatalError only
// when no variable names a home, as home_dir() does.
std::filesystem::path home_path();

// home_dir() joined with "owlery", created when missing. Throws FatalError
// "Failed to create owlery directory: <cause>" when it cannot be created.
std::filesystem::path owlery_dir();

// Where owlery_dir() would be, when the home is named and the owlery exists
// there as a directory; nothing otherwise. Creates nothing and never throws,
// for readers (such as shell completion) that must leave no trace.
std::optional<std::filesystem::path> existing_owlery_dir();

// home_dir() joined with "status", created when missing. Throws FatalError
// "Failed to create status directory: <cause>" when it cannot be created.
std::filesystem::path status_dir();

// owlery_dir() joined with `id`, or nothing when `id` is not a valid perch
// name. Creates the home and owlery when missing, never the perch. (The
// command's steps by id; code that reaches several files of one perch makes
// one Perch instead.)
std::optional<std::filesystem::path> perch_dir(std::string_view id);

// The perch's "ready" marker path, or nothing for an invalid id.
std::optional<std::filesystem::path> ready_path(std::string_view id);

}  // namespace kiv
