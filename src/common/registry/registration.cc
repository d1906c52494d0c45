// Writing and removing a listener's own registry row.
#include "common/registry/registration.h"

#include <chrono>
#include <optional>

#include "common/owlery/liveness.h"
#include "common/registry/registry.h"
#include "common/text/text.h"

namespace kiv {
namespace {

constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteOwn = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr const char* kSelectHolder = "SELECT pid, started FROM agents WHERE id = ?1";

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
    auto statement = connection->prepare(kSelectHolder);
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
        // A process that started after the row was written bears a reused
        // pid: its owl was ended outright and left the row behind.
        std::optional<std::chrono::system_clock::time_point> written;
        if (const auto started = statement->column_text(1)) written = parse_iso8601_utc(*started);
        if (holder != agent.pid && record_writer_alive(holder, written)) {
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
