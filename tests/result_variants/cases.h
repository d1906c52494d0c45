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

}  // namespace kiv::variants
