// Reading, editing and replacing the host's configuration files.
#include "owl/setup/setup.h"

#include <system_error>

#include "common/platform/sys_error.h"

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"

namespace kiv {
namespace {

// The file to edit at `path`: a link (a dotfiles manager's, say) is
// followed to the file it names, so that the link stays.
std::filesystem::path edited_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

Result<EditedText> edit(const SetupRequest& request, bool mcp,
                        std::optional<std::string_view> before, SettingsEdit how) {
  return mcp ? edit_mcp_servers(before, request.owl_path, how, request.options)
             : edit_hook_settings(before, request.owl_path, how, request.options);
}

// The text at `path` now: nothing when no file is there.
Result<std::optional<std::string>, platform::SysError> read_current(
    const std::filesystem::path& path) {
  if (platform::is_gone(path)) return std::optional<std::string>{};
  auto text = platform::read_file(path);
  if (!text) return Err{text.error()};
  return std::optional<std::string>{std::move(*text)};
}

Result<SetupFile> plan_file(const std::filesystem::path& path, const SetupRequest& request,
                            bool mcp) {
  SetupFile file;
  file.path = edited_file(path);
  file.mcp = mcp;
  const std::string shown = platform::display_path(file.path);
  auto text = read_current(file.path);
  if (!text) return Err{"cannot read " + shown + ": " + text.error().text};
  file.before = std::move(*text);
  std::optional<std::string_view> before;
  if (file.before) before = *file.before;
  auto edited = edit(request, mcp, before, request.edit);
  if (!edited) return Err{shown + ": " + edited.error() + "; the file is left as it is"};
  // Taking out of a file that is not there changes nothing: no file is
  // made for it.
  if (!file.before && request.edit == SettingsEdit::Remove) edited->changed = false;
  file.after = std::move(*edited);
  return file;
}

}  // namespace

std::filesystem::path settings_path(const SetupRequest& request) {
  const auto base = request.project ? *request.project : request.user_home;
  return base / ".claude" /
         (request.project && request.local ? "settings.local.json" : "settings.json");
}

std::filesystem::path mcp_path(const SetupRequest& request) {
  if (request.project && !request.local) return *request.project / ".mcp.json";
  return request.user_home / ".claude.json";
}

Result<std::vector<SetupFile>> plan_setup(const SetupRequest& request) {
  std::vector<SetupFile> files;
  auto settings = plan_file(settings_path(request), request, false);
  if (!settings) return error_of(std::move(settings));
  files.push_back(std::move(*settings));
  if (request.mcp) {
    auto servers = plan_file(mcp_path(request), request, true);
    if (!servers) return error_of(std::move(servers));
    files.push_back(std::move(*servers));
  }
  return files;
}

Result<void> apply_setup(const SetupRequest& request, std::vector<SetupFile>& files) {
  for (SetupFile& file : files) {
    const bool mcp = file.mcp;
    for (int attempt = 1; file.after.changed; ++attempt) {
      const std::string shown = platform::display_path(file.path);
      if (file.before) {
        // The file as it was before owl ever changed it stays recoverable,
        // however many setups follow.
        auto original = file.path;
        original += ".before-owl";
        const auto untouched = edit(request, mcp, *file.before, SettingsEdit::Remove);
        if (untouched && !untouched->changed && platform::is_gone(original)) {
          if (auto kept = platform::replace_file(original, *file.before); !kept) {
            return Err{"cannot keep the original " + shown + " as " +
                       platform::display_path(original) + ": " + kept.error().text};
          }
        }
        auto backup = file.path;
        backup += ".bak";
        if (auto kept = platform::replace_file(backup, *file.before); !kept) {
          return Err{"cannot keep the old " + shown + " as " + platform::display_path(backup) +
                     ": " + kept.error().text};
        }
      } else if (auto made = platform::create_directories(file.path.parent_path()); !made) {
        return Err{"cannot create " + platform::display_path(file.path.parent_path()) + ": " +
                   made.error().text};
      }
      bool changed_meanwhile = false;
      const auto still_current = [&] {
        auto now = read_current(file.path);
        changed_meanwhile = !now || *now != file.before;
        return !changed_meanwhile;
      };
      auto written = platform::replace_file(file.path, file.after.text, still_current);
      if (written) break;
      if (!changed_meanwhile) {
        return Err{"cannot write " + shown + ": " + written.error().text};
      }
      if (attempt == kSetupAttempts) {
        return Err{shown + " kept changing while setup edited it (another program writes it; " +
                   std::to_string(kSetupAttempts) +
                   " tries): it is left as that program wrote it; try again"};
      }
      // Another program wrote the file since it was read: its change stands,
      // and the edit is made again on top of it.
      auto again = plan_file(file.path, request, mcp);
      if (!again) return error_of(std::move(again));
      file = std::move(*again);
    }
  }
  return {};
}

}  // namespace kiv
