// Building perches, registry rows and reading spools for the tests.
#include "support/perch_builder.h"

#include <chrono>
#include <stdexcept>

#include "common/platform/file_names.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "common/text/text.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

template <class T, class E>
T checked(Result<T, E> result, const char* doing) {
  if (!result) throw std::runtime_error(std::string(doing) + ": " + result.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SpoolRow& row) {
  return out << "{id " << row.id << ", from " << row.from_id << ", " << row.body.size()
             << " bytes, at " << row.created_at << ", ttl " << row.ttl_seconds << ", delivered "
             << row.delivered << "}";
}

PerchBuilder::PerchBuilder(const std::filesystem::path& owlery, const std::string& name)
    : dir_(owlery / platform::path_from_utf8(name)) {
  std::filesystem::create_directories(dir_);
}

PerchBuilder::PerchBuilder(const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
}

PerchBuilder& PerchBuilder::ready() {
  write_text(names::ready(dir_), "");
  return *this;
}

PerchBuilder& PerchBuilder::info(const std::string& text) {
  write_text(names::info_json(dir_), text);
  return *this;
}

PerchBuilder& PerchBuilder::sparse_info(std::uintmax_t bytes) {
  live();
  std::filesystem::resize_file(names::info_json(dir_), bytes);
  return *this;
}

PerchBuilder& PerchBuilder::owned_by(const std::string& pid_json, const std::string& state,
                                     const std::string& parent_pid_json) {
  return info(info_json_text(pid_json, state, parent_pid_json));
}

PerchBuilder& PerchBuilder::live(const std::string& state) {
  return owned_by(std::to_string(platform::current_process_id()), state);
}

PerchBuilder& PerchBuilder::dead(const std::string& state) {
  return owned_by(std::to_string(reaped_pid()), state);
}

PerchBuilder& PerchBuilder::message(const SpoolRow& row) {
  auto spool = checked(open_spool(perch()), "open the spool");
  checked(spool.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        row.from_id, row.body, row.created_at, row.ttl_seconds,
                        std::int64_t{row.delivered ? 1 : 0}),
          "insert a message");
  return *this;
}

PerchBuilder& PerchBuilder::messages(std::int64_t count, std::int64_t length,
                                     const std::string& fill) {
  auto spool = checked(open_spool(perch()), "open the spool");
  checked(
      spool.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                    "INSERT INTO messages (from_id, body, created_at) "
                    "SELECT 'test', replace(hex(zeroblob(?2)), '00', ?3), 0 FROM n",
                    count, length, fill),
      "insert messages");
  return *this;
}

PerchBuilder& PerchBuilder::file(const std::filesystem::path& relative,
                                 const std::string& content) {
  write_text(dir_ / relative, content);
  return *this;
}

PerchBuilder& PerchBuilder::link(const std::filesystem::path& relative,
                                 const std::filesystem::path& target) {
  const auto at = dir_ / relative;
  std::filesystem::create_directories(at.parent_path());
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, at);
  } else {
    std::filesystem::create_symlink(target, at);
  }
  return *this;
}

Perch perch_at(const std::filesystem::path& dir) {
  return Perch::listed(Owlery(dir.parent_path()), dir.filename());
}

Perch PerchBuilder::perch() const { return perch_at(dir_); }

void register_agent_row(const std::filesystem::path& owlery, const std::string& id,
                        const std::string& address, std::int64_t pid, const std::string& started) {
  std::filesystem::create_directories(owlery);
  auto registry = checked(open_registry(owlery), "open the registry");
  checked(
      registry.execute(
          "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", id,
          address, pid, started.empty() ? iso8601_utc(std::chrono::system_clock::now()) : started),
      "register an agent");
}

std::vector<std::string> registered_ids(const std::filesystem::path& owlery) {
  std::vector<std::string> ids;
  const auto file = names::registry(owlery);
  if (!std::filesystem::exists(file)) return ids;
  auto registry = sqlite::Connection::open(file, sqlite::Connection::default_flags());
  if (!registry) return ids;
  auto statement = registry->prepare("SELECT id FROM agents ORDER BY rowid");
  if (!statement) return ids;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (auto id = statement->column_text(0)) ids.push_back(*id);
  }
  return ids;
}

std::vector<SpoolRow> read_spool(const std::filesystem::path& perch) {
  std::vector<SpoolRow> rows;
  const auto file = names::spool(perch);
  if (!std::filesystem::exists(file)) return rows;
  auto spool = checked(sqlite::Connection::open(file, sqlite::Connection::default_flags()),
                       "open the spool");
  auto statement =
      checked(spool.prepare("SELECT from_id, body, created_at, ttl_seconds, delivered, "
                            "id FROM messages ORDER BY id"),
              "read the spool");
  for (;;) {
    if (!checked(statement.step(), "read a row")) break;
    rows.push_back(SpoolRow{checked(statement.column_bytes(0), "from_id"),
                            checked(statement.column_bytes(1), "body"),
                            checked(statement.column_int64(2), "created_at"),
                            checked(statement.column_int64(3), "ttl_seconds"),
                            checked(statement.column_int64(4), "delivered") != 0,
                            checked(statement.column_int64(5), "id")});
  }
  return rows;
}

}  // namespace kiv::testing
