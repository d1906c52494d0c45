// The seven command-result cases: they call the send, list, stop and doctor
// commands against the home the environment names and check which result
// variant comes back, holding for whatever owls live there.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "assertions.h"
#include "cases.h"
#include "common/owlery/layout.h"
#include "common/platform/file_system.h"
#include "owl/doctor/doctor.h"
#include "owl/list.h"
#include "owl/send.h"
#include "owl/stop.h"

namespace kiv::variants {

void test_send_result_no_perch() {
  RV_UNWRAP(outcome, send_result("nonexistent-test-perch-xyz", "test-from", "hello"));
  RV_ASSERT(outcome.status == SendStatus::NoPerch,
            "assertion failed: matches!(outcome.status, SendStatus::NoPerch)");
  RV_ASSERT(!outcome.queued, "assertion failed: !outcome.queued");
}

void test_send_result_empty_body() {
  const auto perch = perch_dir("test-empty-body-perch");
  if (perch) (void)platform::create_directories(*perch);
  auto result = send_result("test-empty-body-perch", "test-from", "   ");
  // Removed before any assertion, so the perch goes whether the case passes.
  if (perch) (void)platform::remove_tree(*perch);
  RV_UNWRAP(outcome, std::move(result));
  RV_ASSERT(outcome.status == SendStatus::EmptyMessage,
            "assertion failed: matches!(outcome.status, SendStatus::EmptyMessage)");
}

void test_list_result_returns_outcome() { (void)list_result(false, false, false); }

void test_list_result_online_only() {
  const auto outcome = list_result(true, false, false);
  for (const auto& info : outcome.online) {
    RV_ASSERT(info.online, "assertion failed: info.online");
  }
  RV_ASSERT(outcome.offline.empty(), "assertion failed: outcome.offline.is_empty()");
}

void test_doctor_result_has_checks() {
  const auto outcome = doctor_result(false);
  RV_ASSERT(!outcome.checks.empty(), "doctor should have at least 1 check");
  const std::uint32_t sum = outcome.pass_count + outcome.warn_count + outcome.fail_count;
  RV_ASSERT_EQ(sum, outcome.checks.size());
}

void test_doctor_result_valid_statuses() {
  const auto outcome = doctor_result(false);
  for (const auto& check : outcome.checks) {
    RV_ASSERT(check.status == "pass" || check.status == "warn" || check.status == "fail",
              "unexpected status: " + check.status);
  }
}

void test_stop_result_no_args() {
  const auto result = stop_result(std::nullopt, false);
  RV_ASSERT(!result.has_value(), "assertion failed: result.is_err()");
}

}  // namespace kiv::variants
