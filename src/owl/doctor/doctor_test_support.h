// Shared by the doctor's tests: whole-row comparison and printing, the summary
// rows of checks that found nothing, and the builders of perches and registry rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "owl/doctor/doctor.h"
#include "support/child_process.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {

inline bool operator==(const CheckRow& a, const CheckRow& b) {
  return a.name == b.name && a.detail == b.detail && a.status == b.status;
}

inline void PrintTo(const CheckRow& row, std::ostream* out) {
  *out << "{\"" << row.name << "\", \"" << row.detail << "\", " << status_text(row.status) << "}";
}

inline bool operator==(const DoctorCheck& a, const DoctorCheck& b) {
  return a.name == b.name && a.status == b.status && a.detail == b.detail;
}

inline void PrintTo(const DoctorCheck& check, std::ostream* out) {
  *out << "{\"" << check.name << "\", " << check.status << ", \"" << check.detail << "\"}";
}

}  // namespace kiv

namespace kiv::doctor_test {

inline CheckRow pass(std::string name, std::string detail) {
  return CheckRow{std::move(name), std::move(detail), CheckStatus::Pass};
}
inline CheckRow warn(std::string name, std::string detail) {
  return CheckRow{std::move(name), std::move(detail), CheckStatus::Warn};
}
inline CheckRow fail(std::string name, std::string detail) {
  return CheckRow{std::move(name), std::move(detail), CheckStatus::Fail};
}

// The summary rows of checks that found nothing to report.
inline CheckRow no_stale_perches(unsigned active = 0) {
  return pass("stale perches", std::to_string(active) + " active, 0 stale");
}
inline CheckRow no_registry() {
  return pass("registry", "no registry database (normal if never used TCP)");
}
inline CheckRow all_pid_files_alive(unsigned alive = 0) {
  return pass("pid files", std::to_string(alive) + " wrapper pid files, all alive");
}
inline CheckRow spools_within_limits() {
  return pass("spool capacity", "all spools within limits");
}

// A home, the pid of a child that runs for the whole test (live_), and the
// pid of a child already reaped (dead_).
class PidsTest : public testing::HomeTest {
 protected:
  testing::ChildProcess running_ = testing::ChildProcess::start_sleeper();
  std::string live_ = std::to_string(running_.pid());
  std::string dead_ = std::to_string(testing::reaped_pid());
};

using testing::PerchBuilder;
using testing::register_agent_row;
using testing::registered_ids;

}  // namespace kiv::doctor_test
