// Writing and removing a listener's own registry row.
#include "common/registry/registration.h"

#include "common/registry/registry.h"

namespace kiv {
namespace {

constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteOwn = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

}  // namespace

Result<void, sqlite::DbError> register_agent(const AgentRegistration& agent, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return Err{std::move(connection).error()};
  return connection->execute(kUpsert, agent.id, agent.address, std::int64_t{agent.pid},
                             agent.started);
}

Result<void, sqlite::DbError> unregister_agent(std::string_view id, std::uint32_t pid,
                                               const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return Err{std::move(connection).error()};
  return connection->execute(kDeleteOwn, id, std::int64_t{pid});
}

}  // namespace kiv
