// Tests of delivery receipts on real spool files: every way of taking writes
// one receipt per message in the transaction of its delivered mark, a failed
// write leaves neither, and a spool without the table reads as none.
#include "common/spool/receipts.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/spool/consumer.h"
#include "common/spool/spool.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;
using testing::PerchBuilder;
using testing::SpoolRow;

// One way of taking bob's two pending messages (ids 1 and 2), by `way`;
// returns whether the take succeeded.
using Take = std::function<bool(const Perch&, std::string_view way)>;

// One row of the table that the looping tests run through; `name` serves as the trace label
// telling which way failed.
struct TakeVia {
  const char* name;
  Take take;
};

// Each entry reduces its own kind of result to one bool, so a test can run the same checks over
// each way. An entry added here is picked up by both looping tests.
std::vector<TakeVia> take_ways() {
  return {
      {"take_messages",
       [](const Perch& perch, std::string_view way) {
         const std::array<std::int64_t, 2> ids{1, 2};
         return take_messages(perch, ids, way).has_value();
       }},
      {"take_pending_messages",
       [](const Perch& perch, std::string_view way) {
         return take_pending_messages(perch, way).has_value();
       }},
      {"PendingPass::take_part",
       [](const Perch& perch, std::string_view way) {
         auto pass = PendingPass::begin(perch, SpoolCursor{});
         if (!pass) return false;
         TakeRequest request;
         request.max_bytes = SIZE_MAX;
         // The request holds an enum, not a string, so the loop looks for the value whose name
         // equals `way`. A name that matches none leaves the request's default, so tests that use
         // this entry must pass a hook event such as "post-tool".
         for (const TakeWay each : {TakeWay::Prompt, TakeWay::PostTool, TakeWay::Stop}) {
           if (take_way_name(each) == way) request.way = each;
         }
         // Accepts the whole part by returning the id of each message in it.
         auto part = pass->take_part(request, [](const PendingPart& pending) {
           std::vector<std::int64_t> ids;
           for (const SpoolMessage& message : pending.messages) ids.push_back(message.id);
           return std::optional<std::vector<std::int64_t>>(std::move(ids));
         });
         // A call that succeeds but takes fewer than both messages counts as a failed take.
         return part && part->taken.size() == 2;
       }},
  };
}

class ReceiptsTest : public HomeTest {
 protected:
  Perch bob() const { return testing::perch_at(home_.owlery() / "bob"); }

  // Starts over from an empty directory, because the looping tests call this repeatedly: a
  // leftover file would bring its receipts, triggers and used-up ids into the next round.
  void make_bob() {
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob")
        .message(SpoolRow{"alice", "one", 10})
        .message(SpoolRow{"carol", "two", 11});
  }

  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void exec(const std::string& sql) {
    auto db = open_spool(bob());
    ASSERT_TRUE(db) << db.error().text();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded by EXPECT
  // and an empty map handed back.
  std::unordered_map<std::int64_t, Receipt> receipts() {
    auto db = open_spool(bob());
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return {};
    auto read = read_receipts(*db);
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : std::unordered_map<std::int64_t, Receipt>{};
  }

  std::int64_t pending() {
    auto count = pending_count(bob());
    EXPECT_TRUE(count) << count.error().text();
    // No real count is -1, so the caller's comparison fails too.
    return count ? *count : -1;
  }
};

TEST_F(ReceiptsTest, EachWayOfTakingWritesOneReceiptPerMessage) {
  for (const TakeVia& w : take_ways()) {
    SCOPED_TRACE(w.name);
    make_bob();
    // Both bounds are inclusive since times are whole seconds: a take that finishes within one
    // second gives before == shown_at == after.
    const std::int64_t before = unix_seconds(std::chrono::system_clock::now());
    ASSERT_TRUE(w.take(bob(), "post-tool"));
    const std::int64_t after = unix_seconds(std::chrono::system_clock::now());
    EXPECT_EQ(pending(), 0);
    const auto got = receipts();
    ASSERT_EQ(got.size(), 2u);
    for (const std::int64_t id : {1, 2}) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(got.contains(id));
      EXPECT_EQ(got.at(id).way, "post-tool");
      EXPECT_GE(got.at(id).shown_at, before);
      EXPECT_LE(got.at(id).shown_at, after);
    }
  }
}

TEST_F(ReceiptsTest, AFailedWriteLeavesNeitherMarkNorReceipt) {
  struct Failure {
    const char* name;
    const char* sql;  // makes one half of the take fail
  };
  // RAISE(ABORT) undoes only the statement that fired the trigger. Where only id 2 is refused, the
  // work already done for id 1 disappears only if the taker rolls back its whole transaction. The
  // first two cases create the table themselves because a trigger needs an existing one.
  const std::vector<Failure> failures = {
      {"the receipt cannot be written",
       "CREATE TABLE IF NOT EXISTS receipts (message_id INTEGER PRIMARY KEY, shown_at INTEGER "
       "NOT NULL, way TEXT NOT NULL); CREATE TRIGGER no_receipts BEFORE INSERT ON receipts "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the second receipt cannot be written",
       "CREATE TABLE IF NOT EXISTS receipts (message_id INTEGER PRIMARY KEY, shown_at INTEGER "
       "NOT NULL, way TEXT NOT NULL); CREATE TRIGGER no_receipts BEFORE INSERT ON receipts "
       "WHEN NEW.message_id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"the mark cannot be written",
       "CREATE TRIGGER no_marks BEFORE UPDATE ON messages WHEN NEW.id = 2 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const TakeVia& w : take_ways()) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(w.name) + ": " + f.name);
      make_bob();
      exec(f.sql);
      EXPECT_FALSE(w.take(bob(), "prompt"));
      EXPECT_EQ(pending(), 2);
      // Holds whether the table exists without rows or is absent, as read_receipts gives an empty
      // map for both.
      EXPECT_TRUE(receipts().empty());
    }
  }
}

TEST_F(ReceiptsTest, OnlyTheTakerThatMarkedAMessageWritesItsReceipt) {
  make_bob();
  const std::array<std::int64_t, 1> first{1};
  ASSERT_TRUE(take_messages(bob(), first, kWayInbox));
  // 99 names no message: it gets no receipt either.
  const std::array<std::int64_t, 3> all{1, 2, 99};
  auto marked = take_messages(bob(), all, kWayMcp);
  ASSERT_TRUE(marked) << marked.error().text();
  // Of 1, 2 and 99, only 2 was still pending, so one mark is counted.
  EXPECT_EQ(*marked, 1);
  const auto got = receipts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(1).way, "inbox");
  EXPECT_EQ(got.at(2).way, "mcp");
}

TEST_F(ReceiptsTest, ASpoolWithoutTheTableReadsAsNoReceiptsAndGainsNone) {
  make_bob();
  auto db = open_spool(bob());
  ASSERT_TRUE(db) << db.error().text();
  auto read = read_receipts(*db);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->empty());
  // Asks on the same connection after the read, so a table created by read_receipts would be seen.
  auto tables = db->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'receipts'");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 0);
}

TEST_F(ReceiptsTest, TheMessagesTableKeepsItsExactSchema) {
  make_bob();
  // The take is what creates the receipts table; without it the lookup below would find no row for
  // that name.
  ASSERT_TRUE(take_pending_messages(bob(), kWayIdle));
  auto db = open_spool(bob());
  ASSERT_TRUE(db);
  auto statement = db->prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  ASSERT_TRUE(statement);
  for (const auto& [table, schema] :
       {std::pair{"messages", kSpoolSchema}, std::pair{"receipts", kReceiptsSchema}}) {
    SCOPED_TRACE(table);
    // SQLite refuses to bind a statement that has been stepped and not reset, which matters from
    // the second table on.
    statement->reset();
    ASSERT_TRUE(statement->bind_text(1, table));
    auto row = statement->step();
    // `row` tells that the step succeeded, `*row` that it produced a row.
    ASSERT_TRUE(row && *row);
    auto sql = statement->column_text(0);
    ASSERT_TRUE(sql);
    // SQLite keeps the statement as given, less its "IF NOT EXISTS".
    const std::string_view prefix = "CREATE TABLE IF NOT EXISTS ";
    EXPECT_EQ(*sql, "CREATE TABLE " + std::string(schema).substr(prefix.size()));
  }
}

}  // namespace
}  // namespace kiv
