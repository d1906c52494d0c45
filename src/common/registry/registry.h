// The registry ".registry" in the owlery: the agents that listen on TCP. All
// SQL over the agents table lives here.
//
// Any number of processes may read and change the registry at once: each
// call opens its own connection, waits on SQLite's locks (up to
// sqlite::kLockWait) and holds no lock once it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owlery/owlery.h"
#include "common/result.h"
#include "common/sqlite/sqlite.h"

namespace kiv {

// The exact CREATE statement of the agents table.
extern const char* const kRegistrySchema;

// One row as the doctor reads it.
struct RegistryEntry {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
  // The row's "started" text read as iso8601_utc writes it; nothing when it
  // does not read so (a row another program wrote) or was not selected.
  std::optional<std::chrono::system_clock::time_point> started;
};

// True when the row's process may still be the listener that wrote it: by
// record_writer_alive's rule (alive, and started no later than the row's
// "started"), or alive alone when the row's start cannot be read. A pid the
// system has since given to a later process is not the row's.
bool agent_alive(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> started);

// The parts of one agent's row a send needs, from one statement.
struct AgentRow {
  std::optional<std::string> address;  // nothing when it cannot be read
  std::optional<std::uint32_t> pid;    // nothing outside the unsigned 32-bit range
  std::optional<std::chrono::system_clock::time_point> started;  // as in RegistryEntry
};

// The agent's address, pid and start in one statement on one connection;
// nothing when there is no row or the lookup fails.
std::optional<AgentRow> agent_row(std::string_view id, const Owlery& owlery);

// `owlery` joined with ".registry".
std::filesystem::path registry_path(const Owlery& owlery);

// Opens (creating when missing) the registry with its table.
Result<sqlite::Connection, sqlite::DbError> open_registry(const Owlery& owlery);

// The agent's pid, or nothing on any failure (no row, a pid outside the
// unsigned 32-bit range, a broken database).
std::optional<std::uint32_t> agent_pid(std::string_view id, const Owlery& owlery);

// The agent's address text, or nothing on any failure.
std::optional<std::string> agent_address(std::string_view id, const Owlery& owlery);

// Deletes the agent's row; deleting no row is success.
Result<void, sqlite::DbError> remove_agent(std::string_view id, const Owlery& owlery);

// Deletes every row whose process is gone by agent_alive's rule, in one
// transaction (all of them or, on failure, none); unreadable rows stay.
Result<void, sqlite::DbError> remove_stale_agents(const Owlery& owlery);

// What a look at an existing registry found.
struct RegistryScan {
  bool has_table = false;              // false: the file holds no agents table
  std::vector<RegistryEntry> entries;  // the readable rows, in order
};

// Reads every row of an existing registry without changing it: no journal
// switch, no CREATE (a missing file is created empty by SQLite, so callers
// look for it first). Fails when it cannot be opened; the connection is
// closed before this returns.
Result<RegistryScan, sqlite::DbError> scan_registry(const Owlery& owlery);

// Steps a prepared "SELECT id, address, pid FROM agents" to its end and
// returns its readable rows in order. A fourth column, "started", fills
// each entry's start where it reads as iso8601_utc writes it.
std::vector<RegistryEntry> read_registry_entries(sqlite::Statement& statement);

}  // namespace kiv
