// Shared by the stop command's tests: a fixture that builds perches, fills
// them with every kind of file a stop cleans or keeps, and runs the command.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "owl/stop.h"
#include "support/perch_builder.h"
#include "support/system.h"
#include "support/temp_home.h"

// Not in an anonymous namespace: the fixture is one class for every test
// file that uses it, as GoogleTest requires of one test suite.
namespace kiv::stop_test {

namespace fs = std::filesystem;

class StopTest : public kiv::testing::HomeTest {
 protected:
  fs::path perch(const std::string& name, const std::optional<std::string>& info) {
    testing::PerchBuilder built(home_.owlery(), name);
    if (info) built.info(*info);
    return built;
  }

  // Every marker, a spool file and an inbox with files of several names.
  static void furnish(const fs::path& dir) {
    for (const char* name :
         {"ready", ".idle-ready", ".has-messages", "poison", "spool.db", "notes.txt", "inbox/a.msg",
          "inbox/b.MSG", "inbox/.msg", "inbox/c.msg.bak", "inbox/..msg", "inbox/d.msg", "inbox/e.",
          "inbox/sub/f.msg"}) {
      testing::write_text(dir / name, "x");
    }
    fs::create_directories(dir / "inbox" / "g.msg");  // a directory, never removed
  }

  void write_cache(const std::string& text) {
    fs::create_directories(home_.owlery());
    testing::write_text(home_.owlery() / ".session-cache", text);
  }

  StopOutcome stop(std::optional<std::string_view> id, bool all) {
    auto result = stop_result(id, all);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.has_value() ? result.value() : StopOutcome{};
  }
};

inline const std::set<std::string> kCleanedListener = {
    "info.json",   "spool.db",        "notes.txt",       "inbox",
    "inbox/b.MSG", "inbox/.msg",      "inbox/c.msg.bak", kiv::testing::name_as_made("inbox/e."),
    "inbox/sub",   "inbox/sub/f.msg", "inbox/g.msg"};

}  // namespace kiv::stop_test
