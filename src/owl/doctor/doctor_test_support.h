// Shared by the doctor's tests: whole-row comparison and printing, the summary
// rows of checks that found nothing, and makers of perches, spools and registry rows.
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
#include "support/perch_at.h"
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

// Makes owlery/<name> with a "ready" marker and, unless `info` is empty, an
// "info.json" holding it. Returns the perch.
inline std::filesystem::path make_ready_perch(const std::filesystem::path& owlery,
                                              const std::string& name, const std::string& info) {
  const auto perch = owlery / name;
  testing::write_text(perch / "ready", "");
  if (!info.empty()) testing::write_text(perch / "info.json", info);
  return perch;
}

// Adds `count` messages of `length` characters each (the one character
// `fill` repeated) to the spool of the perch at `perch`, in one statement.
inline void add_messages(const std::filesystem::path& perch, std::int64_t count,
                         std::int64_t length, const std::string& fill = "a") {
  auto spool = open_spool(testing::perch_at(perch));
  ASSERT_TRUE(spool.has_value()) << spool.error().text();
  auto inserted = spool->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO messages (from_id, body, created_at) "
      "SELECT 'test', replace(hex(zeroblob(?2)), '00', ?3), 0 FROM n",
      count, length, fill);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
}

// Adds one registry row, creating the owlery, the registry and its table
// when missing.
inline void add_agent(const std::filesystem::path& owlery, const std::string& id,
                      const std::string& address, std::int64_t pid) {
  std::filesystem::create_directories(owlery);
  auto registry = open_registry(owlery);
  ASSERT_TRUE(registry.has_value()) << registry.error().text();
  auto inserted =
      registry->execute("INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                        id, address, pid, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().text();
}

// The ids in the registry, in row order; empty when it cannot be read.
inline std::vector<std::string> agent_ids(const std::filesystem::path& owlery) {
  std::vector<std::string> ids;
  auto registry = open_registry(owlery);
  if (!registry) return ids;
  auto statement = registry->prepare("SELECT id FROM agents");
  if (!statement) return ids;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = statement->column_text(0);
    if (id) ids.push_back(*id);
  }
  return ids;
}

}  // namespace kiv::doctor_test
