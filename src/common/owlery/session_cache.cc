// The session cache: taking one owl's lines out of it, or removing it.
#include "common/owlery/session_cache.h"

#include "common/owlery/layout.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {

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
  // A cache that is a link, or shares its file with another name, counts as
  // unreadable: its content may belong to a file outside the owlery.
  const auto text = platform::read_unlinked_file(path);
  // An unreadable cache is left as it is, and a missing one is not created.
  if (!text || !is_valid_utf8(*text)) return;
  // A new file renamed over the old: a reader never sees half a cache, and
  // a link swapped in meanwhile is replaced, not written through.
  (void)platform::replace_file(path, filter_session_lines(*text, id));
}

void clear_session_cache() { clear_session_cache(Owlery::resolve()); }

void clear_session_cache(const Owlery& owlery) {
  (void)platform::remove_file(owlery.session_cache());
}

}  // namespace kiv
