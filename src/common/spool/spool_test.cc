// Tests of the spool store on real spool files in a private home.
#include "common/spool/spool.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/owlery/liveness.h"
#include "common/platform/file_system.h"
#include "common/spool/consumer.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using sqlite::Connection;
using testing::HomeTest;

// The schema text as SQLite keeps it in sqlite_master ("IF NOT EXISTS" is
// not stored).
std::string stored_form(std::string create) {
  const std::string clause = "IF NOT EXISTS ";
  // The text must contain the clause: without it find returns npos and erase throws
  // std::out_of_range. One occurrence is cut, so "CREATE TABLE IF NOT EXISTS messages (" becomes
  // "CREATE TABLE messages (".
  create.erase(create.find(clause), clause.size());
  return create;
}

// Reads column 0 of the first row. Failures come back as text instead of being asserted, so a
// caller's EXPECT_EQ prints the reason beside the expected value. A NULL or an integer gives "not
// text", because column_text converts nothing.
std::string text_of(Connection& db, const std::string& sql) {
  auto s = db.prepare(sql);
  if (!s) return "prepare failed: " + s.error().text();
  auto row = s->step();
  if (!row || !*row) return "no row";
  auto text = s->column_text(0);
  return text ? *text : "not text";
}

std::string table_sql(Connection& db) {
  return text_of(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
}

// Whole seconds, through the same conversion the spool code offers, so test times and stored times
// have the same unit and rounding.
std::int64_t now() { return unix_seconds(std::chrono::system_clock::now()); }

// Gives each test an existing owlery directory with no perch made by the fixture itself, so a test
// can see whether the code under test creates one.
class SpoolTest : public HomeTest {
 protected:
  SpoolTest() { std::filesystem::create_directories(owlery()); }

  std::filesystem::path owlery() const { return home_.owlery(); }
  std::filesystem::path spool_file(const std::string& id) const {
    return owlery() / id / "spool.db";
  }

  // Each call makes a separate connection, which closes when the returned object dies. The check
  // is an EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a Connection.
  Connection open(const std::string& id) {
    auto db = open_spool(id, owlery());
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return std::move(db).value();
  }

  // Inserts one row with explicit values, as a consumer's writes would leave
  // it.
  void insert_row(const std::string& id, const std::string& body, std::int64_t created_at,
                  std::int64_t ttl, std::int64_t delivered) {
    auto db = open(id);
    auto r = db.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
        "VALUES ('x', ?1, ?2, ?3, ?4)",
        body, created_at, ttl, delivered);
    // A failure here ends this helper but not the calling test, which goes on to its own checks.
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

TEST_F(SpoolTest, SchemaTextIsExact) {
  // SQLite keeps a table's text as it was written, so even a changed space would make the stored
  // text of new spools differ from that of existing ones.
  const char* const columns[] = {"id INTEGER PRIMARY KEY AUTOINCREMENT,",
                                 "from_id TEXT NOT NULL,",
                                 "body TEXT NOT NULL,",
                                 "created_at INTEGER NOT NULL,",
                                 "ttl_seconds INTEGER NOT NULL DEFAULT 0,",
                                 "delivered INTEGER NOT NULL DEFAULT 0,",
                                 "deferred INTEGER NOT NULL DEFAULT 0"};
  std::string expected = "CREATE TABLE IF NOT EXISTS messages (";
  for (const char* column : columns) expected += std::string("\n") + std::string(12, ' ') + column;
  expected += "\n" + std::string(8, ' ') + ")";
  EXPECT_EQ(std::string(kSpoolSchema), expected);
  // The length follows from the parts: 37 for the opening line, 217 for the seven column texts, 7
  // x 13 for their newlines and indents, and 10 for the closing line, 355 in all.
  EXPECT_EQ(std::string(kSpoolSchema).size(), 355u);
}

TEST_F(SpoolTest, OpeningAMissingPerchCreatesItsFileTableAndWal) {
  ASSERT_FALSE(std::filesystem::exists(owlery() / "bob"));
  {
    auto db = open("bob");
    EXPECT_EQ(table_sql(db), stored_form(kSpoolSchema));
  }
  EXPECT_TRUE(std::filesystem::is_directory(owlery() / "bob"));
  // A plain open does not go through ensure_wal, so the "wal" read below was stored in the file by
  // open_spool and is not set by this connection.
  auto plain = Connection::open(spool_file("bob"), Connection::default_flags());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text_of(*plain, "PRAGMA journal_mode"), "wal");
}

TEST_F(SpoolTest, OpeningACurrentSpoolAgainChangesNothing) {
  std::string first;
  {
    auto db = open("bob");
    first = table_sql(db);
  }
  // The row shows that the second open keeps the data as well as the table text; a table dropped
  // and made again would have the same text but a count of 0.
  insert_row("bob", "kept", 1, 0, 0);
  auto db = open("bob");
  EXPECT_EQ(table_sql(db), first);
  EXPECT_EQ(*db.query_int64("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(SpoolTest, AnOldTableGainsDeliveredAndDeferred) {
  struct Case {
    const char* name;
    const char* id;
    // Spliced into the CREATE TABLE text after ttl_seconds, hence the leading comma; empty adds no
    // column.
    const char* later_columns;  // of those two, what the old table has
  };
  const Case cases[] = {
      {"neither", "old", ""},
      {"delivered only", "older", ", delivered INTEGER NOT NULL DEFAULT 0"},
      {"deferred only", "oldest", ", deferred INTEGER NOT NULL DEFAULT 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(owlery() / c.id);
    {
      // Opened without open_spool, so that the old table is on disk before the spool code first
      // sees the file.
      auto db = Connection::open(spool_file(c.id), Connection::default_flags());
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(db->exec(std::string("CREATE TABLE messages (id INTEGER PRIMARY KEY "
                                       "AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT "
                                       "NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER "
                                       "NOT NULL DEFAULT 0") +
                           c.later_columns +
                           ");INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', "
                           "5)")
                      .has_value());
    }
    auto db = open(c.id);
    // Counting the names gives 2 only if each column is there, whether it was added now or was in
    // the old table already.
    EXPECT_EQ(*db.query_int64("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN "
                              "('delivered', 'deferred')"),
              2);
    // The factor keeps the two columns apart in one number: a lone 1 in delivered would give 1, a
    // lone 1 in deferred 10.
    EXPECT_EQ(*db.query_int64("SELECT delivered + 10 * deferred FROM messages"), 0);
    // The old row has created_at 5 and the default ttl_seconds 0, which means no lifetime, so it
    // is still pending despite its age.
    EXPECT_EQ(*pending_count(c.id, owlery()), 1);
  }
}

TEST_F(SpoolTest, EnqueuedMessageHasItsFixedColumnsAndRaisesTheMarker) {
  // The clock is read on both sides of the call because the second may change during it;
  // created_at has to lie between the two readings, ends included.
  auto before = now();
  ASSERT_TRUE(enqueue_message("bob", "", "hi", owlery()).has_value());
  auto after = now();
  auto db = open("bob");
  // An empty sender must be stored as empty text, not NULL. Joining a NULL with || gives NULL,
  // which text_of reports as "not text"; an empty text leaves nothing between the two colons.
  EXPECT_EQ(text_of(db, "SELECT typeof(from_id) || ':' || from_id || ':' || body FROM messages"),
            "text::hi");
  auto created = *db.query_int64("SELECT created_at FROM messages");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(*db.query_int64("SELECT ttl_seconds + 10 * delivered + 100 * deferred FROM messages"),
            0);
  auto marker = owlery() / "bob" / ".has-messages";
  ASSERT_TRUE(std::filesystem::is_regular_file(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  EXPECT_EQ(*pending_count("bob", owlery()), 1);
}

TEST_F(SpoolTest, FailedInsertLeavesTheMarkerAlone) {
  {
    auto db = open("bob");
    // The trigger is stored in the database file, so it also applies to the connection that
    // enqueue_message opens for itself. The text given to RAISE becomes SQLite's error message,
    // which is checked below.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
  }
  auto r = enqueue_message("bob", "alice", "hi", owlery());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "refused");
  // The marker may go up only after the insert has succeeded; otherwise it would announce a
  // message that is not in the spool.
  EXPECT_FALSE(std::filesystem::exists(owlery() / "bob" / ".has-messages"));
}

TEST_F(SpoolTest, PendingRuleAtTheLifetimeBoundary) {
  struct Case {
    const char* name;
    std::int64_t age;  // seconds between created_at and now
    std::int64_t ttl;
    std::int64_t delivered;
    std::int64_t pending;
  };
  // A row is pending while delivered is 0 and its age is at most its ttl, or its ttl is 0 or less.
  // With a ttl of 60, an age of 60 is still pending and 61 is not. Any nonzero delivered value,
  // even -3, counts as delivered.
  const Case cases[] = {
      {"expires-this-second", 60, 60, 0, 1},    {"expired-a-second-ago", 61, 60, 0, 0},
      {"well-within-lifetime", 5, 60, 0, 1},    {"no-lifetime", 1000000, 0, 0, 1},
      {"negative-lifetime", 1000000, -5, 0, 1}, {"delivered", 0, 0, 1, 0},
      {"delivered-any-nonzero", 0, 0, -3, 0},   {"delivered-and-expired", 61, 60, 1, 0},
  };
  for (const auto& c : cases) {
    // The count compares with its own clock reading; repeat until the whole
    // round fits in one second so that the boundary is exact.
    for (int attempt = 0;; ++attempt) {
      // Bounds the retries, so that a machine too slow to finish a round within one second fails
      // the test instead of looping for ever.
      ASSERT_LT(attempt, 20) << c.name;
      (void)open(c.name).exec("DELETE FROM messages");
      auto start = now();
      insert_row(c.name, "m", start - c.age, c.ttl, c.delivered);
      // The count and the read come before the take, because the take changes what is pending.
      auto count = pending_count(c.name, owlery());
      ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().text();
      // The consumer reads and takes by the same rule in queries of its own.
      auto read = pending_messages(c.name, owlery());
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().text();
      auto taken = take_pending_messages(c.name, owlery());
      ASSERT_TRUE(taken.has_value()) << c.name << ": " << taken.error().text();
      auto left = pending_count(c.name, owlery());
      ASSERT_TRUE(left.has_value()) << c.name << ": " << left.error().text();
      // A round that crossed into another second proves nothing: with start 1000, age 60 and ttl
      // 60 the row was made at 940, and a query run at 1001 sees an age of 61. The next attempt
      // deletes the row and starts afresh.
      if (now() != start) continue;
      EXPECT_EQ(*count, c.pending) << c.name;
      EXPECT_EQ(static_cast<std::int64_t>(read->size()), c.pending) << c.name << ": read";
      EXPECT_EQ(static_cast<std::int64_t>(taken->size()), c.pending) << c.name << ": taken";
      EXPECT_EQ(*left, 0) << c.name << ": pending after the take";
      // The row is still there after the take, so taking marks a message and does not delete it.
      auto stats = spool_stats(c.name, owlery());
      ASSERT_TRUE(stats.has_value()) << c.name;
      EXPECT_EQ(stats->messages, 1) << c.name << ": every row counts in the stats";
      break;
    }
  }
}

// A take removes ".has-messages" only when nothing is pending after it; a
// row it leaves pending keeps the marker up.
TEST_F(SpoolTest, TakeLowersTheMarkerOnlyWhenNothingStaysPending) {
  // The name is also the perch id, so each case works in a spool of its own; marker says whether
  // ".has-messages" must still exist after the take.
  struct Case {
    const char* name;
    std::function<void(Connection& db)> fill;
    std::int64_t taken;
    bool marker;
  };
  const auto add = [](Connection& db, std::int64_t created_at, std::int64_t ttl) {
    auto r = db.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', 'm', ?1, ?2)",
        created_at, ttl);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  };
  // A time that is not a number: pending by the rule (no lifetime), but the
  // consumer cannot read it as a message.
  const auto add_unreadable = [](Connection& db) {
    // The column has INTEGER affinity, but SQLite keeps a text that does not look like a number as
    // TEXT, so the insert succeeds and column_int64 would refuse the value.
    auto r = db.execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('x', 'm', ?1, 0)",
        std::string("soon"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
  };
  const Case cases[] = {
      {"nothing-in-the-spool", [](Connection&) {}, 0, false},
      {"every-row-taken",
       [&](Connection& db) {
         add(db, now(), 0);
         add(db, now(), 0);
       },
       2, false},
      {"an-expired-row-is-no-longer-pending",
       [&](Connection& db) {
         add(db, now(), 0);
         // Made 100 seconds ago with a lifetime of 10, so it expired long before the take and must
         // not hold the marker up.
         add(db, now() - 100, 10);
       },
       1, false},
      {"a-row-the-take-cannot-read-stays-pending",
       [&](Connection& db) {
         add(db, now(), 0);
         // The unreadable row must neither fail the whole take nor keep the readable one from
         // being taken.
         add_unreadable(db);
       },
       1, true},
      {"only-a-row-the-take-cannot-read", add_unreadable, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto db = open(c.name);
      c.fill(db);
    }
    // The direct inserts above do not go through enqueue_message, so the marker is raised by hand,
    // even for the empty spool. This call is given no owlery path; the next check confirms that
    // the marker landed in the test's own.
    touch_has_messages(c.name);
    ASSERT_TRUE(std::filesystem::exists(owlery() / c.name / ".has-messages"));
    auto taken = take_pending_messages(c.name, owlery());
    ASSERT_TRUE(taken.has_value()) << taken.error().text();
    EXPECT_EQ(static_cast<std::int64_t>(taken->size()), c.taken);
    EXPECT_EQ(std::filesystem::exists(owlery() / c.name / ".has-messages"), c.marker);
    // In the cases that keep the marker, the one row left pending is the unreadable one.
    EXPECT_EQ(*pending_count(c.name, owlery()), c.marker ? 1 : 0);
  }
}

TEST_F(SpoolTest, EmptySpoolCountsZero) {
  // Nothing has opened this perch yet, so a perch that does not exist must count as empty and not
  // as an error.
  auto pending = pending_count("bob", owlery());
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  EXPECT_EQ(*pending, 0);
  auto stats = spool_stats("bob", owlery());
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->messages, 0);
  // SQL's SUM over no rows is NULL, so an empty spool is a case of its own for the total, which
  // must be 0.
  EXPECT_EQ(stats->total_length, 0);
}

TEST_F(SpoolTest, StatsCountCharactersNotBytes) {
  ASSERT_TRUE(
      enqueue_message("bob", "a", "h\xc3\xa9llo", owlery()).has_value());  // 5 chars, 6 bytes
  insert_row("bob", "\xf0\x9f\xa6\x89", 1, 0, 1);                          // 1 char, 4 bytes
  auto stats = spool_stats("bob", owlery());
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->messages, 2);
  // 5 + 1 characters; counting bytes would give 6 + 4 = 10. The second row is already delivered
  // and is included all the same.
  EXPECT_EQ(stats->total_length, 6);
}

TEST_F(SpoolTest, InvalidPerchIdsFailAndTouchNothing) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the "nul" case has a zero byte inside that
    // would cut a C string down to "a".
    std::string id;
  };
  const Case cases[] = {
      {"empty", ""},
      {"dot", "."},
      {"dot-dot", ".."},
      {"slash", "a/b"},
      {"backslash", "a\\b"},
      {"colon", "a:b"},
      {"nul", std::string("a\0b", 3)},
  };
  // Taken after the fixture has made the owlery. Comparing after each case shows which id left
  // something behind.
  const auto before = testing::snapshot_tree(home_.root());
  for (const auto& c : cases) {
    EXPECT_FALSE(open_spool(c.id, owlery()).has_value()) << c.name;
    EXPECT_FALSE(enqueue_message(c.id, "alice", "hi", owlery()).has_value()) << c.name;
    EXPECT_FALSE(pending_count(c.id, owlery()).has_value()) << c.name;
    EXPECT_FALSE(spool_stats(c.id, owlery()).has_value()) << c.name;
    EXPECT_EQ(testing::snapshot_tree(home_.root()), before) << c.name;
  }
}

TEST_F(SpoolTest, PathFormsCheckTheLastComponent) {
  const auto before = testing::snapshot_tree(home_.root());
  // The last path ends in a separator, so its final component is empty although "bob" would be a
  // valid name.
  for (const auto& perch : {owlery() / "..", owlery() / ".", owlery() / "bob" / ""}) {
    EXPECT_FALSE(open_spool(testing::perch_at(perch)).has_value()) << perch;
    EXPECT_FALSE(pending_count(testing::perch_at(perch)).has_value()) << perch;
    EXPECT_FALSE(spool_stats(testing::perch_at(perch)).has_value()) << perch;
    EXPECT_EQ(testing::snapshot_tree(home_.root()), before) << perch;
  }
}

TEST_F(SpoolTest, PathFormsTakeANativeNameThatIsNotUtf8) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this name works only if the path is used as
  // it is, without conversion to text.
  const auto perch = owlery() / std::filesystem::path(std::string("owl-\xff\xfe"));
  ASSERT_TRUE(open_spool(testing::perch_at(perch)).has_value());
  {
    // The first open made the perch and closed again at once; this one must find the same file
    // under the same bytes.
    auto db = open_spool(testing::perch_at(perch));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('', ?1, 1)",
                            std::string("four"))
                    .has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(perch / "spool.db"));
  EXPECT_EQ(*pending_count(testing::perch_at(perch)), 1);
  auto stats = spool_stats(testing::perch_at(perch));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->messages, 1);
  EXPECT_EQ(stats->total_length, 4);
}

TEST_F(SpoolTest, UncreatablePerchDirectoryCarriesTheSystemMessage) {
  const auto not_a_dir = home_.root() / "plain-file";
  testing::write_text(not_a_dir, "x");
  // The same failing call is made directly to learn the system's message, which differs between
  // platforms and so cannot be written into the test.
  auto expected = platform::create_directories(not_a_dir / "bob");
  ASSERT_FALSE(expected.has_value());
  auto db = open_spool("bob", not_a_dir);
  ASSERT_FALSE(db.has_value());
  // Code 0 marks an error from outside SQLite: the directory failed before any database was
  // opened.
  EXPECT_EQ(db.error().code, 0);
  EXPECT_EQ(db.error().text(), expected.error().text);
  EXPECT_FALSE(enqueue_message("bob", "a", "b", not_a_dir).has_value());
}

TEST_F(SpoolTest, ClockBeforeTheEpochIsFatal) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0);
  // Part seconds are dropped, not rounded: 1999 ms gives 1.
  EXPECT_EQ(unix_seconds(system_clock::time_point{std::chrono::milliseconds(1999)}), 1);
  // Written out with try and catch because the message is checked too, not just the exception's
  // type.
  try {
    (void)unix_seconds(system_clock::time_point{} - std::chrono::seconds(1));
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "System clock before UNIX epoch");
  }
}

}  // namespace
}  // namespace kiv
