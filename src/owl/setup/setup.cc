// Reading, editing and replacing the host's configuration files.
#include "owl/setup/setup.h"

#include <chrono>
#include <system_error>
#include <thread>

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

Result<SetupFile> plan_file(const std::filesystem::path& path, const SetupRequest& request,
                            bool mcp) {
  SetupFile file;
  file.path = edited_file(path);
  file.mcp = mcp;
  const std::string shown = platform::display_path(file.path);
  Result<EditedText> edited = Err{std::string()};
  for (int attempt = 1;; ++attempt) {
    auto text = platform::read_file_if_present(file.path);
    if (!text) return Err{"cannot read " + shown + ": " + text.error().text};
    file.before = std::move(*text);
    // A program that writes the file in place empties it first: an empty
    // file is looked at again a moment later before it counts as empty.
    if (file.before && file.before->empty() && attempt < kSetupAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (auto again = platform::read_file_if_present(file.path); !again || *again != file.before)
        continue;
    }
    std::optional<std::string_view> before;
    if (file.before) before = *file.before;
    edited = edit(request, mcp, before, request.edit);
    if (edited) break;
    // A program that writes the file in place can be caught halfway: text
    // that changes on a second look was being written, and is read again.
    auto again = platform::read_file_if_present(file.path);
    if (attempt == kSetupAttempts || !again || *again == file.before) {
      return Err{shown + ": " + edited.error() + "; the file is left as it is"};
    }
  }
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

namespace {

// Keeps `before`, the text about to be replaced, as "<file>.bak" and, when it
// holds nothing of owl's and none is kept yet, as "<file>.before-owl": the
// file as it was before owl ever changed it stays recoverable, however many
// setups follow.
Result<void> keep_backups(const SetupRequest& request, const SetupFile& file,
                          const std::string& before) {
  const std::string shown = platform::display_path(file.path);
  auto original = file.path;
  original += ".before-owl";
  const auto untouched = edit(request, file.mcp, before, SettingsEdit::Remove);
  if (untouched && !untouched->changed && platform::is_gone(original)) {
    if (auto kept = platform::replace_file(original, before); !kept) {
      return Err{"cannot keep the original " + shown + " as " + platform::display_path(original) +
                 ": " + kept.error().text};
    }
  }
  auto backup = file.path;
  backup += ".bak";
  if (auto kept = platform::replace_file(backup, before); !kept) {
    return Err{"cannot keep the old " + shown + " as " + platform::display_path(backup) + ": " +
               kept.error().text};
  }
  return {};
}

}  // namespace

Result<void> apply_setup(const SetupRequest& request, std::vector<SetupFile>& files) {
  for (SetupFile& file : files) {
    if (!file.after.changed) continue;
    const std::string shown = platform::display_path(file.path);
    // The backups are written (and synced) once, before the first attempt,
    // so that an attempt's window for another writer is one synced write.
    if (file.before) {
      if (auto kept = keep_backups(request, file, *file.before); !kept) return kept;
    } else if (auto made = platform::create_directories(file.path.parent_path()); !made) {
      return Err{"cannot create " + platform::display_path(file.path.parent_path()) + ": " +
                 made.error().text};
    }
    const std::optional<std::string> backed_up = file.before;
    for (int attempt = 1; file.after.changed; ++attempt) {
      auto written = platform::replace_file_if(file.path, file.after.text, file.before);
      if (!written) return Err{"cannot write " + shown + ": " + written.error().text};
      if (*written) break;
      if (attempt == kSetupAttempts) {
        return Err{shown + " kept changing while setup edited it (another program writes it; " +
                   std::to_string(kSetupAttempts) +
                   " tries): it is left as that program wrote it; try again"};
      }
      // Another program wrote the file since it was read: its change stands,
      // and the edit is made again on top of it.
      auto again = plan_file(file.path, request, file.mcp);
      if (!again) return error_of(std::move(again));
      file = std::move(*again);
    }
    // What was replaced in the end was another program's newer text: that is
    // the one to keep.
    if (file.after.changed && file.before && file.before != backed_up) {
      if (auto kept = keep_backups(request, file, *file.before); !kept) return kept;
    }
  }
  return {};
}

}  // namespace kiv
