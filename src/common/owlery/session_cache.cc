// The session cache: taking one owl's lines out of it, or removing it.
#include "common/owlery/session_cache.h"

#include "common/owlery/layout.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

// Far beyond a cache line (a session id of at most 256 bytes, a TAB and an
// owl id).
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

}  // namespace

std::filesystem::path session_cache_path() { return Owlery::resolve().session_cache(); }

std::string filter_session_lines(std::string_view text, std::string_view id) {
  std::string suffix = "\t";
  suffix += id;
  std::string kept;
  kept.reserve(text.size() + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
    }
    // Every line, the unterminated last one included, sheds one carriage
    // return: writers on Windows end lines with CR LF and may stop short of
    // the final LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(suffix)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

void forget_session(std::string_view id) { forget_session(Owlery::resolve(), id); }

void forget_session(const Owlery& owlery, std::string_view id) {
  const auto path = owlery.session_cache();
  // Nothing to forget in a cache that is not there; the lock file is not
  // created for it.
  if (platform::is_gone(path)) return;
  const auto held = SessionLock::take(owlery);
  if (!held) return;
  // A cache that is a link, or shares its file with another name, counts as
  // unreadable: its content may belong to a file outside the owlery.
  const auto text = platform::read_unlinked_file(path);
  // An unreadable cache is left as it is, and a missing one is not created.
  if (!text || !is_valid_utf8(*text)) return;
  // A new file renamed over the old: a reader never sees half a cache, and
  // a link swapped in meanwhile is replaced, not written through.
  (void)platform::replace_file(path, filter_session_lines(*text, id));
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
  if (!is_valid_session_key(text)) return std::nullopt;
  return SessionId(std::string(text));
}

Result<SessionLock> SessionLock::take(const Owlery& owlery) {
  auto lock = platform::FileLock::take(owlery.session_lock(), kWait);
  if (!lock) return Err{"cannot take the session lock: " + lock.error().text};
  return SessionLock(std::move(*lock));
}

bool is_valid_session_key(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 256 || !is_valid_utf8(session_id)) return false;
  for (const char c : session_id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

namespace {

// Calls `each(key, id)` for every line of `text`, as filter_session_lines
// splits it; a line without a TAB has no key and is passed as (line, "").
template <class Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      each(line, std::string_view{}, line);
    } else {
      each(line.substr(0, tab), line.substr(tab + 1), line);
    }
  }
}

// The cache's text, read as forget_session() reads it: nothing when it is
// missing; an error when it exists but is not the owlery's own UTF-8 file.
Result<std::optional<std::string>> read_cache(const Owlery& owlery) {
  const auto path = owlery.session_cache();
  if (platform::is_gone(path)) return std::optional<std::string>{};
  auto text = platform::read_unlinked_file(path);
  if (!text) return Err{"cannot read " + path.string() + ": " + text.error().text};
  if (!is_valid_utf8(*text)) return Err{path.string() + " is not UTF-8 text"};
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::optional<std::string> lookup_session(const Owlery& owlery, const SessionId& session_id) {
  // Read in pieces, keeping only the line being read and the last match:
  // every hook looks its session up, and a cache may have grown large.
  // A line feed is never part of a longer UTF-8 sequence, so checking each
  // line checks the whole file.
  std::optional<std::string> found;
  std::string line;
  bool readable = true;
  const auto take_line = [&](std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!is_valid_utf8(text)) {
      readable = false;
      return;
    }
    const std::string_view key = session_id.text();
    if (text.size() > key.size() && text.starts_with(key) && text[key.size()] == '\t') {
      found = std::string(text.substr(key.size() + 1));
    }
  };
  const auto read =
      platform::read_unlinked_pieces(owlery.session_cache(), [&](std::string_view piece) {
        while (readable && !piece.empty()) {
          const std::size_t end = piece.find('\n');
          if (end == std::string_view::npos) {
            // A line longer than any a writer makes is no cache's.
            if (line.size() + piece.size() > kMaxLineBytes) readable = false;
            line.append(piece);
            break;
          }
          // A line within the piece is looked at where it lies; only one
          // cut by the piece's start was gathered.
          if (line.empty()) {
            take_line(piece.substr(0, end));
          } else {
            line.append(piece.substr(0, end));
            take_line(line);
            line.clear();
          }
          piece.remove_prefix(end + 1);
        }
        return readable;
      });
  if (!read || !readable) return std::nullopt;
  if (!line.empty()) take_line(line);
  if (!readable) return std::nullopt;
  return found;
}

std::string set_session_line(std::string_view text, std::string_view session_id,
                             std::optional<std::string_view> id) {
  std::string kept;
  kept.reserve(text.size() + session_id.size() + 64);
  for_each_line(text, [&](std::string_view key, std::string_view, std::string_view line) {
    if (key == session_id && line.size() > key.size()) return;
    kept.append(line);
    kept.push_back('\n');
  });
  if (id) {
    kept.append(session_id);
    kept.push_back('\t');
    kept.append(*id);
    kept.push_back('\n');
  }
  return kept;
}

Result<void> remember_session(const SessionLock&, const Owlery& owlery, const SessionId& session_id,
                              std::string_view id) {
  auto text = read_cache(owlery);
  if (!text) return Err{text.error()};
  const std::string old = text->value_or(std::string{});
  // Renamed over the old file: a link swapped in is replaced, never
  // written through, and readers never see half a cache.
  if (auto written = platform::replace_file(owlery.session_cache(),
                                            set_session_line(old, session_id.text(), id));
      !written) {
    return Err{"cannot write " + owlery.session_cache().string() + ": " + written.error().text};
  }
  return {};
}

void forget_session_key(const Owlery& owlery, const SessionId& session_id) {
  if (platform::is_gone(owlery.session_cache())) return;
  const auto held = SessionLock::take(owlery);
  if (!held) return;
  const auto text = read_cache(owlery);
  if (!text || !*text) return;
  (void)platform::replace_file(owlery.session_cache(),
                               set_session_line(**text, session_id.text(), std::nullopt));
}

void clear_session_cache() { clear_session_cache(Owlery::resolve()); }

void clear_session_cache(const Owlery& owlery) {
  (void)platform::remove_file(owlery.session_cache());
}

}  // namespace kiv
