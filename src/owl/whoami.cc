// The whoami command over the session cache, the environment and liveness.
#include "owl/whoami.h"

#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/platform/environment.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

constexpr std::string_view kHowToGetOne =
    "an agent session gets one from its SessionStart hook (owl hook session-start, "
    "installed by owl setup claude); elsewhere set OWL=ID";

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

}  // namespace

std::optional<std::string> owl_of_session(const Owlery& owlery, std::string_view session_id) {
  // Read as forget_session reads it: a link or a shared file is not ours.
  const auto text = platform::read_unlinked_file(owlery.session_cache());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(0, tab) != session_id) continue;
    // The last line wins: a session that was given a new id keeps the newer.
    found = std::string(line.substr(tab + 1));
  }
  return found;
}

Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> session_id) {
  const Owlery owlery = Owlery::resolve();
  std::string id;
  if (session_id) {
    auto found = owl_of_session(owlery, *session_id);
    if (!found) {
      return Err{"no owl is known for session " + std::string(*session_id) +
                 " (the session cache has no line for it); " + std::string(kHowToGetOne)};
    }
    id = std::move(*found);
  } else {
    const platform::EnvValue owl = platform::read_env("OWL");
    if (owl.state == platform::EnvValue::State::NotUnicode) {
      return Err{"not a valid owl id: OWL is not UTF-8 text (" + owl.value + ")"};
    }
    if (!owl.present() || owl.value.empty()) {
      return Err{"no owl identity: OWL is not set; " + std::string(kHowToGetOne) +
                 ", or pass --session SESSION_ID"};
    }
    id = owl.value;
  }
  const auto perch = Perch::named(owlery, id);
  if (!perch || !valid_id(id)) return Err{"not a valid owl id: " + id};
  return WhoamiOutcome{id, perch_is_live(*perch)};
}

}  // namespace kiv
