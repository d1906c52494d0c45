// Tests of the PATH search that tells whether a bare program name runs
// this program.
#include "common/platform/program.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;
using kiv::testing::write_text;

TEST(FindOnPath, Table) {
  TempDir root("find-on-path");
  const fs::path with = root.path() / "with";
  const fs::path without = root.path() / "without";
  // Both spellings, so that either system's finds its own.
  write_text(with / "tool", "");
  write_text(with / "tool.exe", "");
  fs::create_directories(without);
  fs::create_directories(without / "tool");  // a directory is no program
  fs::create_directories(without / "tool.exe");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<fs::path> found_in;
  };
  const Case cases[] = {
      {"in the only directory", with.string(), with},
      {"not there", without.string(), std::nullopt},
      {"PATH empty", "", std::nullopt},
      {"PATH unset", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env("PATH", c.path);
    const auto found = find_on_path("tool");
    ASSERT_EQ(found.has_value(), c.found_in.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->parent_path(), *c.found_in) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::platform
