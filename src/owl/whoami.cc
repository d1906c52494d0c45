// The whoami command over the session cache, the environment and liveness.
#include "owl/whoami.h"

#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/session_cache.h"
#include "common/platform/environment.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

// Finds the calling session's owl id from the OWL variable or from the session cache.
// session_sender tries the two in turn and gives "" when neither yields an id, whereas
// whoami_result uses the one source its argument selects and explains a failure in an error text.
constexpr std::string_view kHowToGetOne =
    "an agent session gets one from its SessionStart hook (owl hook session-start, "
    "installed by owl setup claude); elsewhere set OWL=ID";

bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

}  // namespace

std::string session_sender() {
  const platform::EnvValue owl = platform::read_env("OWL");
  // An OWL that is set but empty counts as unset, so the session is tried next.
  if (owl.present() && !owl.value.empty()) return owl.value;
  const platform::EnvValue session = platform::read_env("CLAUDE_CODE_SESSION_ID");
  if (!session.present()) return {};
  const auto key = SessionId::parse(session.value);
  // Looks for an owlery that is already there, because finding a sender must not create one.
  const auto dir = existing_owlery_dir();
  if (!key || !dir) return {};
  return lookup_session(Owlery(*dir), *key).value_or(std::string{});
}

Result<WhoamiOutcome> whoami_result(std::optional<std::string_view> session_id) {
  const Owlery owlery = Owlery::resolve();
  std::string id;
  if (session_id) {
    const auto key = SessionId::parse(*session_id);
    // An id that does not parse is reported like one the cache does not know. OWL is not tried
    // instead.
    auto found = key ? lookup_session(owlery, *key) : std::nullopt;
    if (!found) {
      return Err{"no owl is known for session " + std::string(*session_id) +
                 " (the session cache has no line for it); " + std::string(kHowToGetOne)};
    }
    id = std::move(*found);
  } else {
    const platform::EnvValue owl = platform::read_env("OWL");
    // Comes before the test for unset, so that a value which is not text gets an error of its own.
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
  // Ids from both sources pass here, so a bad cache line is refused too. The perch has to exist
  // before it is dereferenced below.
  if (!perch || !valid_id(id)) return Err{"not a valid owl id: " + id};
  return WhoamiOutcome{id, perch_is_live(*perch)};
}

}  // namespace kiv
