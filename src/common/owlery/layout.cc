// The home directory chain, the owlery and status directories, and perch
// paths.
#include "common/owlery/layout.h"

#include <string>

#include "common/fatal.h"
#include "common/owlery/owlery.h"
#include "common/platform/environment.h"
#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/text/text.h"

namespace kiv {
namespace {

constexpr std::string_view kKivHomeFailure = "Failed to create KIV_HOME directory";
constexpr std::string_view kHomeFailure = "Failed to create kiv home directory";
constexpr std::string_view kNoHomeVariables = "LOCALAPPDATA or USERPROFILE must be set on Windows";

constexpr std::string_view kSetKivHome =
    "  Set KIV_HOME to the directory that should hold the owls' files.\n";

// The id rule over any character type, so that native names of either width
// are checked without conversion.
template <class Char>
bool valid_name(std::basic_string_view<Char> name) {
  if (name.empty()) return false;
  const Char dot = static_cast<Char>('.');
  if (name.size() == 1 && name[0] == dot) return false;
  if (name.size() == 2 && name[0] == dot && name[1] == dot) return false;
  for (const Char c : name) {
    if (c == static_cast<Char>('\\') || c == static_cast<Char>('/') ||
        c == static_cast<Char>(':') || c == static_cast<Char>('\0')) {
      return false;
    }
  }
  return true;
}

// The home named by LOCALAPPDATA, USERPROFILE or, where USERPROFILE is
// absent, the platform's own data directory. Fatal when none names one.
std::filesystem::path derived_home() {
  const auto local = platform::read_env("LOCALAPPDATA");
  if (local.present() && !local.value.empty()) {
    return platform::path_from_utf8(local.value) / "kiv";
  }
  const auto profile = platform::read_env("USERPROFILE");
  switch (profile.state) {
    case platform::EnvValue::State::Present:
      // An empty value is kept: the home is then relative.
      return platform::path_from_utf8(profile.value) / "AppData" / "Local" / "kiv";
    case platform::EnvValue::State::NotUnicode:
      fail_fatal(kNoHomeVariables, "NotUnicode(" + profile.value + ")",
                 "  USERPROFILE is not valid text.\n" + std::string(kSetKivHome));
    case platform::EnvValue::State::Absent:
      break;
  }
  if (auto data = platform::user_data_dir()) return *data / "kiv";
  fail_fatal(kNoHomeVariables, "NotPresent",
             "  No variable names a home: " + std::string(platform::home_variables()) +
                 " are all unset or empty.\n" + std::string(kSetKivHome),
             std::string(platform::no_home_reason()));
}

// Creates `dir` with its parents when nothing exists there; anything that
// exists (a file included) is left as it is. `from` names what chose the
// home, for the person who meets the failure.
void ensure_directory(const std::filesystem::path& dir, std::string_view failure,
                      std::string_view from) {
  if (platform::exists(dir)) return;
  if (auto made = platform::create_directories(dir); !made) {
    fail_fatal(failure, made.error().text,
               "  path: " + platform::display_path(dir) + "\n  (the home comes from " +
                   std::string(from) +
                   ")\n  Make the path a directory you may write, or point KIV_HOME at one.\n");
  }
}

// What chose the home, as the help after a failure names it.
std::string home_source() {
  const auto kiv_home = platform::read_env("KIV_HOME");
  if (kiv_home.present() && !kiv_home.value.empty()) return "KIV_HOME=" + kiv_home.value;
  return "the variables " + std::string(platform::home_variables());
}

}  // namespace

bool is_valid_owl_id(std::string_view id) { return valid_name(id); }

std::optional<std::string> new_owl_id_refusal(std::string_view id) {
  if (id.empty()) return "is empty";
  if (!is_valid_utf8(id)) return "is not UTF-8 text";
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    const bool c1 = byte == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) return "holds a control character";
  }
  if (!is_valid_owl_id(id))
    return "cannot name a perch (\".\", \"..\", or a slash, backslash or colon)";
  if (names::is_owlery_file_name(id)) return "is the name of one of the owlery's own files";
  if (id.front() == '.') return "begins with '.'";
  if (id.front() == '-') return "begins with '-'";
  return std::nullopt;
}

std::optional<std::string> owlery_file_blocked(const std::filesystem::path& owlery,
                                               std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    const auto path = owlery / platform::path_from_utf8(name);
    // The repair never follows or removes a link: the user mends that.
    const bool link = platform::is_link(path);
    if (!link && !platform::is_directory(path)) continue;
    return "the owlery holds " + std::string(link ? "a link" : "a directory") + " named \"" +
           std::string(name) + "\" where its own file must be (" + platform::display_path(path) +
           "); " + (link ? "remove the link" : "run `owl doctor --repair` to remove it");
  }
  return std::nullopt;
}

bool is_valid_perch_name(const std::filesystem::path& name) {
  using Char = std::filesystem::path::value_type;
  return valid_name(std::basic_string_view<Char>(name.native()));
}

std::filesystem::path home_dir() {
  const auto kiv_home = platform::read_env("KIV_HOME");
  if (kiv_home.present() && !kiv_home.value.empty()) {
    auto home = platform::path_from_utf8(kiv_home.value);
    ensure_directory(home, kKivHomeFailure, home_source());
    return home;
  }
  auto home = derived_home();
  ensure_directory(home, kHomeFailure, home_source());
  return home;
}

std::filesystem::path home_path() {
  const auto kiv_home = platform::read_env("KIV_HOME");
  if (kiv_home.present() && !kiv_home.value.empty()) {
    return platform::path_from_utf8(kiv_home.value);
  }
  return derived_home();
}

std::filesystem::path owlery_dir() {
  auto dir = names::owlery(home_dir());
  ensure_directory(dir, "Failed to create owlery directory", home_source());
  return dir;
}

std::optional<std::filesystem::path> existing_owlery_dir() {
  std::filesystem::path home;
  const auto kiv_home = platform::read_env("KIV_HOME");
  if (kiv_home.present() && !kiv_home.value.empty()) {
    home = platform::path_from_utf8(kiv_home.value);
  } else {
    try {
      home = derived_home();  // reads the environment only
    } catch (const FatalError&) {
      return std::nullopt;
    }
  }
  auto dir = names::owlery(home);
  if (!platform::is_directory(dir)) return std::nullopt;
  return dir;
}

std::filesystem::path status_dir() {
  auto dir = names::status(home_dir());
  ensure_directory(dir, "Failed to create status directory", home_source());
  return dir;
}

std::optional<std::filesystem::path> perch_dir(std::string_view id) {
  // The owlery is resolved first, whatever the id: callers rely on the home
  // and owlery existing (or the fatal failure being raised) after this call.
  const auto perch = Perch::named(Owlery::resolve(), id);
  if (!perch) return std::nullopt;
  return perch->dir();
}

std::optional<std::filesystem::path> ready_path(std::string_view id) {
  const auto perch = Perch::named(Owlery::resolve(), id);
  if (!perch) return std::nullopt;
  return perch->ready();
}

}  // namespace kiv
