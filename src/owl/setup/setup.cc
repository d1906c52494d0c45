// Reading, editing and replacing the host's configuration files.
#include "owl/setup/setup.h"

#include <system_error>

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

Result<SetupFile> plan_file(const std::filesystem::path& path, const SetupRequest& request,
                            bool mcp) {
  SetupFile file;
  file.path = edited_file(path);
  const std::string shown = platform::display_path(file.path);
  if (!platform::is_gone(file.path)) {
    auto text = platform::read_file(file.path);
    if (!text) return Err{"cannot read " + shown + ": " + text.error().text};
    file.before = std::move(*text);
  }
  std::optional<std::string_view> before;
  if (file.before) before = *file.before;
  auto edited = mcp ? edit_mcp_servers(before, request.owl_path, request.edit)
                    : edit_hook_settings(before, request.owl_path, request.edit);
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
  return base / ".claude" / "settings.json";
}

std::filesystem::path mcp_path(const SetupRequest& request) {
  return request.project ? *request.project / ".mcp.json" : request.user_home / ".claude.json";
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

Result<void> apply_setup(const std::vector<SetupFile>& files) {
  for (const SetupFile& file : files) {
    if (!file.after.changed) continue;
    const std::string shown = platform::display_path(file.path);
    if (file.before) {
      auto backup = file.path;
      backup += ".bak";
      if (auto kept = platform::replace_file(backup, *file.before); !kept) {
        return Err{"cannot keep the old " + shown + " as " + platform::display_path(backup) + ": " +
                   kept.error().text};
      }
    } else if (auto made = platform::create_directories(file.path.parent_path()); !made) {
      return Err{"cannot create " + platform::display_path(file.path.parent_path()) + ": " +
                 made.error().text};
    }
    if (auto written = platform::replace_file(file.path, file.after.text); !written) {
      return Err{"cannot write " + shown + ": " + written.error().text};
    }
  }
  return {};
}

}  // namespace kiv
