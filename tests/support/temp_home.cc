// A private kiv home for each test.
#include "support/temp_home.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "support/perch_builder.h"

namespace kiv::testing {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  auto old = platform::read_env(name);
  if (old.state != platform::EnvValue::State::Absent) old_ = old.value;
  if (value) {
    platform::set_env(name, *value);
  } else {
    platform::unset_env(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    platform::set_env(name_.c_str(), *old_);
  } else {
    platform::unset_env(name_.c_str());
  }
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    std::ostringstream name;
    name << prefix << "-" << platform::current_process_id() << "-" << counter++ << "-" << rd();
    auto dir = base / name.str();
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions a test took away are given back so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void TempHome::set_up() {
  root_.emplace("kiv-test");
  home_ = root_->path() / "home";
  std::filesystem::create_directories(home_);
  env_.push_back(std::make_unique<ScopedEnv>("KIV_HOME", home_.string()));
  env_.push_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("USERPROFILE", std::nullopt));
}

void TempHome::tear_down() {
  // The variables go back first, in the reverse order of setting.
  while (!env_.empty()) env_.pop_back();
  root_.reset();
}

std::filesystem::path TempHome::owlery() const { return names::owlery(home_); }
std::filesystem::path TempHome::status() const { return names::status(home_); }

std::filesystem::path TempHome::make_perch(const std::string& name) const {
  return PerchBuilder(owlery(), name).dir();
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string info_json_text(const std::string& pid_json, const std::string& state,
                           const std::string& parent_pid_json) {
  return "{\"owl_id\":\"owl\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"tcp\",\"pid\":" +
         pid_json + ",\"session_id\":\"s1\",\"state\":\"" + state +
         "\",\"parent_pid\":" + parent_pid_json +
         ",\"parent_id\":null,\"agent_id\":null,\"cwd\":null}";
}

}  // namespace kiv::testing
