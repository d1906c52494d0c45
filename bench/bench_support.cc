// A private home for a benchmark run: never the user's real one.
#include "bench_support.h"

#include <cstdlib>
#include <random>
#include <vector>

#include "common/platform/environment.h"

namespace kiv::bench {
namespace {

std::vector<std::filesystem::path>& homes() {
  static std::vector<std::filesystem::path> list;
  return list;
}

void remove_homes() {
  for (const auto& home : homes()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

}  // namespace

std::filesystem::path use_private_home(const std::string& name) {
  std::random_device rd;
  auto home = std::filesystem::temp_directory_path() /
              ("kiv-bench-" + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(home);
  if (homes().empty()) std::atexit(remove_homes);
  homes().push_back(home);
  platform::set_env("KIV_HOME", home.string());
  platform::unset_env("LOCALAPPDATA");
  platform::unset_env("USERPROFILE");
  return home;
}

}  // namespace kiv::bench
