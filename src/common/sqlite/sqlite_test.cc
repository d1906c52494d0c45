// Tests of the thin SQLite layer on real database files.
#include "common/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace kiv::sqlite {
namespace {

using kiv::testing::HomeTest;

class SqliteTest : public HomeTest {
 protected:
  std::filesystem::path file() const { return home_.root() / "test.db"; }

  Connection open_file() {
    auto connection = Connection::open(file(), Connection::default_flags());
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return std::move(connection).value();
  }

  // A connection with table t(v) holding the given SQL literals, one per row.
  Connection with_values(const std::vector<std::string>& literals) {
    auto db = open_file();
    EXPECT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
    for (const auto& literal : literals) {
      auto r = db.exec("INSERT INTO t (v) VALUES (" + literal + ")");
      EXPECT_TRUE(r.has_value()) << literal << ": " << r.error().text();
    }
    return db;
  }

  // Stores each case's `literal` as one row of t, then steps through the rows
  // in order and hands each to `check` with its case.
  template <class Case, std::size_t N, class Check>
  void check_each_value(const Case (&cases)[N], Check check) {
    std::vector<std::string> literals;
    for (const auto& c : cases) literals.push_back(c.literal);
    auto db = with_values(literals);
    auto s = db.prepare("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(s.has_value());
    for (const auto& c : cases) {
      auto row = s->step();
      ASSERT_TRUE(row.has_value() && *row) << c.literal;
      check(*s, c);
    }
  }
};

TEST_F(SqliteTest, OpenCreatesTheFile) {
  auto db = open_file();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// A store's SQL can load no code: the library, shared or built in, leaves
// extension loading off, and no store turns it on.
TEST_F(SqliteTest, StoresLoadNoExtension) {
  auto db = open_store(file(), "CREATE TABLE IF NOT EXISTS t (v)");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto loaded = db->exec("SELECT load_extension('/nonexistent/extension')");
  ASSERT_FALSE(loaded.has_value());
  // Refused, or (a library built without it) unknown.
  const std::string& text = loaded.error().text();
  EXPECT_TRUE(text.find("not authorized") != std::string::npos ||
              text.find("no such function") != std::string::npos)
      << text;
}

TEST_F(SqliteTest, FailedOpenCarriesSqlitesMessage) {
  auto missing_dir = home_.root() / "no-such-dir" / "test.db";
  auto connection = Connection::open(missing_dir, Connection::default_flags());
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().text(), "unable to open database file");
  EXPECT_NE(connection.error().code, 0);
}

TEST_F(SqliteTest, FailedStatementCarriesSqlitesMessage) {
  auto db = open_file();
  auto r = db.exec("SELECT * FROM nowhere");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no such table: nowhere");
  auto s = db.prepare("SELEKT 1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "near \"SELEKT\": syntax error");
}

TEST_F(SqliteTest, QueryInt64BindsTextAndIntegers) {
  auto db = open_file();
  auto n = db.query_int64("SELECT length(?1) + ?2", std::string("abc"), std::int64_t{40});
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 43);
}

TEST_F(SqliteTest, EmptyTextIsBoundAsTextNotNull) {
  auto db = open_file();
  auto n = db.query_int64("SELECT typeof(?1) = 'text'", std::string_view{});
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
}

TEST_F(SqliteTest, QueryWithNoRowsIsAnError) {
  auto db = with_values({});
  auto n = db.query_int64("SELECT v FROM t");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "Query returned no rows");
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
  struct Case {
    const char* name;
    Result<std::int64_t, DbError> (*run)(Connection&);
    int expected;
    int given;
  };
  const Case cases[] = {
      {"too few", [](Connection& db) { return db.query_int64("SELECT ?1 + ?2", 1); }, 2, 1},
      {"too many", [](Connection& db) { return db.query_int64("SELECT 1", 1); }, 0, 1},
  };
  auto db = open_file();
  for (const auto& c : cases) {
    auto n = c.run(db);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().text(), parameter_count_error(c.expected, c.given).text()) << c.name;
  }
  EXPECT_FALSE(db.execute("DELETE FROM sqlite_master WHERE name = ?1").has_value());
}

TEST_F(SqliteTest, ColumnInt64AcceptsOnlyIntegers) {
  struct Case {
    const char* literal;
    bool readable;
  };
  const Case cases[] = {{"42", true},   {"-7", true},    {"'42'", false},
                        {"4.5", false}, {"NULL", false}, {"X'00'", false}};
  check_each_value(cases, [](Statement& s, const Case& c) {
    EXPECT_EQ(s.column_int64(0).has_value(), c.readable) << c.literal;
  });
}

TEST_F(SqliteTest, ColumnTextAcceptsOnlyUtf8Text) {
  struct Case {
    const char* literal;
    bool readable;
    std::string text;
  };
  const Case cases[] = {
      {"'plain'", true, "plain"},
      {"''", true, ""},
      {"'h\xc3\xa9'", true, "h\xc3\xa9"},
      {"CAST(X'F09F9982' AS TEXT)", true, "\xf0\x9f\x99\x82"},
      {"CAST(X'FF41' AS TEXT)", false, ""},      // stray byte
      {"CAST(X'C3' AS TEXT)", false, ""},        // truncated sequence
      {"CAST(X'C0AF' AS TEXT)", false, ""},      // overlong
      {"CAST(X'EDA080' AS TEXT)", false, ""},    // surrogate
      {"CAST(X'F4908080' AS TEXT)", false, ""},  // above U+10FFFF
      {"NULL", false, ""},
      {"12", false, ""},
      {"X'41'", false, ""},
  };
  check_each_value(cases, [](Statement& s, const Case& c) {
    auto text = s.column_text(0);
    ASSERT_EQ(text.has_value(), c.readable) << c.literal;
    if (c.readable) {
      EXPECT_EQ(*text, c.text) << c.literal;
    }
  });
}

TEST_F(SqliteTest, StepWalksAllRowsAndResetStartsOver) {
  auto db = with_values({"1", "2", "3"});
  auto s = db.prepare("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->bind_int64(1, 2).has_value());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::int64_t> seen;
    for (;;) {
      auto row = s->step();
      ASSERT_TRUE(row.has_value());
      if (!*row) break;
      seen.push_back(*s->column_int64(0));
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3})) << "pass " << pass;
    s->reset();
  }
}

TEST_F(SqliteTest, ExecuteRunsAStatementToItsEnd) {
  auto db = with_values({"1", "2"});
  ASSERT_TRUE(db.execute("DELETE FROM t WHERE v = ?1", std::int64_t{1}).has_value());
  EXPECT_EQ(*db.query_int64("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, EnsureWalSwitchesAFreshFileAndKeepsIt) {
  {
    auto db = open_file();
    ASSERT_TRUE(db.set_busy_timeout(std::chrono::milliseconds(5000)).has_value());
    auto r = db.ensure_wal(std::chrono::milliseconds(5000));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  }
  auto db = open_file();
  auto s = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(*s->column_text(0), "wal");
  EXPECT_TRUE(db.ensure_wal(std::chrono::milliseconds(5000)).has_value());
}

TEST_F(SqliteTest, EnsureWalGivesUpOnABusyFileAfterItsBudget) {
  auto holder = open_file();
  ASSERT_TRUE(
      holder.exec("CREATE TABLE t (v); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)").has_value());
  auto other = open_file();
  auto started = std::chrono::steady_clock::now();
  auto r = other.ensure_wal(std::chrono::milliseconds(50));
  auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "database is locked");
  EXPECT_GE(spent, std::chrono::milliseconds(50));
  ASSERT_TRUE(holder.exec("COMMIT").has_value());
  EXPECT_TRUE(other.ensure_wal(std::chrono::milliseconds(50)).has_value());
}

TEST_F(SqliteTest, MovedConnectionStaysUsableAndAssignmentClosesTheOld) {
  auto first = open_file();
  ASSERT_TRUE(first.exec("CREATE TABLE t (v); INSERT INTO t VALUES (5)").has_value());
  Connection moved = std::move(first);
  EXPECT_EQ(*moved.query_int64("SELECT v FROM t"), 5);
  auto second = Connection::open(home_.root() / "other.db", Connection::default_flags());
  ASSERT_TRUE(second.has_value());
  moved = std::move(second).value();  // the first file's connection closes here
  EXPECT_FALSE(moved.query_int64("SELECT v FROM t").has_value());
}

TEST_F(SqliteTest, StatementMayBeHeldAcrossReassignment) {
  auto db = with_values({"1", "2"});
  auto s = db.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(s.has_value());
  Statement held = std::move(s).value();
  ASSERT_TRUE(*held.step());
  EXPECT_EQ(*held.column_int64(0), 1);
  held = std::move(db.prepare("SELECT 9")).value();  // finalizes the first
  ASSERT_TRUE(*held.step());
  EXPECT_EQ(*held.column_int64(0), 9);
}

TEST_F(SqliteTest, BlankSqlPreparesToNothingToRun) {
  auto db = open_file();
  auto s = db.prepare("   ");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->parameter_count(), 0);
  auto row = s->step();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row);
}

}  // namespace
}  // namespace kiv::sqlite
