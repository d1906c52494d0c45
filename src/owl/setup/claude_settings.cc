// The host's settings and MCP files, edited as text: only owl's entries
// are rewritten.
#include "owl/setup/claude_settings.h"

#include <array>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "owl/setup/json_text.h"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;
using json_text::Member;
using json_text::Span;

// Owl's hooks: the host's event, owl's name for it, the group's matcher
// (nullptr: the event takes none), and whether the host runs it in the
// background (the idle waiter).
struct OwlHook {
  const char* host;
  const char* owl;
  const char* matcher;
  bool background;
};
constexpr std::array<OwlHook, 6> kHooks = {{
    {"SessionStart", "session-start", nullptr, false},
    {"UserPromptSubmit", "prompt", nullptr, false},
    {"PostToolUse", "post-tool", "*", false},
    {"Stop", "stop", nullptr, false},
    {"Stop", "idle", nullptr, true},
    {"SessionEnd", "session-end", nullptr, false},
}};

bool blank(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// True when the program `path` is named owl (owl.exe), in any case.
bool names_owl(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::string name;
  for (const char c : path) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "owl" || name == "owl.exe";
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// The first word of the shell command `command` as the shell reads it
// ('...', "..." and backslashes undone), and where the rest begins.
std::pair<std::string, std::size_t> first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && is_blank_char(command[i])) ++i;
  std::string word;
  while (i < command.size() && !is_blank_char(command[i])) {
    const char c = command[i];
    if (c == '\'') {
      const auto close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return {std::string(), std::string_view::npos};
      word += command.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (i < command.size() && command[i] != '"') {
        if (command[i] == '\\' && i + 1 < command.size() &&
            std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += command[i++];
      }
      if (i >= command.size()) return {std::string(), std::string_view::npos};
      ++i;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  return {word, i};
}

// The program `owl_path` as a shell word.
std::string program_word(std::string_view owl_path) {
  bool plain = !owl_path.empty();
  for (const char c : owl_path) {
    const bool safe = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' ||
                      c == '_' || c == '-' || c == '+' || c == ',';
    if (!safe) plain = false;
  }
  if (plain) return std::string(owl_path);
  std::string word = "'";
  for (const char c : owl_path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

Json entry_json(const OwlHook& hook, std::string_view owl_path) {
  Json entry = Json{{"type", "command"}, {"command", hook_command(owl_path, hook.owl)}};
  if (hook.background) {
    entry["async"] = true;
    entry["asyncRewake"] = true;
    entry["timeout"] = kIdleHookTimeout;
  }
  return entry;
}

Json group_json(const OwlHook& hook, std::string_view owl_path) {
  Json group = Json::object();
  if (hook.matcher != nullptr) group["matcher"] = hook.matcher;
  group["hooks"] = Json::array({entry_json(hook, owl_path)});
  return group;
}

bool wanted(const OwlHook& hook, const SettingsOptions& options) {
  return !hook.background || options.wake;
}

// A document under edit: its text, read again after every change so that
// the places of its values are always those of the current text.
class Document {
 public:
  static Result<Document> open(std::optional<std::string_view> original) {
    Document doc;
    doc.original_ = original;
    doc.text_ = (!original || blank(*original)) ? std::string("{}\n") : std::string(*original);
    auto root = json_text::parse_document(doc.text_);
    if (!root) return Err{"not valid JSON at " + root.error()};
    if (root->kind != json_text::Kind::Object) return Err{std::string("not a JSON object")};
    // An empty object holds no layout to keep: what goes in is laid out as
    // a new file is.
    if (json_text::members(doc.text_, *root).empty()) {
      doc.text_ = doc.text_.starts_with("\xEF\xBB\xBF") ? "\xEF\xBB\xBF{}\n" : "{}\n";
    }
    return doc;
  }

  const std::string& text() const { return text_; }
  Span root() const { return *json_text::parse_document(text_); }

  void change(std::string text) {
    text_ = std::move(text);
    changed_ = true;
  }

  EditedText finish() const {
    if (!changed_) return EditedText{original_ ? std::string(*original_) : text_, false};
    return EditedText{text_, !original_ || *original_ != text_};
  }

  // Member `key` of the object `object`: `value` when it differs or is
  // missing.
  void set_member(const Span& object, std::string_view key, const Json& value) {
    const auto found = json_text::members(text_, object);
    if (const Member* member = json_text::find_member(found, key)) {
      if (json_text::value_at(text_, member->value) != value) {
        change(json_text::replace_value(text_, member->value, value));
      }
      return;
    }
    change(json_text::append_member(text_, object, key, value));
  }

 private:
  std::optional<std::string_view> original_;
  std::string text_;
  bool changed_ = false;
};

std::optional<Member> member_of(std::string_view text, const Span& object, std::string_view key) {
  if (object.kind != json_text::Kind::Object) return std::nullopt;
  const auto found = json_text::members(text, object);
  const Member* member = json_text::find_member(found, key);
  if (member == nullptr) return std::nullopt;
  return *member;
}

std::size_t index_of(std::string_view text, const Span& object, std::string_view key) {
  const auto found = json_text::members(text, object);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].key == key) return i;
  }
  return found.size();
}

// Where an owl entry stands in the settings: its event list, group and
// entry, and the entry's command.
struct Place {
  Span hooks;    // the "hooks" object
  Member event;  // the event's member of it
  Span group;    // the group in the event's list
  std::size_t group_index = 0;
  Span entries;  // the group's "hooks" list
  Span entry;
  std::size_t entry_index = 0;
  Span command;
  std::string command_text;
};

// The first owl entry for one of the hooks `matching` accepts, in the
// file's order.
template <typename Accept>
std::optional<Place> find_owl_entry(std::string_view text, const Span& root, Accept matching) {
  const auto hooks = member_of(text, root, "hooks");
  if (!hooks || hooks->value.kind != json_text::Kind::Object) return std::nullopt;
  for (const Member& event : json_text::members(text, hooks->value)) {
    if (event.value.kind != json_text::Kind::Array) continue;
    const auto groups = json_text::items(text, event.value);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto entries = member_of(text, groups[g], "hooks");
      if (!entries || entries->value.kind != json_text::Kind::Array) continue;
      const auto listed = json_text::items(text, entries->value);
      for (std::size_t e = 0; e < listed.size(); ++e) {
        const auto command = member_of(text, listed[e], "command");
        if (!command || command->value.kind != json_text::Kind::String) continue;
        const std::string value = json_text::string_value(text, command->value);
        for (const OwlHook& hook : kHooks) {
          if (event.key != hook.host || !matching(hook)) continue;
          if (!is_owl_hook_command(value, hook.owl)) continue;
          return Place{hooks->value, event, groups[g],      g,    entries->value,
                       listed[e],    e,     command->value, value};
        }
      }
    }
  }
  return std::nullopt;
}

// Takes out the first owl entry `matching` accepts; a group, event list or
// "hooks" object left empty by that goes with it. False when none is there.
template <typename Accept>
bool remove_one(Document& doc, Accept matching) {
  const std::string& text = doc.text();
  const Span root = doc.root();
  const auto place = find_owl_entry(text, root, matching);
  if (!place) return false;
  if (json_text::items(text, place->entries).size() > 1) {
    doc.change(json_text::remove_item(text, place->entries, place->entry_index));
  } else if (json_text::items(text, place->event.value).size() > 1) {
    doc.change(json_text::remove_item(text, place->event.value, place->group_index));
  } else if (json_text::members(text, place->hooks).size() > 1) {
    doc.change(json_text::remove_member(text, place->hooks,
                                        index_of(text, place->hooks, place->event.key)));
  } else {
    doc.change(json_text::remove_member(text, root, index_of(text, root, "hooks")));
  }
  return true;
}

}  // namespace

std::string hook_command(std::string_view owl_path, std::string_view event) {
  return program_word(owl_path) + " hook " + std::string(event);
}

bool is_owl_hook_command(std::string_view command, std::string_view event) {
  const auto [program, rest_at] = first_word(command);
  if (rest_at == std::string_view::npos || !names_owl(program)) return false;
  std::string_view rest = command.substr(rest_at);
  auto next_word = [&rest]() {
    std::size_t i = 0;
    while (i < rest.size() && is_blank_char(rest[i])) ++i;
    std::size_t end = i;
    while (end < rest.size() && !is_blank_char(rest[end])) ++end;
    const std::string_view word = rest.substr(i, end - i);
    rest.remove_prefix(end);
    return word;
  };
  return next_word() == "hook" && next_word() == event;
}

std::string retargeted_hook_command(std::string_view command, std::string_view owl_path) {
  const auto [program, rest_at] = first_word(command);
  if (rest_at == std::string_view::npos) return std::string(command);
  std::size_t start = 0;
  while (start < command.size() && is_blank_char(command[start])) ++start;
  return std::string(command.substr(0, start)) + program_word(owl_path) +
         std::string(command.substr(rest_at));
}

Result<EditedText> edit_hook_settings(std::optional<std::string_view> original,
                                      std::string_view owl_path, SettingsEdit edit,
                                      const SettingsOptions& options) {
  auto opened = Document::open(original);
  if (!opened) return error_of(std::move(opened));
  Document& doc = *opened;
  {
    const std::string& text = doc.text();
    if (const auto hooks = member_of(text, doc.root(), "hooks")) {
      if (hooks->value.kind != json_text::Kind::Object) {
        return Err{std::string("\"hooks\" is not an object")};
      }
      for (const OwlHook& hook : kHooks) {
        const auto event = member_of(text, hooks->value, hook.host);
        if (event && event->value.kind != json_text::Kind::Array) {
          return Err{std::string("\"hooks\".\"") + hook.host + "\" is not a list"};
        }
      }
    }
  }

  if (edit == SettingsEdit::Remove) {
    while (remove_one(doc, [](const OwlHook&) { return true; })) {
    }
    return doc.finish();
  }

  for (const OwlHook& hook : kHooks) {
    if (!wanted(hook, options)) continue;
    const Span root = doc.root();
    const auto hooks = member_of(doc.text(), root, "hooks");
    if (!hooks) {
      // No hooks yet: all of owl's at once, in the order of kHooks.
      Json all = Json::object();
      for (const OwlHook& each : kHooks) {
        if (wanted(each, options)) all[each.host].push_back(group_json(each, owl_path));
      }
      doc.change(json_text::append_member(doc.text(), root, "hooks", all));
      break;
    }
    const auto event = member_of(doc.text(), hooks->value, hook.host);
    if (!event) {
      doc.change(json_text::append_member(doc.text(), hooks->value, hook.host,
                                          Json::array({group_json(hook, owl_path)})));
      continue;
    }
    const auto is_this = [&hook](const OwlHook& other) { return &other == &hook; };
    auto place = find_owl_entry(doc.text(), root, is_this);
    if (!place) {
      doc.change(json_text::append_item(doc.text(), event->value, group_json(hook, owl_path)));
      continue;
    }
    // An entry already there (an owl elsewhere, or one the user edited) is
    // pointed at this owl, the user's words after the program kept.
    const std::string command = retargeted_hook_command(place->command_text, owl_path);
    if (command != place->command_text) {
      doc.change(json_text::replace_value(doc.text(), place->command, command));
    }
    if (hook.background) {
      // Without these the host would wait for the waiter at every stop.
      for (const char* key : {"async", "asyncRewake"}) {
        place = find_owl_entry(doc.text(), doc.root(), is_this);
        doc.set_member(place->entry, key, true);
      }
      place = find_owl_entry(doc.text(), doc.root(), is_this);
      if (!member_of(doc.text(), place->entry, "timeout")) {
        doc.set_member(place->entry, "timeout", kIdleHookTimeout);
      }
    }
  }
  if (!options.wake) {
    while (remove_one(doc, [](const OwlHook& hook) { return hook.background; })) {
    }
  }
  return doc.finish();
}

Result<EditedText> edit_mcp_servers(std::optional<std::string_view> original,
                                    std::string_view owl_path, SettingsEdit edit,
                                    const SettingsOptions& options) {
  auto opened = Document::open(original);
  if (!opened) return error_of(std::move(opened));
  Document& doc = *opened;
  std::vector<std::string> path;
  if (options.local_project) path = {"projects", *options.local_project};
  path.push_back("mcpServers");

  // The object at the end of `path`, and the one holding it; nothing where
  // the path is not there yet. `depth` tells how much of it is.
  struct Found {
    std::optional<Span> servers;
    Span parent;
    std::size_t depth = 0;
  };
  auto walk = [&]() -> Result<Found> {
    Found found;
    Span at = doc.root();
    found.parent = at;
    for (const std::string& key : path) {
      const auto member = member_of(doc.text(), at, key);
      if (!member) return found;
      if (member->value.kind != json_text::Kind::Object) {
        return Err{"\"" + key + "\" is not an object"};
      }
      found.parent = at;
      at = member->value;
      ++found.depth;
    }
    found.servers = at;
    return found;
  };
  auto found = walk();
  if (!found) return error_of(std::move(found));
  std::optional<Member> owl;
  if (found->servers) owl = member_of(doc.text(), *found->servers, "owl");
  if (owl) {
    const auto command = member_of(doc.text(), owl->value, "command");
    const bool ours = command && command->value.kind == json_text::Kind::String &&
                      names_owl(json_text::string_value(doc.text(), command->value));
    if (!ours) {
      return Err{std::string("an MCP server named \"owl\" that runs another program is there")};
    }
  }

  if (edit == SettingsEdit::Remove) {
    if (!owl) return doc.finish();
    const auto servers = json_text::members(doc.text(), *found->servers);
    if (servers.size() > 1) {
      doc.change(json_text::remove_member(doc.text(), *found->servers,
                                          index_of(doc.text(), *found->servers, "owl")));
    } else {
      doc.change(json_text::remove_member(doc.text(), found->parent,
                                          index_of(doc.text(), found->parent, "mcpServers")));
    }
    return doc.finish();
  }

  Json server = Json{{"type", "stdio"}, {"command", owl_path}, {"args", Json::array({"mcp"})}};
  if (options.kiv_home) server["env"] = Json{{"KIV_HOME", *options.kiv_home}};
  if (!found->servers) {
    // What of the path is missing, made whole in one member.
    Json missing = Json{{"owl", server}};
    for (std::size_t i = path.size(); i-- > found->depth + 1;) missing = Json{{path[i], missing}};
    Span at = doc.root();
    for (std::size_t i = 0; i < found->depth; ++i) at = member_of(doc.text(), at, path[i])->value;
    doc.change(json_text::append_member(doc.text(), at, path[found->depth], missing));
    return doc.finish();
  }
  if (!owl) {
    doc.change(json_text::append_member(doc.text(), *found->servers, "owl", server));
    return doc.finish();
  }
  // Only the keys that make it owl's server are set; others (an "env" the
  // user added) stay.
  auto owl_object = [&]() { return member_of(doc.text(), *walk()->servers, "owl")->value; };
  doc.set_member(owl_object(), "type", "stdio");
  doc.set_member(owl_object(), "command", owl_path);
  doc.set_member(owl_object(), "args", Json::array({"mcp"}));
  if (options.kiv_home) {
    const auto env = member_of(doc.text(), owl_object(), "env");
    if (!env) {
      doc.set_member(owl_object(), "env", Json{{"KIV_HOME", *options.kiv_home}});
    } else if (env->value.kind != json_text::Kind::Object) {
      return Err{std::string("\"env\" of the server \"owl\" is not an object")};
    } else {
      doc.set_member(env->value, "KIV_HOME", *options.kiv_home);
    }
  }
  return doc.finish();
}

}  // namespace kiv
