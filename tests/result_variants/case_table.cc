// The case table: names, positions and bodies, in byte order of the names.
#include "case_table.h"

#include <array>

#include "cases.h"

namespace kiv::variants {
namespace {

// The fixed source position every case reports (see CaseDescriptor); not a
// path of this repository.
constexpr std::string_view kSource = "tests\\result_variants";

// The case sits on one line, so start and end line are equal, and the end column is 4 plus the
// name's length: test_stop_result_no_args has 24 characters and ends at column 28.
constexpr CaseDescriptor make_case(std::string_view name, unsigned line, void (*function)()) {
  // Values are matched to the fields by position, so a swap of two unsigned values or of the two
  // flags would still compile.
  return CaseDescriptor{name,    kSource, line,
                        4,       line,    static_cast<unsigned>(4 + name.size()),
                        false,   false,   CaseKind::Integration,
                        function};
}

// Cases are registered with the runner in this order; the line numbers play no part in it.
constexpr std::array kCases = {
    make_case("test_doctor_outcome_serializes", 79, test_doctor_outcome_serializes),
    make_case("test_doctor_result_has_checks", 143, test_doctor_result_has_checks),
    make_case("test_doctor_result_valid_statuses", 153, test_doctor_result_valid_statuses),
    make_case("test_list_outcome_serializes", 49, test_list_outcome_serializes),
    make_case("test_list_result_online_only", 131, test_list_result_online_only),
    make_case("test_list_result_returns_outcome", 122, test_list_result_returns_outcome),
    make_case("test_ring_outcome_serializes", 24, test_ring_outcome_serializes),
    make_case("test_send_outcome_serializes", 10, test_send_outcome_serializes),
    make_case("test_send_result_empty_body", 109, test_send_result_empty_body),
    make_case("test_send_result_no_perch", 99, test_send_result_no_perch),
    make_case("test_stop_outcome_serializes", 67, test_stop_outcome_serializes),
    make_case("test_stop_result_no_args", 165, test_stop_result_no_args),
    make_case("test_whoami_outcome_serializes", 37, test_whoami_outcome_serializes),
};

// Compares neighbours with a strict less-than, so a repeated name fails the build just as a
// misplaced one does.
constexpr bool sorted_by_name() {
  for (std::size_t i = 1; i < kCases.size(); ++i) {
    if (!(kCases[i - 1].name < kCases[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "the case table must stay sorted by name");

}  // namespace

// The span views a constant array with static storage, so callers may keep it until the program
// ends.
std::span<const CaseDescriptor> case_table() { return kCases; }

}  // namespace kiv::variants
