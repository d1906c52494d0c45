// owl ui: the owlery's page on a loopback port.
#include "cli/ui_command.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "cli/format.h"
#include "cli/output.h"
#include "common/owlery/layout.h"
#include "common/platform/browser.h"
#include "common/platform/environment.h"
#include "common/platform/stop_signals.h"
#include "owl/ui/server.h"
#include "owl/ui/token.h"

namespace kiv::cli {
namespace {

// Registers the `ui` options and runs the page's server in the foreground until a stop is
// requested. run_ui_command checks the address, starts watching for the stop signal, obtains the
// token, and only then hands serve_ui the configuration and two callbacks: one announces the
// address, the other reports whether to stop. A refused address ends with the usage status, and a
// failure in a later step with the failure status.
constexpr const char* kUiSummary = "Serve a live page of the owls and their messages";
constexpr const char* kUiHelp =
    "Serve one page on a loopback address and print its address: the owls\n"
    "(live, idle, not live or stale; pending messages; the session's\n"
    "directory; since when), every message as it arrives with its receipt\n"
    "(shown at TIME by WAY), filtered by owl or pair, a form to send a message\n"
    "as a person, and the doctor's rows. Nothing else on it changes anything.\n"
    "The address carries a random token (256 bits, kept in the private file\n"
    ".ui-token of the home; --new-token makes a new one, and pages opened with\n"
    "the old one stop working); the page keeps it in a cookie. Requests\n"
    "without it, or naming another host, are refused. A browser sends a\n"
    "cookie to every port of its host: on Linux and Windows, an address of its\n"
    "own (--address 127.0.0.2:0) keeps it from other local web servers.\n"
    "Runs until Ctrl-C.";

std::string login_name() {
  // A name that is not a valid owl id is passed over, not repaired, because the result becomes the
  // page's default sender. If USER fails the check and USERNAME passes, USERNAME is used; with
  // none valid, "person".
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const auto value = platform::read_env(name);
    if (value.present() && is_valid_owl_id(value.value)) return value.value;
  }
  return "person";
}

}  // namespace

CLI::App* add_ui_command(CLI::App& app, UiArgs& args, const std::string& footer) {
  CLI::App* ui = app.add_subcommand("ui", kUiSummary);
  ui->add_option("--address", args.address,
                 "The loopback address and port to serve on (default 127.0.0.1:0,\n"
                 "a port the system picks)")
      ->type_name("ADDR");
  ui->add_flag("--open", args.open, "Open the page in the web browser");
  ui->add_flag("--new-token", args.new_token, "Make a new token before serving");
  ui->footer(std::string(kUiHelp) + "\n\n" + footer);
  return ui;
}

int run_ui_command(const UiArgs& args) {
  // Checked before the signal watch and the token, so a mistyped address combined with --new-token
  // does not replace the existing token.
  if (auto refused = refuse_ui_address(args.address)) {
    say("owl ui: " + printable(*refused) + "\n");
    return kExitUsage;
  }
  auto signals = platform::StopSignals::install();
  if (!signals) {
    say("owl ui: cannot watch for Ctrl-C: " + signals.error().text + "\n");
    return kExitFailure;
  }
  // The home is made as for every command; the token file lies in it.
  auto token = ui_token(home_dir(), args.new_token);
  if (!token) {
    say("owl ui: " + printable(token.error()) + "\n");
    return kExitFailure;
  }
  UiConfig config;
  config.token = *token;
  config.default_sender = login_name();
  config.cache = std::make_shared<UiCache>();
  auto served = serve_ui(
      args.address, config,
      [&](const std::string& host) {
        // The token travels in the query string, so the printed line is all a person needs to open
        // the page.
        const std::string url = "http://" + host + "/?token=" + config.token;
        std::printf("owl ui: serving the owlery on %s\n", url.c_str());
        // Standard output is usually buffered in full when it is not a terminal; without the
        // flush, a program reading it through a pipe might not see the address while the server
        // runs.
        std::fflush(stdout);
        if (args.open) {
          // A browser that cannot be opened is only reported: the server goes on, and the printed
          // address can still be opened by hand.
          if (auto opened = platform::open_in_browser(url); !opened) {
            say("owl ui: cannot open a browser: " + opened.error().text + "\n");
          }
        }
      },
      [&] { return signals->requested(); });
  if (!served) {
    say("owl ui: " + printable(served.error()) + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kiv::cli
