// Tests of the doctor's runner, its layout check and its environment check.
#include "owl/doctor/doctor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform/file_names.h"
#include "common/platform/file_system.h"
#include "common/platform/process.h"
#include "common/text/text.h"
#include "owl/doctor/doctor_test_support.h"
#include "support/child_process.h"
#include "support/system.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using namespace doctor_test;
using testing::ScopedEnv;

std::vector<DoctorCheck> checks_of(const std::vector<CheckRow>& rows) {
  std::vector<DoctorCheck> checks;
  for (const auto& row : rows) {
    checks.push_back(DoctorCheck{row.name, std::string(status_text(row.status)), row.detail});
  }
  return checks;
}

class DoctorTest : public testing::HomeTest {
 protected:
  ScopedEnv owl_{"OWL", "owl-1"};
  ScopedEnv live_{"LIVE", "1"};
};

TEST(StatusText, IsTheLowerCaseName) {
  EXPECT_EQ(status_text(CheckStatus::Pass), "pass");
  EXPECT_EQ(status_text(CheckStatus::Warn), "warn");
  EXPECT_EQ(status_text(CheckStatus::Fail), "fail");
}

TEST_F(DoctorTest, FirstAndSecondRunOnAnEmptyHome) {
  const auto first = doctor_result(false);
  EXPECT_EQ(first.checks,
            checks_of({fail("kiv layout",
                            "missing: owlery, psyches/tracked, pulses, status, "
                            "logs_latest"),
                       pass("env vars", "$OWL and $LIVE both set"), no_stale_perches(),
                       no_registry(), all_pid_files_alive(), spools_within_limits()}));
  EXPECT_EQ(first.pass_count, 5u);
  EXPECT_EQ(first.warn_count, 0u);
  EXPECT_EQ(first.fail_count, 1u);
  // The later checks made the owlery and the status directory, never the
  // registry or the three outside directories.
  EXPECT_TRUE(platform::is_directory(home_.owlery()));
  EXPECT_TRUE(platform::is_directory(home_.status()));
  EXPECT_FALSE(platform::exists(home_.owlery() / ".registry"));
  EXPECT_FALSE(platform::exists(home_.home() / "pulses"));

  const auto second = doctor_result(false);
  EXPECT_EQ(second.checks,
            checks_of({fail("kiv layout", "missing: psyches/tracked, pulses, logs_latest"),
                       pass("env vars", "$OWL and $LIVE both set"), no_stale_perches(),
                       no_registry(), all_pid_files_alive(), spools_within_limits()}));
  EXPECT_EQ(second.pass_count, 5u);
  EXPECT_EQ(second.fail_count, 1u);
}

TEST_F(DoctorTest, RunOnAHomeThatDoesNotExistYetCreatesIt) {
  const auto home = home_.root() / "not" / "yet";
  ScopedEnv kiv_home("KIV_HOME", home.string());
  const auto outcome = doctor_result(false);
  ASSERT_FALSE(outcome.checks.empty());
  EXPECT_EQ(outcome.checks[0],
            (DoctorCheck{"kiv layout", "fail",
                         "missing: owlery, psyches/tracked, pulses, status, logs_latest"}));
  EXPECT_TRUE(platform::is_directory(home / "owlery"));
}

TEST_F(DoctorTest, CountsEveryStatusAndKeepsTheCheckOrder) {
  // One row of each status besides the summaries: a stale perch (warn), the
  // layout (fail), and a dead wrapper pid (warn).
  PerchBuilder(home_.owlery(), "gone").ready();
  testing::write_text(home_.status() / ".psyche-wrapper-1.pid",
                      std::to_string(testing::reaped_pid()));
  ScopedEnv no_live("LIVE", std::nullopt);
  const auto outcome = doctor_result(false);
  const auto dead = platform::read_file(home_.status() / ".psyche-wrapper-1.pid").value();
  EXPECT_EQ(
      outcome.checks,
      checks_of(
          {fail("kiv layout", "missing: psyches/tracked, pulses, logs_latest"),
           warn("env vars", "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)"),
           warn("perch:gone", "stale (pid + parent_pid dead)"), no_registry(),
           warn("pid:.psyche-wrapper-1.pid", "dead pid " + dead), spools_within_limits()}));
  EXPECT_EQ(outcome.pass_count, 2u);
  EXPECT_EQ(outcome.warn_count, 3u);
  EXPECT_EQ(outcome.fail_count, 1u);
}

TEST_F(DoctorTest, RepairFlagReachesThePerchAndWrapperChecks) {
  PerchBuilder(home_.owlery(), "gone").ready();
  const auto pid_file = home_.status() / ".psyche-wrapper-1.pid";
  const auto dead = std::to_string(testing::reaped_pid());
  testing::write_text(pid_file, dead);
  const auto outcome = doctor_result(true);
  ASSERT_EQ(outcome.checks.size(), 6u);
  EXPECT_EQ(outcome.checks[2], (DoctorCheck{"perch:gone", "warn", "stale -- removed ready file"}));
  EXPECT_EQ(outcome.checks[4],
            (DoctorCheck{"pid:.psyche-wrapper-1.pid", "warn", "dead pid " + dead + " -- removed"}));
  EXPECT_FALSE(platform::exists(home_.owlery() / "gone" / "ready"));
  EXPECT_FALSE(platform::exists(pid_file));
}

TEST_F(DoctorTest, WithoutRepairNothingIsRemoved) {
  PerchBuilder(home_.owlery(), "gone").ready();
  const auto pid_file = home_.status() / ".psyche-wrapper-1.pid";
  testing::write_text(pid_file, std::to_string(testing::reaped_pid()));
  (void)doctor_result(false);
  EXPECT_TRUE(platform::exists(home_.owlery() / "gone" / "ready"));
  EXPECT_TRUE(platform::exists(pid_file));
}

TEST_F(DoctorTest, LayoutPassesWithAllFiveNamesWhateverTheyAre) {
  for (const char* dir : {"owlery", "psyches/tracked", "status", "logs_latest"}) {
    (void)platform::create_directories(home_.home() / dir);
  }
  testing::write_text(home_.home() / "pulses", "a plain file counts");
  EXPECT_EQ(check_layout(), pass("kiv layout", "all subdirectories present at " +
                                                   platform::display_path(home_.home())));
}

TEST_F(DoctorTest, LayoutNamesWhatIsMissingInLayoutOrder) {
  struct Case {
    const char* label;
    std::vector<const char*> present;
    const char* detail;
  };
  const Case cases[] = {
      {"psyches_without_tracked",
       {"owlery", "psyches", "pulses", "status", "logs_latest"},
       "missing: psyches/tracked"},
      {"only_logs_missing",
       {"owlery", "psyches/tracked", "pulses", "status"},
       "missing: logs_latest"},
      {"only_owlery_and_status",
       {"owlery", "status"},
       "missing: psyches/tracked, pulses, logs_latest"},
  };
  for (const auto& c : cases) {
    testing::TempHome& home = fresh_home();
    for (const char* dir : c.present) (void)platform::create_directories(home.home() / dir);
    EXPECT_EQ(check_layout(), fail("kiv layout", c.detail)) << c.label;
  }
}

TEST_F(DoctorTest, EnvRowForEachCombination) {
  struct Case {
    const char* label;
    std::optional<std::string> owl;
    std::optional<std::string> live;
    CheckRow row;
  };
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
  const Case cases[] = {
      {"both_set", "owl-1", "1", pass("env vars", "$OWL and $LIVE both set")},
      {"both_empty", "", "", pass("env vars", "$OWL and $LIVE both set")},
      {"owl_empty_live_set", "", "1", pass("env vars", "$OWL and $LIVE both set")},
      {"owl_missing", std::nullopt, "1", warn("env vars", "missing: $OWL" + hint)},
      {"live_missing", "owl-1", std::nullopt, warn("env vars", "missing: $LIVE" + hint)},
      {"both_missing", std::nullopt, std::nullopt, warn("env vars", "missing: $OWL, $LIVE" + hint)},
      {"owl_not_unicode", "\xff\xfe", "1", warn("env vars", "missing: $OWL" + hint)},
      {"live_not_unicode", "owl-1", "a\x80", warn("env vars", "missing: $LIVE" + hint)},
      {"both_not_unicode", "\xc0\xaf", "\xed\xa0\x80",
       warn("env vars", "missing: $OWL, $LIVE" + hint)},
  };
  for (const auto& c : cases) {
    ScopedEnv owl("OWL", c.owl);
    ScopedEnv live("LIVE", c.live);
    // Where values are UTF-16, a row's bytes that are not UTF-8 stand for a
    // value with an unpaired surrogate.
    for (const auto& [name, value] : {std::pair{"OWL", c.owl}, std::pair{"LIVE", c.live}}) {
      if (!kiv::testing::text_is_bytes() && value && !is_valid_utf8(*value)) {
        kiv::testing::set_env_not_unicode(name, "");
      }
    }
    EXPECT_EQ(check_env(), c.row) << c.label;
  }
}

TEST_F(DoctorTest, CountsAlwaysAddUpToTheRows) {
  PerchBuilder(home_.owlery(), "a").ready();
  PerchBuilder(home_.owlery(), "b")
      .ready()
      .info(testing::info_json_text(std::to_string(platform::current_process_id()), "listener"));
  testing::write_text(home_.owlery() / ".registry", "");
  const auto outcome = doctor_result(false);
  EXPECT_GE(outcome.checks.size(), 4u);
  EXPECT_EQ(outcome.pass_count + outcome.warn_count + outcome.fail_count, outcome.checks.size());
  for (const auto& check : outcome.checks) {
    EXPECT_TRUE(check.status == "pass" || check.status == "warn" || check.status == "fail")
        << check.status;
  }
}

}  // namespace
}  // namespace kiv
