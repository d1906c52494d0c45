// The six serialization cases: one outcome record each, its compact JSON
// text, and the fragments that text must contain.
#include <string>
#include <vector>

#include "assertions.h"
#include "cases.h"
#include "owl/outcomes.h"

namespace kiv::variants {
namespace {

// Fails the running case at the first fragment missing from `json`.
void require_fragments(const std::string& json, const std::vector<std::string>& fragments) {
  for (const auto& fragment : fragments) {
    RV_ASSERT(json.find(fragment) != std::string::npos, contains_message(fragment));
  }
}

}  // namespace

void test_send_outcome_serializes() {
  SendOutcome outcome{"test", SendStatus::NoPerch, false};
  require_fragments(to_json(outcome),
                    {R"("target":"test")", R"("status":"no_perch")", R"("queued":false)"});
}

void test_ring_outcome_serializes() {
  RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
  require_fragments(to_json(outcome), {R"("status":"queued")", R"("reply":null)"});
}

void test_whoami_outcome_serializes() {
  WhoamiOutcome outcome{"test-agent", true};
  require_fragments(to_json(outcome), {R"("owl_id":"test-agent")", R"("is_live":true)"});
}

void test_list_outcome_serializes() {
  ListOutcome outcome;
  outcome.online.push_back(AgentEntry{"agent1", 3, "listener", true, false});
  require_fragments(to_json(outcome), {R"("id":"agent1")", R"("pending":3)"});
}

void test_stop_outcome_serializes() {
  StopOutcome outcome{{"agent1"}, StopMode::Single};
  require_fragments(to_json(outcome), {R"("stopped":["agent1"])", R"("mode":"single")"});
}

void test_doctor_outcome_serializes() {
  DoctorOutcome outcome;
  outcome.checks.push_back(DoctorCheck{"test-check", "pass", "all good"});
  outcome.pass_count = 1;
  require_fragments(to_json(outcome), {R"("name":"test-check")", R"("pass_count":1)"});
}

}  // namespace kiv::variants
