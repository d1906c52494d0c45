// Tests of the spool's consumer side on real spool files in a private home:
// what is read as pending, how text that is not UTF-8 comes out, and what a
// take marks.
#include "common/spool/consumer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/spool/spool.h"
#include "support/perch_builder.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::HomeTest;
using testing::PerchBuilder;
using testing::SpoolRow;

class ConsumerTest : public HomeTest {
 protected:
  fs::path marker() const { return home_.owlery() / "bob" / ".has-messages"; }
  Perch bob() const { return testing::perch_at(home_.owlery() / "bob"); }

  // Stores `from` and `body` as they are (bytes, no check), as a tool that
  // writes the spool directly could.
  void insert_raw(const std::string& from, const std::string& body, const char* type = "text") {
    auto db = open_spool(bob());
    ASSERT_TRUE(db) << db.error().text();
    const std::string sql =
        std::string("INSERT INTO messages (from_id, body, created_at) VALUES (") + "CAST(?1 AS " +
        type + "), CAST(?2 AS " + type + "), 5)";
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().text();
    ASSERT_TRUE(stmt->bind_text(1, from));
    ASSERT_TRUE(stmt->bind_text(2, body));
    auto done = stmt->step();
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(ConsumerTest, BodiesThatAreNotUtf8ComeLossyAndMarked) {
  struct Case {
    const char* name;
    std::string from;
    std::string stored;
    const char* type;  // the SQL type the bytes are stored as
    std::string shown;
    std::string shown_from;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"plain text", "carol", "hello", "text", "hello", "carol", true},
      {"non-ASCII text", "carol", "gr\xC3\xBC\xC3\x9F", "text", "gr\xC3\xBC\xC3\x9F", "carol",
       true},
      {"a lone continuation byte", "carol", "a\x80z", "text", "a\xEF\xBF\xBDz", "carol", false},
      {"a truncated sequence at the end", "carol", "ab\xE2\x82", "text", "ab\xEF\xBF\xBD", "carol",
       false},
      {"a blob of valid text", "carol", "blob", "blob", "blob", "carol", true},
      {"a blob of invalid bytes", "carol", "\xFF\xFE", "blob", "\xEF\xBF\xBD\xEF\xBF\xBD", "carol",
       false},
      {"a sender that is not UTF-8", "c\xFF", "hi", "text", "hi", "c\xEF\xBF\xBD", true},
      {"an empty body", "carol", "", "text", "", "carol", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob");
    insert_raw(c.from, c.stored, c.type);

    auto pending = pending_messages(bob());
    ASSERT_TRUE(pending) << pending.error().text();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].body, c.shown);
    EXPECT_EQ((*pending)[0].from_id, c.shown_from);
    EXPECT_EQ((*pending)[0].body_is_utf8, c.utf8);

    // Such a row is taken like any other.
    const std::int64_t id = (*pending)[0].id;
    auto taken = take_messages(bob(), std::span(&id, 1));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, 1);
    auto left = pending_messages(bob());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

// take_messages marks exactly the given ids that are still pending, and
// leaves the marker only while something is pending.
TEST_F(ConsumerTest, TakeMarksExactlyTheGivenPendingIds) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::int64_t marked;
    std::vector<std::int64_t> delivered_after;  // ids delivered afterwards
    bool marker_after;
  };
  // Rows 1-3 pending, 4 delivered already, 5 expired.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, {4}, true},
      {"one of three", {2}, 1, {2, 4}, true},
      {"all pending", {1, 2, 3}, 3, {1, 2, 3, 4}, false},
      {"an id twice", {1, 1, 2, 3}, 3, {1, 2, 3, 4}, false},
      {"already delivered", {4}, 0, {4}, true},
      {"expired", {5}, 0, {4}, true},
      {"unknown and negative ids", {99, -1, 0}, 0, {4}, true},
      {"pending mixed with the rest", {1, 4, 5, 99, 2, 3}, 3, {1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob")
        .message({"a", "one", 100, 0, false})
        .message({"b", "two", 101, 0, false})
        .message({"c", "three", 102, -1, false})
        .message({"d", "four", 103, 0, true})
        .message({"e", "five", 104, 60, false})
        .file(".has-messages");

    auto taken = take_messages(bob(), c.ids);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, c.marked);
    std::vector<std::int64_t> delivered;
    for (const SpoolRow& row : testing::read_spool(home_.owlery() / "bob")) {
      if (row.delivered) delivered.push_back(row.id);
    }
    EXPECT_EQ(delivered, c.delivered_after);
    EXPECT_EQ(fs::exists(marker()), c.marker_after);
  }
}

// A message queued after the read but before the take stays pending, and so
// does its marker.
TEST_F(ConsumerTest, MessageArrivingBetweenReadAndTakeStaysPending) {
  PerchBuilder(home_.owlery(), "bob");
  ASSERT_TRUE(enqueue_message(bob(), "carol", "first"));
  auto shown = pending_messages(bob());
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  ASSERT_TRUE(enqueue_message(bob(), "carol", "second"));

  std::vector<std::int64_t> ids;
  for (const SpoolMessage& m : *shown) ids.push_back(m.id);
  auto taken = take_messages(bob(), ids);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1);
  auto left = pending_messages(bob());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].body, "second");
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace kiv
