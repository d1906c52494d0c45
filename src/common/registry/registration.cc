// Writing and removing a listener's own registry row.
#include "common/registry/registration.h"

#include "common/platform/process.h"
#include "common/registry/registry.h"

namespace kiv {
namespace {

constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteOwn = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr const char* kSelectPid = "SELECT pid FROM agents WHERE id = ?1";

}  // namespace

Result<void, sqlite::DbError> register_agent(const AgentRegistration& agent, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return Err{std::move(connection).error()};
  return connection->execute(kUpsert, agent.id, agent.address, std::int64_t{agent.pid},
                             agent.started);
}

Result<AgentClaim, sqlite::DbError> claim_agent(const AgentRegistration& agent,
                                                const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return Err{std::move(connection).error()};
  // The write lock is taken before the row is read, so that no other
  // claimant reads it between this look and this write. Closing the
  // connection rolls back what was not committed.
  if (auto begun = connection->exec("BEGIN IMMEDIATE"); !begun) {
    return Err{std::move(begun).error()};
  }
  {
    auto statement = connection->prepare(kSelectPid);
    if (!statement) return Err{std::move(statement).error()};
    if (auto bound = statement->bind_text(1, agent.id); !bound) {
      return Err{std::move(bound).error()};
    }
    auto row = statement->step();
    if (!row) return Err{std::move(row).error()};
    if (*row) {
      const auto pid = statement->column_int64(0);
      if (pid && *pid >= 0 && *pid <= std::int64_t{0xFFFFFFFF}) {
        const auto holder = static_cast<std::uint32_t>(*pid);
        if (holder != agent.pid && platform::process_alive(holder)) {
          (void)connection->exec("ROLLBACK");
          return AgentClaim{false, holder};
        }
      }
    }
  }  // the read ends before the write
  if (auto written = connection->execute(kUpsert, agent.id, agent.address, std::int64_t{agent.pid},
                                         agent.started);
      !written) {
    return Err{std::move(written).error()};
  }
  if (auto committed = connection->exec("COMMIT"); !committed) {
    return Err{std::move(committed).error()};
  }
  return AgentClaim{true, 0};
}

Result<void, sqlite::DbError> unregister_agent(std::string_view id, std::uint32_t pid,
                                               const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return Err{std::move(connection).error()};
  return connection->execute(kDeleteOwn, id, std::int64_t{pid});
}

}  // namespace kiv
