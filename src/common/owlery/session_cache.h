// The session cache ".session-cache" in the owlery: one entry per line, each
// a leading part, a TAB and the owl id.
//
// The cache is rewritten whole without a lock: two commands that forget
// sessions at the same moment may each write their own view, and the last
// write stands. Callers need nothing more, as the cache only saves work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/owlery/owlery.h"

namespace kiv {

// owlery_dir() joined with ".session-cache" (creates home and owlery).
std::filesystem::path session_cache_path();

// Pure: the lines of `text` that do not end with TAB + `id`, each followed by
// one line feed (one carriage return at the end of each line dropped).
std::string filter_session_lines(std::string_view text, std::string_view id);

// Rewrites the owlery's cache without the lines of `id`, as a new file that
// replaces the old by rename. A cache that cannot be read (missing,
// unreadable, not UTF-8, a link, or a file with more than one hard link) is
// left alone and never created; a write failure is ignored.
void forget_session(const Owlery& owlery, std::string_view id);
// The same in the command's owlery.
void forget_session(std::string_view id);

// Removes the owlery's cache file; every failure is ignored.
void clear_session_cache(const Owlery& owlery);
// The same in the command's owlery.
void clear_session_cache();

}  // namespace kiv
