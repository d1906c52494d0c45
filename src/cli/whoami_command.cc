// owl whoami: which owl this session is.
#include "cli/whoami_command.h"

#include <cstdio>
#include <string_view>

#include "cli/format.h"
#include "cli/output.h"
#include "common/owlery/liveness.h"
#include "common/text/text.h"
#include "owl/whoami.h"

namespace kiv::cli {
namespace {

constexpr const char* kWhoamiSummary = "Show which owl this session is, and whether it is live";
constexpr const char* kWhoamiHelp =
    "Print the owl id of this session and whether that owl is live (its ready\n"
    "marker present and its process running). The id comes from --session\n"
    "through the owlery's session cache, else from the OWL variable, which an\n"
    "agent session's SessionStart hook sets. Without either: status 1 and a\n"
    "line saying how to get an identity.";

}  // namespace

CLI::App* add_whoami_command(CLI::App& app, WhoamiArgs& args, const std::string& footer) {
  CLI::App* whoami = app.add_subcommand("whoami", kWhoamiSummary);
  whoami
      ->add_option("--session", args.session,
                   "Look the owl up by this agent session id in the session cache")
      ->type_name("SESSION_ID");
  whoami->add_flag("--json", args.json,
                   "Print the result record as one line of compact JSON instead of text");
  whoami->footer(std::string(kWhoamiHelp) + "\n\n" + footer);
  return whoami;
}

int run_whoami_command(const WhoamiArgs& args) {
  if (args.session && !is_valid_utf8(*args.session)) {
    return put(stderr, "SESSION_ID is not UTF-8 text\n", kExitUsage);
  }
  std::optional<std::string_view> session;
  if (args.session) session = *args.session;
  const auto result = whoami_result(session);
  if (!result) return put(stderr, "owl whoami: " + printable(result.error()) + "\n", kExitFailure);
  if (args.json) return put(stdout, to_json(*result) + "\n", kExitOk);
  const bool idle = result->is_live && perch_is_idle(result->owl_id);
  return put(stdout, describe_whoami(*result, idle), kExitOk);
}

}  // namespace kiv::cli
