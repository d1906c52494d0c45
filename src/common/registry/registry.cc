// The registry store: lookups and removals in the owlery's ".registry".
#include "common/registry/registry.h"

#include "common/owlery/liveness.h"
#include "common/platform/process.h"
#include "common/text/text.h"

namespace kiv {

const char* const kRegistrySchema =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

using sqlite::Connection;
using sqlite::DbError;
using sqlite::Statement;

constexpr const char* kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kSelectRow = "SELECT address, pid, started FROM agents WHERE id = ?1";
constexpr const char* kDelete = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kSelectIdPid = "SELECT id, pid, started FROM agents";
constexpr const char* kSelectAll = "SELECT id, address, pid, started FROM agents";

// Column `index` as a process id: an INTEGER from 0 to 4294967295.
std::optional<std::uint32_t> read_pid(const Statement& statement, int index) {
  auto value = statement.column_int64(index);
  if (!value || *value < 0 || *value > std::int64_t{0xFFFFFFFF}) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Column `index` as the start a listener recorded; nothing when it is not
// in the form iso8601_utc writes.
std::optional<std::chrono::system_clock::time_point> read_started(const Statement& statement,
                                                                  int index) {
  auto text = statement.column_text(index);
  if (!text) return std::nullopt;
  return parse_iso8601_utc(*text);
}

// Prepares a lookup by id and steps to its first row; nothing when any step
// fails or there is no row.
std::optional<Statement> first_row_for(Connection& connection, const char* sql,
                                       std::string_view id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::nullopt;
  if (statement->parameter_count() != 1 || !statement->bind_text(1, id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return std::move(statement).value();
}

}  // namespace

std::filesystem::path registry_path(const Owlery& owlery) { return owlery.registry(); }

Result<Connection, DbError> open_registry(const Owlery& owlery) {
  return sqlite::open_store(owlery.registry(), kRegistrySchema);
}

Result<RegistryScan, DbError> scan_registry(const Owlery& owlery) {
  // A plain connection: no journal mode, no CREATE, so looking never changes
  // the registry.
  auto connection = Connection::open(owlery.registry(), Connection::default_flags());
  if (!connection) return error_of(std::move(connection));
  if (auto r = connection->set_busy_timeout(sqlite::kLockWait); !r) return error_of(std::move(r));
  auto statement = connection->prepare(kSelectAll);
  if (!statement) return RegistryScan{};
  return RegistryScan{true, read_registry_entries(*statement)};
}

bool agent_alive(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> started) {
  return record_writer_alive(pid, started);
}

std::optional<AgentRow> agent_row(std::string_view id, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::nullopt;
  auto row = first_row_for(*connection, kSelectRow, id);
  if (!row) return std::nullopt;
  AgentRow agent;
  if (auto address = row->column_text(0)) agent.address = std::move(address).value();
  agent.pid = read_pid(*row, 1);
  agent.started = read_started(*row, 2);
  return agent;
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::nullopt;
  auto row = first_row_for(*connection, kSelectPid, id);
  if (!row) return std::nullopt;
  return read_pid(*row, 0);
}

std::optional<std::string> agent_address(std::string_view id, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::nullopt;
  auto row = first_row_for(*connection, kSelectAddress, id);
  if (!row) return std::nullopt;
  auto address = row->column_text(0);
  if (!address) return std::nullopt;
  return std::move(address).value();
}

Result<void, DbError> remove_agent(std::string_view id, const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return error_of(std::move(connection));
  return connection->execute(kDelete, id);
}

Result<void, DbError> remove_stale_agents(const Owlery& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return error_of(std::move(connection));
  // One write transaction from the scan to the last delete: a failure or a
  // crash removes all the stale rows or none, and a listener that takes an
  // id over meanwhile waits, so its fresh row is never the one deleted.
  // Closing the connection rolls back what was not committed.
  if (auto begun = connection->exec("BEGIN IMMEDIATE"); !begun) return begun;
  std::vector<std::string> stale;
  {
    auto statement = connection->prepare(kSelectIdPid);
    if (!statement) return error_of(std::move(statement));
    for (;;) {
      auto row = statement->step();
      if (!row || !*row) break;
      auto id = statement->column_text(0);
      auto pid = read_pid(*statement, 1);
      if (!id || !pid) continue;  // unreadable rows stay
      if (!agent_alive(*pid, read_started(*statement, 2))) stale.push_back(std::move(id).value());
    }
  }  // the scan's statement ends before the deletes write
  for (const auto& id : stale) {
    if (auto deleted = connection->execute(kDelete, id); !deleted) return deleted;
  }
  return connection->exec("COMMIT");
}

std::vector<RegistryEntry> read_registry_entries(sqlite::Statement& statement) {
  std::vector<RegistryEntry> entries;
  if (statement.parameter_count() != 0) return entries;
  for (;;) {
    auto row = statement.step();
    if (!row || !*row) break;
    auto id = statement.column_text(0);
    auto address = statement.column_text(1);
    auto pid = read_pid(statement, 2);
    if (!id || !address || !pid) continue;
    const auto started = statement.column_count() > 3 ? read_started(statement, 3) : std::nullopt;
    entries.push_back(
        RegistryEntry{std::move(id).value(), std::move(address).value(), *pid, started});
  }
  return entries;
}

}  // namespace kiv
