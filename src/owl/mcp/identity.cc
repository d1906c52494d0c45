// The MCP server's caller: found by host process, session cache or OWL,
// and the perch held live for --id.
#include "owl/mcp/identity.h"

#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/fatal.h"
#include "common/owlery/info_json.h"
#include "common/owlery/layout.h"
#include "common/owlery/liveness.h"
#include "common/owlery/session_cache.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"
#include "owl/listen.h"
#include "owl/perch_listing.h"

namespace kiv::mcp {
namespace {

// Works out which owl an MCP server speaks as, and can hold one owl's perch live. find_caller
// tries its sources in turn and, when all fail, joins what each one lacked into a single reason.
// CallerSource adds a remembered id, guarded by a mutex and checked again before it is used.
// HeldPerch writes info.json before the ready marker, and its destructor lowers that marker only
// while the recorded session is still its own. Ids from perches, the cache and OWL must pass the
// check below, while --id is taken as given.
bool valid_id(std::string_view id) { return is_valid_owl_id(id) && is_valid_utf8(id); }

// True when the perch is live and its "info.json" records `host` as its pid.
bool held_by(const Perch& perch, std::uint32_t host) {
  const auto info = read_info_json(perch);
  if (!info) return false;
  // The pid is a variant, so a perch that records anything but a number here matches no host.
  const auto* pid = std::get_if<std::uint32_t>(&info->pid);
  return pid != nullptr && *pid == host && perch_is_live(perch);
}

// The owl whose live perch records `host`; the one that started last when
// several do (a session that took over from an older one of the same host).
std::optional<std::string> owl_of_host(const Owlery& owlery, std::uint32_t host) {
  const auto perches = list_perches(owlery);
  // A listing that fails counts as no match, which lets find_caller go on to the session cache.
  if (!perches) return std::nullopt;
  std::optional<std::string> found;
  std::string found_started;
  for (const Perch& perch : *perches) {
    if (!perch.has_valid_name() || !valid_id(perch.id())) continue;
    const auto info = read_info_json(perch);
    if (!info) continue;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if (pid == nullptr || *pid != host || !perch_is_live(perch)) continue;
    // Start times are compared as text, which follows time order for UTC stamps of one layout:
    // "T09:00" sorts before "T10:00". On a tie the perch listed first stays.
    if (!found || info->started > found_started) {
      found = perch.id();
      found_started = info->started;
    }
  }
  return found;
}

}  // namespace

std::optional<Owlery> existing_owlery() {
  auto dir = existing_owlery_dir();
  if (!dir) return std::nullopt;
  return Owlery(std::move(*dir));
}

std::optional<std::string> home_problem() {
  std::filesystem::path home;
  try {
    home = home_path();
  } catch (const FatalError& e) {
    return "no home for the owls: " + std::string(e.what()) +
           "; give this server KIV_HOME in its environment";
  }
  if (platform::is_directory(names::owlery(home))) return std::nullopt;
  return "the owls' home " + platform::display_path(home) +
         " has no owlery yet; if the owls live elsewhere, give this server that KIV_HOME in "
         "its environment";
}

Caller find_caller(const std::optional<Owlery>& owlery, const IdentityInputs& inputs) {
  if (inputs.id) return Caller{inputs.id, {}};
  // Each failed source adds a clause. With no owlery and neither variable set, the result is
  // "there is no owlery to look in, CLAUDE_CODE_SESSION_ID is not set, and the server was started
  // without --id and OWL is not set".
  std::string reason;
  if (owlery && inputs.host_pid) {
    if (auto id = owl_of_host(*owlery, *inputs.host_pid)) return Caller{std::move(id), {}};
    reason = "no live owl records this server's host process (pid " +
             std::to_string(*inputs.host_pid) + ")";
  } else if (!owlery) {
    reason = "there is no owlery to look in";
  } else {
    reason = "this server's host process is not known";
  }
  // A value that SessionId::parse rejects ends up like an absent one, so OWL still gets its turn.
  const auto session =
      inputs.session_id.present() ? SessionId::parse(inputs.session_id.value) : std::nullopt;
  if (session) {
    const auto id = owlery ? lookup_session(*owlery, *session) : std::nullopt;
    if (id && valid_id(*id)) return Caller{id, {}};
    reason += ", the session cache names no owl for CLAUDE_CODE_SESSION_ID";
  } else {
    reason += ", CLAUDE_CODE_SESSION_ID is not set";
  }
  if (inputs.owl.present() && !inputs.owl.value.empty()) {
    if (valid_id(inputs.owl.value)) return Caller{inputs.owl.value, {}};
    reason += ", and OWL is not a valid owl id: " + lossy_utf8(inputs.owl.value);
  } else {
    reason += ", and the server was started without --id and OWL is not set";
  }
  return Caller{std::nullopt, std::move(reason)};
}

// The lock covers only by_host_, not the full search, so several threads may search at once and
// the last to finish sets the remembered id.
Caller CallerSource::caller() const {
  if (inputs_.id) return Caller{inputs_.id, {}};
  const auto owlery = existing_owlery();
  {
    // The owl found through the host before: one perch to check, not all.
    const std::lock_guard lock(mutex_);
    if (by_host_ && owlery && inputs_.host_pid) {
      const auto perch = Perch::named(*owlery, *by_host_);
      if (perch && held_by(*perch, *inputs_.host_pid)) return Caller{by_host_, {}};
    }
    // Reached whenever the remembered owl could not be confirmed; forgetting it leaves the answer
    // to the full search.
    by_host_.reset();
  }
  Caller found;
  try {
    found = find_caller(owlery, inputs_);
  } catch (const FatalError& e) {
    return Caller{std::nullopt, e.what()};
  }
  // The id may have come from the cache or OWL, so it is remembered only if its own live perch
  // records this host.
  if (found.id && owlery && inputs_.host_pid) {
    const auto perch = Perch::named(*owlery, *found.id);
    if (perch && held_by(*perch, *inputs_.host_pid)) {
      const std::lock_guard lock(mutex_);
      by_host_ = found.id;
    }
  }
  return found;
}

HeldPerch::HeldPerch(const std::string& id, std::uint32_t host_pid, std::string session_id)
    : session_id_(session_id.empty() ? new_session_id() : std::move(session_id)) {
  try {
    const Owlery owlery = Owlery::resolve();
    perch_ = Perch::named(owlery, id);
    if (!perch_) {
      problem_ = "not a valid owl id: " + lossy_utf8(id);
      return;
    }
    if (perch_is_live(*perch_)) {
      // Its hooks (or a server before us) hold it for this host already, or
      // a live owl of another process has the id: either way not ours.
      if (!held_by(*perch_, host_pid)) {
        problem_ = "the owl " + id + " is live in another process; its perch was left as it is";
      }
      // Dropping the perch leaves held() false. When this same host already holds it, problem()
      // stays empty too, since nothing went wrong.
      perch_.reset();
      return;
    }
    if (auto made = platform::create_private_directory(perch_->dir()); !made) {
      problem_ = "cannot create the perch " + platform::display_path(perch_->dir()) + ": " +
                 made.error().text;
      perch_.reset();
      return;
    }
    nlohmann::ordered_json info;
    info["owl_id"] = id;
    info["started"] = iso8601_utc(std::chrono::system_clock::now());
    info["mode"] = "mcp";
    // This is the host's pid, not the server's, because held_by and owl_of_host compare against
    // the host.
    info["pid"] = host_pid;
    info["session_id"] = session_id_;
    info["state"] = "live";
    // With the replace handler, bytes that are not UTF-8 become U+FFFD. The strict default would
    // throw a type_error, which the FatalError handler below does not catch.
    const std::string text =
        info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (auto written = platform::replace_file(perch_->info_json(), text); !written) {
      problem_ = "cannot write " + platform::display_path(perch_->info_json()) + ": " +
                 written.error().text;
      perch_.reset();
      return;
    }
    // Raised last, so that a reader who sees the marker finds info.json already written.
    if (auto raised = platform::replace_file(perch_->ready(), ""); !raised) {
      problem_ =
          "cannot write " + platform::display_path(perch_->ready()) + ": " + raised.error().text;
      perch_.reset();
      return;
    }
    held_ = true;
  } catch (const FatalError& e) {
    problem_ = e.what();
    perch_.reset();
  }
}

HeldPerch::~HeldPerch() {
  if (!held_ || !perch_) return;
  // A session that took the perch over since keeps it up.
  const auto info = read_info_json(*perch_);
  // An unreadable info.json also leaves the marker up, since ownership cannot be shown. A failed
  // removal is ignored, as a destructor has no caller to tell.
  if (info && info->session_id == session_id_) (void)platform::remove_file(perch_->ready());
}

}  // namespace kiv::mcp
