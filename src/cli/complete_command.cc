// Completion words for the shells: taken from the registered commands and
// options and from a listing of the owlery that opens no database and
// creates nothing.
#include "cli/complete_command.h"

#include <optional>
#include <string_view>

#include "cli/format.h"
#include "owl/completion.h"

namespace kiv::cli {
namespace {

// A description on one line, as the shells show it beside a word.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool hidden(const CLI::App& command) { return command.get_group().empty(); }
bool hidden(const CLI::Option& option) { return option.get_group().empty(); }

const CLI::App* visible_subcommand(const CLI::App& command, std::string_view name) {
  for (const auto* sub : command.get_subcommands({})) {
    if (!hidden(*sub) && sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::string ids_text() {
  std::string text;
  for (const auto& entry : completion_ids()) {
    text += printable(entry.id) + (entry.ready ? "\tready\n" : "\tnot ready\n");
  }
  return text;
}

std::string commands_text(const CLI::App& command) {
  std::string text;
  for (const auto* sub : command.get_subcommands({})) {
    if (hidden(*sub)) continue;
    text += sub->get_name() + "\t" + first_line(sub->get_description()) + "\n";
  }
  return text;
}

// The long options a word may name at `command`: its own, then those of
// the commands around it (which every command accepts after its name),
// without their help and version flags.
std::vector<const CLI::Option*> options_at(const std::vector<const CLI::App*>& path) {
  std::vector<const CLI::Option*> options;
  for (std::size_t level = path.size(); level-- > 0;) {
    const CLI::App& command = *path[level];
    const bool own = level + 1 == path.size();
    for (const auto* option : command.get_options()) {
      if (option->get_positional() || option->get_lnames().empty() || hidden(*option)) continue;
      if (!own && (option == command.get_help_ptr() || option == command.get_version_ptr())) {
        continue;
      }
      options.push_back(option);
    }
  }
  return options;
}

const CLI::Option* option_named(const std::vector<const CLI::App*>& path, std::string_view word) {
  if (!word.starts_with("--")) return nullptr;
  const std::string name(word.substr(2));
  for (const auto* option : options_at(path)) {
    for (const auto& long_name : option->get_lnames()) {
      if (long_name == name) return option;
    }
  }
  return nullptr;
}

bool takes_value(const CLI::Option& option) { return option.get_expected_max() > 0; }

// The choices of an IsMember check, which CLI11 shows in the type name as
// "{a,b,c}".
std::vector<std::string> choices(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const auto open = type.find('{');
  const auto close = type.find('}', open);
  std::vector<std::string> words;
  if (open == std::string::npos || close == std::string::npos) return words;
  std::string_view list = std::string_view(type).substr(open + 1, close - open - 1);
  while (!list.empty()) {
    const auto comma = list.find(',');
    words.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return words;
}

// The lines for a value of `option`, each word after `prefix`.
std::string values_text(const CLI::App& app, const CLI::Option& option, const std::string& prefix) {
  std::string text;
  for (const auto& word : choices(option)) text += prefix + word + "\n";
  if (!text.empty()) return text;
  // A positional argument is known by its name, an option by its type.
  std::string kind = option.get_positional() ? option.get_name() : option.get_type_name();
  kind = kind.substr(0, kind.find(':'));
  std::string lines;
  if (kind == "ID" || kind == "TARGET" || kind == "SENDER") {
    lines = ids_text();
  } else if (kind == "COMMAND") {
    lines = commands_text(app);
  } else if (kind == "ADDR") {
    lines =
        "127.0.0.1:0\tany free port on IPv4 loopback\n[::1]:0\tany free port on IPv6 loopback\n";
  } else if (kind == "DIR") {
    return prefix.empty() ? ":dirs\n" : "";
  }
  if (prefix.empty()) return lines;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    text += prefix + lines.substr(at, end - at + 1);
    at = end + 1;
  }
  return text;
}

std::string flags_text(const std::vector<const CLI::App*>& path) {
  std::string text;
  for (const auto* option : options_at(path)) {
    for (const auto& name : option->get_lnames()) {
      text += "--" + name + "\t" + first_line(option->get_description()) + "\n";
    }
  }
  return text;
}

std::string line_text(const CLI::App& app, const std::vector<std::string>& words) {
  if (words.empty()) return {};
  const std::string& current = words.back();
  std::vector<const CLI::App*> path = {&app};
  std::size_t positionals = 0;  // taken by the command reached
  const CLI::Option* awaiting = nullptr;
  bool only_positionals = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (awaiting != nullptr) {
      awaiting = nullptr;
      continue;
    }
    if (!only_positionals && word == "--") {
      only_positionals = true;
    } else if (!only_positionals && word.starts_with("-") && word.size() > 1) {
      if (word.find('=') != std::string::npos) continue;  // a value given inline
      const CLI::Option* option = option_named(path, word);
      if (option != nullptr && takes_value(*option)) awaiting = option;
    } else if (const CLI::App* sub = only_positionals || positionals > 0
                                         ? nullptr
                                         : visible_subcommand(*path.back(), word)) {
      path.push_back(sub);
    } else {
      ++positionals;
    }
  }
  const CLI::App& at = *path.back();
  if (awaiting != nullptr) return values_text(app, *awaiting, "");
  if (!only_positionals && current.starts_with("--") && current.find('=') != std::string::npos) {
    const std::string name = current.substr(0, current.find('='));
    const CLI::Option* option = option_named(path, name);
    if (option == nullptr || !takes_value(*option)) return {};
    return values_text(app, *option, name + "=");
  }
  if (!only_positionals && current.starts_with("-")) return flags_text(path);

  std::string text;
  if (positionals == 0 && !only_positionals) text += commands_text(at);
  // The positional this word would be: each takes as many words as it
  // holds, the last of a list any number.
  std::size_t before = 0;
  for (const auto* option : at.get_options()) {
    if (!option->get_positional() || hidden(*option)) continue;
    const int most = option->get_items_expected_max();
    if (positionals < before + static_cast<std::size_t>(most < 0 ? 1 << 30 : most)) {
      text += values_text(app, *option, "");
      break;
    }
    before += static_cast<std::size_t>(most);
  }
  // Bare words at the top also begin the program's own options.
  if (path.size() == 1 && !only_positionals) text += flags_text(path);
  return text;
}

}  // namespace

CLI::App* add_complete_command(CLI::App& app, CompleteArgs& args) {
  CLI::App* complete = app.add_subcommand("__complete", "Words for shell completion");
  complete->group("");  // hidden from help and from the command list
  complete->add_option("WHAT", args.what, "line, commands, flags or ids")->required();
  complete->add_option("WORDS", args.words, "The words of the command line (after --)");
  return complete;
}

std::string run_complete_command(const CLI::App& app, const CompleteArgs& args) {
  if (args.what == "line") return line_text(app, args.words);
  if (args.what == "commands") return commands_text(app);
  if (args.what == "ids") return ids_text();
  if (args.what == "flags" && !args.words.empty()) {
    const CLI::App* command = visible_subcommand(app, args.words.front());
    if (command == nullptr) return {};
    // Its own options alone, as it has always listed them.
    return flags_text({command});
  }
  return {};
}

}  // namespace kiv::cli
