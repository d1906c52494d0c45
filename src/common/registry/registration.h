// A listening owl's own row in the registry: claimed when it starts to
// listen (refused while another live owl holds it), taken away when it stops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// One row of the agents table as a listener writes it.
struct AgentRegistration {
  std::string id;
  std::string address;  // the numeric socket address it listens on
  std::uint32_t pid = 0;
  std::string started;  // ISO 8601 UTC
};

// Writes the row of `agent.id`, replacing any older row for that id. Opens
// the registry as the lookups do (created when missing, same lock wait);
// every value is bound. May run at the same time as any other registry
// operation of any process.
Result<void, sqlite::DbError> register_agent(const AgentRegistration& agent, const Owlery& owlery);

// What claim_agent found.
struct AgentClaim {
  bool claimed = false;      // the row of the id is now the claimant's
  std::uint32_t holder = 0;  // when not claimed: the live process whose row it is
};

// Takes the row of `agent.id` for `agent`, in one write transaction: when
// the row names another process that may have written it (alive, and
// started no later than the row's `started` time by record_writer_alive's
// rule; alive alone when that text does not read as iso8601_utc writes it),
// it is left as it is and that pid comes back (claimed false); otherwise
// (no row, this pid's own row, a dead process, a process that started after
// the row, a pid that cannot be read) `agent`'s row replaces it. Of
// claimants of one id at the same instant exactly one succeeds while it
// lives. Opens the registry as register_agent does.
Result<AgentClaim, sqlite::DbError> claim_agent(const AgentRegistration& agent,
                                                const Owlery& owlery);

// Deletes the row of `id` only while it still holds `pid`, so that an owl
// that has since taken the id over keeps its row. Deleting no row is success.
Result<void, sqlite::DbError> unregister_agent(std::string_view id, std::uint32_t pid,
                                               const Owlery& owlery);

}  // namespace kiv
