// Tests of the registry store on real registry files in a private home.
#include "common/registry/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/text.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using sqlite::Connection;
using testing::HomeTest;

class RegistryTest : public HomeTest {
 protected:
  RegistryTest() { std::filesystem::create_directories(owlery()); }

  std::filesystem::path owlery() const { return home_.owlery(); }

  Connection open() {
    auto db = open_registry(owlery());
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return std::move(db).value();
  }

  // Adds a row whose pid is the SQL literal `pid` (any type SQLite takes).
  void add(const std::string& id, const std::string& address, const std::string& pid) {
    auto db = open();
    auto r = db.execute(
        "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, " + pid + ", 'then')", id,
        address);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().text();
  }

  std::vector<std::string> ids() {
    auto db = open();
    auto s = db.prepare("SELECT id FROM agents ORDER BY rowid");
    std::vector<std::string> out;
    while (s.has_value() && *s->step()) out.push_back(*s->column_text(0));
    return out;
  }
};

std::string table_sql(Connection& db) {
  auto s = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'agents'");
  if (!s || !*s->step()) return "no table";
  return *s->column_text(0);
}

TEST_F(RegistryTest, SchemaTextIsExact) {
  const char* const columns[] = {"id TEXT PRIMARY KEY,", "address TEXT NOT NULL,",
                                 "pid INTEGER NOT NULL,", "started TEXT NOT NULL"};
  std::string expected = "CREATE TABLE IF NOT EXISTS agents (";
  for (const char* column : columns) expected += std::string("\n") + std::string(12, ' ') + column;
  expected += "\n" + std::string(8, ' ') + ")";
  EXPECT_EQ(std::string(kRegistrySchema), expected);
  EXPECT_EQ(std::string(kRegistrySchema).size(), 181u);
  EXPECT_EQ(registry_path(owlery()), owlery() / ".registry");
}

TEST_F(RegistryTest, LookupsOnAMissingRegistryCreateItWithAnEmptyTable) {
  struct Case {
    const char* name;
    bool (*lookup_found)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"agent_address",
       [](const std::filesystem::path& o) { return agent_address("bob", o).has_value(); }},
      {"agent_pid", [](const std::filesystem::path& o) { return agent_pid("bob", o).has_value(); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(registry_path(owlery()));
    ASSERT_FALSE(std::filesystem::exists(registry_path(owlery()))) << c.name;
    EXPECT_FALSE(c.lookup_found(owlery())) << c.name;
    ASSERT_TRUE(std::filesystem::exists(registry_path(owlery()))) << c.name;
    auto plain = Connection::open(registry_path(owlery()), Connection::default_flags());
    ASSERT_TRUE(plain.has_value()) << c.name;
    std::string expected = kRegistrySchema;
    expected.erase(expected.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(table_sql(*plain), expected) << c.name;
    EXPECT_EQ(*plain->query_int64("SELECT COUNT(*) FROM agents"), 0) << c.name;
    auto mode = plain->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.has_value() && *mode->step()) << c.name;
    EXPECT_EQ(*mode->column_text(0), "wal") << c.name;
  }
}

TEST_F(RegistryTest, LookupsReadTheAgentsRow) {
  add("bob", "127.0.0.1:4000", "4242");
  add("eve", "[::1]:5000", "4294967295");
  EXPECT_EQ(agent_address("bob", owlery()), "127.0.0.1:4000");
  EXPECT_EQ(agent_pid("bob", owlery()), 4242u);
  EXPECT_EQ(agent_address("eve", owlery()), "[::1]:5000");
  EXPECT_EQ(agent_pid("eve", owlery()), 4294967295u);
  EXPECT_EQ(agent_address("nobody", owlery()), std::nullopt);
  EXPECT_EQ(agent_pid("nobody", owlery()), std::nullopt);
  EXPECT_FALSE(agent_row("nobody", owlery()));

  const auto started = *parse_iso8601_utc("2027-01-01T12:00:00Z");
  {
    auto db = open();
    ASSERT_TRUE(db.execute("UPDATE agents SET started = '2027-01-01T12:00:00Z' WHERE id = 'bob'")
                    .has_value());
  }
  const auto row = agent_row("bob", owlery());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->address, "127.0.0.1:4000");
  EXPECT_EQ(row->pid, 4242u);
  EXPECT_EQ(row->started, started);
}

TEST_F(RegistryTest, UnreadableValuesLookUpAsNothing) {
  struct Case {
    const char* id;
    const char* address;  // SQL literal
    const char* pid;      // SQL literal
    bool address_found;
    bool pid_found;
  };
  const Case cases[] = {
      {"pid-negative", "'127.0.0.1:1'", "-1", true, false},
      {"pid-too-large", "'127.0.0.1:1'", "4294967296", true, false},
      {"pid-as-text", "'127.0.0.1:1'", "'not a number'", true, false},
      {"pid-as-real", "'127.0.0.1:1'", "4.5", true, false},
      {"address-not-utf8", "CAST(X'FF' AS TEXT)", "1", false, true},
      {"address-as-blob", "X'3830'", "1", false, true},
  };
  {
    auto db = open();
    for (const auto& c : cases) {
      ASSERT_TRUE(db.exec(std::string("INSERT INTO agents VALUES ('") + c.id + "', " + c.address +
                          ", " + c.pid + ", 'then')")
                      .has_value())
          << c.id;
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(agent_address(c.id, owlery()).has_value(), c.address_found) << c.id;
    EXPECT_EQ(agent_pid(c.id, owlery()).has_value(), c.pid_found) << c.id;
    // The one lookup of a send reads each part as the single lookups do.
    const auto row = agent_row(c.id, owlery());
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->address.has_value(), c.address_found) << c.id;
    EXPECT_EQ(row->pid.has_value(), c.pid_found) << c.id;
    EXPECT_FALSE(row->started) << c.id;  // 'then' is not a start time
  }
}

TEST_F(RegistryTest, LookupsOnAMissingOwleryGiveNothing) {
  const auto gone = home_.root() / "no-owlery";
  EXPECT_EQ(agent_address("bob", gone), std::nullopt);
  EXPECT_EQ(agent_pid("bob", gone), std::nullopt);
  EXPECT_FALSE(remove_agent("bob", gone).has_value());
  EXPECT_FALSE(remove_stale_agents(gone).has_value());
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(RegistryTest, RemoveAgentDeletesOnlyItsRow) {
  add("bob", "127.0.0.1:1", "1");
  add("eve", "127.0.0.1:2", "2");
  ASSERT_TRUE(remove_agent("nobody", owlery()).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"bob", "eve"}));
  ASSERT_TRUE(remove_agent("bob", owlery()).has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"eve"}));
}

TEST_F(RegistryTest, RemoveStaleAgentsKeepsLiveAndUnreadableRows) {
  auto live = testing::ChildProcess::start_sleeper();
  const auto gone = testing::reaped_pid();
  add("live", "127.0.0.1:1", std::to_string(live.pid()));
  add("gone", "127.0.0.1:2", std::to_string(gone));
  add("pid-negative", "127.0.0.1:3", "-1");
  add("pid-too-large", "127.0.0.1:4", "4294967296");
  add("pid-as-text", "127.0.0.1:5", "'twelve'");
  add("pid-zero", "127.0.0.1:6", "0");  // names no single process
  add("gone-too", "127.0.0.1:7", std::to_string(gone));
  ASSERT_TRUE(remove_stale_agents(owlery()).has_value());
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"live", "pid-negative", "pid-too-large", "pid-as-text"}));
  EXPECT_EQ(agent_pid("pid-negative", owlery()), std::nullopt);
}

TEST_F(RegistryTest, ReadEntriesSkipsAnUnreadableRowBetweenGoodOnes) {
  add("bob", "127.0.0.1:1", "11");
  add("bad", "127.0.0.1:2", "-1");
  add("eve", "[::1]:3", "4294967295");
  auto db = open();
  auto s = db.prepare("SELECT id, address, pid FROM agents");
  ASSERT_TRUE(s.has_value());
  auto entries = read_registry_entries(*s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "bob");
  EXPECT_EQ(entries[0].address, "127.0.0.1:1");
  EXPECT_EQ(entries[0].pid, 11u);
  EXPECT_EQ(entries[1].id, "eve");
  EXPECT_EQ(entries[1].address, "[::1]:3");
  EXPECT_EQ(entries[1].pid, 4294967295u);
}

TEST_F(RegistryTest, ReadEntriesOfAStatementWithParametersIsEmpty) {
  add("bob", "127.0.0.1:1", "11");
  auto db = open();
  auto s = db.prepare("SELECT id, address, pid FROM agents WHERE id = ?1");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->bind_text(1, "bob").has_value());
  EXPECT_TRUE(read_registry_entries(*s).empty());
}

}  // namespace
}  // namespace kiv
