// The `owl log` subcommand: every message of the owlery's spools with its
// state and receipt, and the text it prints for a person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "owl/log.h"

namespace kiv::cli {

struct LogArgs {
  std::vector<std::string> owls;
  std::string from;
  std::string since;
  std::string grep;
  bool follow = false;
  bool json = false;
};

// Adds "log" to `app`, filling `args`; `footer` ends its help.
CLI::App* add_log_command(CLI::App& app, LogArgs& args, const std::string& footer);

// Runs the command and returns the program's exit status.
int run_log_command(const LogArgs& args);

// `text` for a terminal with every control character (C0, DEL, C1) and every
// direction override written as a visible escape ("\x1b", "\u202e"); bytes
// that are not UTF-8 become U+FFFD.
std::string visible(std::string_view text);

// One entry as a line of `owl log` text (ending in a line feed): the time it
// was queued, sender → owl, its state, and the body's first line (with how
// many lines more).
std::string describe_log_entry(const LogEntry& entry);

// The moment `text` names for --since: ISO 8601 UTC ("2027-01-01T09:00:00Z")
// or an age before `now`: digits and one of s, m, h, d ("90s", "2h").
// Nothing for any other text.
std::optional<std::int64_t> parse_since(std::string_view text, std::int64_t now);

}  // namespace kiv::cli
