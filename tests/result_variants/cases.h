// The case bodies of the verification program.
#pragma once

namespace kiv::variants {

// Serialization cases: build one outcome record and look for fragments of
// its JSON text.
void test_send_outcome_serializes();
void test_ring_outcome_serializes();
void test_whoami_outcome_serializes();
void test_list_outcome_serializes();
void test_stop_outcome_serializes();
void test_doctor_outcome_serializes();

// Command-result cases: call a command against the home the environment
// names and check which result variant comes back, for any owls present.
void test_send_result_no_perch();
void test_send_result_empty_body();
void test_list_result_returns_outcome();
void test_list_result_online_only();
void test_doctor_result_has_checks();
void test_doctor_result_valid_statuses();
void test_stop_result_no_args();

}  // namespace kiv::variants
