// Tests of the spool's consumer side on real spool files in a private home:
// what is read as pending, how text that is not UTF-8 comes out, what a
// take marks, and what a pass in parts meets when the spool changes under it.
#include "common/spool/consumer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/owlery/liveness.h"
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

// A pass in parts of one message each over b (100), c (200), a (300) and e
// (400), oldest first, while the spool changes after the first part: the
// pending rule is applied as each part is read, and what was queued
// meanwhile is met by the next pass from the cursor.
TEST_F(ConsumerTest, PassInPartsMeetsWhatChangesUnderIt) {
  struct Case {
    const char* name;
    // Done after the first part; given bob's spool and the ids of a, c.
    std::function<void(sqlite::Connection& spool, std::int64_t a, std::int64_t c)> change;
    std::vector<std::string> pass;
    std::vector<std::string> next_pass;
  };
  const Case cases[] = {
      {"undisturbed", nullptr, {"b", "c", "a", "e"}, {}},
      {"one taken by another taker",
       [this](sqlite::Connection&, std::int64_t, std::int64_t c) {
         const std::int64_t ids[] = {c};
         ASSERT_TRUE(take_messages(bob(), ids));
       },
       {"b", "a", "e"},
       {}},
      {"one expired",
       [](sqlite::Connection& spool, std::int64_t a, std::int64_t) {
         ASSERT_TRUE(spool.execute("UPDATE messages SET ttl_seconds = 1 WHERE id = ?1", a));
       },
       {"b", "c", "e"},
       {}},
      {"one queued, with a clock set back",
       [](sqlite::Connection& spool, std::int64_t, std::int64_t) {
         ASSERT_TRUE(spool.execute(
             "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'f', 50)"));
       },
       {"b", "c", "a", "e"},
       {"f"}},
  };
  const auto bodies = [](const std::vector<SpoolMessage>& messages) {
    std::vector<std::string> out;
    for (const SpoolMessage& m : messages) out.push_back(m.body);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_home();
    PerchBuilder(home_.owlery(), "bob")
        .message({"x", "a", 300})
        .message({"x", "b", 100})
        .message({"x", "c", 200})
        .message({"x", "d", 200, 1})  // expired long ago
        .message({"x", "e", 400});
    SpoolCursor cursor;
    auto pass = PendingPass::begin(bob(), cursor);
    ASSERT_TRUE(pass) << pass.error().text();
    std::vector<std::string> read;
    while (!pass->done()) {
      auto part = pass->read_part(1);
      ASSERT_TRUE(part) << part.error().text();
      for (const SpoolMessage& m : *part) cursor.pass(m);
      const auto texts = bodies(*part);
      read.insert(read.end(), texts.begin(), texts.end());
      if (read.size() == 1 && c.change) {
        auto spool = open_spool(bob());
        ASSERT_TRUE(spool);
        c.change(*spool, 1, 3);
      }
    }
    EXPECT_EQ(read, c.pass);
    auto next = PendingPass::begin(bob(), cursor);
    ASSERT_TRUE(next);
    auto rest = next->read_part(SIZE_MAX);
    ASSERT_TRUE(rest);
    EXPECT_EQ(bodies(*rest), c.next_pass);
    EXPECT_TRUE(next->done());
  }
}

// A writer that shows every message of a part it is handed, or fails.
PartWriter write_all(std::vector<std::string>& shown, bool ok = true) {
  return [&shown, ok](const PendingPart& part) -> std::optional<std::vector<std::int64_t>> {
    if (!ok) return std::nullopt;
    std::vector<std::int64_t> ids;
    for (const SpoolMessage& m : part.messages) {
      shown.push_back(m.body);
      ids.push_back(m.id);
    }
    return ids;
  };
}

TakeRequest by_bytes(std::size_t max_bytes) {
  TakeRequest request;
  request.max_bytes = max_bytes;
  return request;
}

// Taking a pass in parts: a part whose writing failed stays pending and
// the pass stays at it; the marker stays up until the last part is taken.
TEST_F(ConsumerTest, PassTakesEachPartOnlyOnceWritten) {
  PerchBuilder(home_.owlery(), "bob").message({"x", "a", 1}).message({"x", "b", 2});
  touch_has_messages(bob());
  auto pass = PendingPass::begin(bob(), SpoolCursor{});
  ASSERT_TRUE(pass);
  std::vector<std::string> shown;
  auto failed = pass->take_part(by_bytes(1), write_all(shown, false));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->written);
  EXPECT_TRUE(failed->taken.empty());
  EXPECT_EQ(pending_messages(bob())->size(), 2u);
  for (int part = 0; part < 2; ++part) {
    EXPECT_TRUE(fs::exists(marker()));
    auto taken = pass->take_part(by_bytes(1), write_all(shown));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(taken->written);
    EXPECT_EQ(taken->taken.size(), 1u);
  }
  EXPECT_TRUE(pass->done());
  EXPECT_EQ(shown, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(pending_messages(bob())->empty());
  EXPECT_FALSE(fs::exists(marker()));
}

// A part is read until its bodies (each counted with one byte more) reach
// the bound: one that has reached it exactly takes no message more, the
// same for a read and for a take.
TEST_F(ConsumerTest, PartEndsOnceItsBytesReachTheBound) {
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::string> first_part;
  };
  // "aa", "bb" and "cc" count 3 bytes each.
  const Case cases[] = {
      {"bound zero reads one", 0, {"aa"}},
      {"bound reached exactly by one", 3, {"aa"}},
      {"bound not reached by one", 4, {"aa", "bb"}},
      {"bound reached exactly by two", 6, {"aa", "bb"}},
      {"bound passed by the third", 7, {"aa", "bb", "cc"}},
  };
  for (const auto& c : cases) {
    for (const bool take : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (take ? ", taken" : ", read"));
      fresh_home();
      PerchBuilder(home_.owlery(), "bob")
          .message({"x", "aa", 1})
          .message({"x", "bb", 2})
          .message({"x", "cc", 3});
      auto pass = PendingPass::begin(bob(), SpoolCursor{});
      ASSERT_TRUE(pass) << pass.error().text();
      std::vector<SpoolMessage> part;
      if (take) {
        std::vector<std::string> shown;
        auto taken = pass->take_part(by_bytes(c.max_bytes), write_all(shown));
        ASSERT_TRUE(taken) << taken.error().text();
        part = std::move(taken->messages);
        EXPECT_EQ(pending_messages(bob())->size(), 3 - c.first_part.size());
      } else {
        auto read = pass->read_part(c.max_bytes);
        ASSERT_TRUE(read) << read.error().text();
        part = std::move(read).value();
      }
      std::vector<std::string> bodies;
      for (const SpoolMessage& m : part) bodies.push_back(m.body);
      EXPECT_EQ(bodies, c.first_part);
      EXPECT_EQ(pass->done(), c.first_part.size() == 3);
    }
  }
}

// The writer decides what it wrote: exactly those are taken, the rest stay
// pending (and keep the marker); what it names outside the part is not
// touched; a recorder's failure takes nothing; the part reports `later`.
TEST_F(ConsumerTest, TakesExactlyWhatTheWriterWroteAndRecorded) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> written;  // by position in the part: 0 = "a"
    bool foreign_id;                    // the writer also names an id not in the part
    bool record_fails;
    std::vector<std::string> left;  // pending afterwards
  };
  const Case cases[] = {
      {"all", {0, 1, 2}, false, false, {}},
      {"the first and the last", {0, 2}, false, false, {"b"}},
      {"none", {}, false, false, {"a", "b", "c"}},
      {"an id of another part", {1}, true, false, {"a", "c"}},
      {"the record fails", {0, 1, 2}, false, true, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob")
        .message({"x", "a", 1})
        .message({"x", "b", 2})
        .message({"x", "c", 3})
        .message({"x", "later", 4});
    touch_has_messages(bob());
    std::size_t later = 99;
    std::vector<std::int64_t> recorded;
    TakeRequest request = by_bytes(3 * 2);  // the three one-byte bodies, then the part ends
    request.way = TakeWay::PostTool;
    request.record = [&](sqlite::Connection&, std::span<const SpoolMessage> taken,
                         TakeWay way) -> Result<void, sqlite::DbError> {
      EXPECT_EQ(way, TakeWay::PostTool);
      for (const SpoolMessage& m : taken) recorded.push_back(m.id);
      if (c.record_fails) return Err{sqlite::DbError{}};
      return {};
    };
    auto taken = take_pending(
        bob(), request, [&](const PendingPart& part) -> std::optional<std::vector<std::int64_t>> {
          later = part.later;
          std::vector<std::int64_t> ids;
          for (const std::int64_t at : c.written) ids.push_back(part.messages[at].id);
          if (c.foreign_id) ids.push_back(4);
          return ids;
        });
    EXPECT_EQ(later, 1u);
    ASSERT_EQ(taken.has_value(), !c.record_fails);
    if (taken) {
      EXPECT_EQ(taken->taken, recorded);
    }
    const auto pending = pending_messages(bob());
    ASSERT_TRUE(pending);
    std::vector<std::string> left;
    for (const SpoolMessage& m : *pending) left.push_back(m.body);
    left.pop_back();  // "later" was never handed over
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(fs::exists(marker()));
  }
}

// With max_body_bytes a body is read only up to that many bytes (not
// characters, whether stored as text or as a blob), less a character the
// cut split; it comes marked cut with its full length, and a cut message is
// not taken even when the writer names it.
TEST_F(ConsumerTest, BodiesOverTheBoundComeCutAndStayPending) {
  struct Case {
    const char* name;
    std::string stored;
    const char* type;
    std::size_t max_body_bytes;
    std::string read;
    bool cut;
    std::size_t body_bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"shorter than the bound", "abc", "text", 5, "abc", false, 3, true},
      {"exactly the bound", "abcde", "text", 5, "abcde", false, 5, true},
      {"one byte over", "abcdef", "text", 5, "abcde", true, 6, true},
      {"unbounded", "abcdef", "text", SIZE_MAX, "abcdef", false, 6, true},
      {"an empty body, bound zero", "", "text", 0, "", false, 0, true},
      {"counted in bytes, not characters", "\xC3\xBC\xC3\xBC", "text", 3, "\xC3\xBC", true, 4,
       true},
      {"cut inside a two-byte character", "abcd\xC3\xBC", "text", 5, "abcd", true, 6, true},
      {"cut inside a four-byte character", "ab\xF0\x9F\x98\x80", "text", 4, "ab", true, 6, true},
      {"cut just after a character",
       "a\xC3\xBC"
       "bc",
       "text", 3, "a\xC3\xBC", true, 5, true},
      {"invalid bytes before the cut",
       "a\xFF"
       "bcdef",
       "text", 4,
       "a\xEF\xBF\xBD"
       "bc",
       true, 7, false},
      {"a blob", "abcdef", "blob", 3, "abc", true, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob");
    insert_raw("carol", c.stored, c.type);
    touch_has_messages(bob());
    TakeRequest request;
    request.max_body_bytes = c.max_body_bytes;
    auto taken = take_pending(
        bob(), request, [](const PendingPart& part) -> std::optional<std::vector<std::int64_t>> {
          std::vector<std::int64_t> ids;
          for (const SpoolMessage& m : part.messages) ids.push_back(m.id);
          return ids;
        });
    ASSERT_TRUE(taken) << taken.error().text();
    ASSERT_EQ(taken->messages.size(), 1u);
    const SpoolMessage& message = taken->messages[0];
    EXPECT_EQ(message.body, c.read);
    EXPECT_EQ(message.body_cut, c.cut);
    EXPECT_EQ(message.body_bytes, c.body_bytes);
    EXPECT_EQ(message.body_is_utf8, c.utf8);
    EXPECT_EQ(taken->taken.size(), c.cut ? 0u : 1u);
    EXPECT_EQ(pending_messages(bob())->size(), c.cut ? 1u : 0u);
    EXPECT_EQ(fs::exists(marker()), c.cut);
  }
}

// A take that finds nothing pending by the rule lowers ".has-messages"; a
// row pending but unreadable keeps it; the writer is not called.
TEST_F(ConsumerTest, FindingNothingPendingLowersAStaleMarker) {
  struct Case {
    const char* name;
    std::function<void()> fill;
    bool marker_after;
  };
  const Case cases[] = {
      {"no spool", [] {}, false},
      {"an empty spool", [this] { ASSERT_TRUE(open_spool(bob())); }, false},
      {"all delivered",
       [this] {
         PerchBuilder(home_.owlery(), "bob").message({"x", "a", 1, 0, true});
       },
       false},
      {"all expired",
       [this] {
         PerchBuilder(home_.owlery(), "bob").message({"x", "a", 1, 1});
       },
       false},
      {"one pending but unreadable",
       [this] {
         auto db = open_spool(bob());
         ASSERT_TRUE(db);
         ASSERT_TRUE(
             db->exec("INSERT INTO messages (from_id, body, created_at) VALUES "
                      "('x', 'a', 'not a time')"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.owlery() / "bob");
    PerchBuilder(home_.owlery(), "bob");
    c.fill();
    touch_has_messages(bob());
    bool called = false;
    auto taken = take_pending(bob(), by_bytes(SIZE_MAX),
                              [&](const PendingPart&) -> std::optional<std::vector<std::int64_t>> {
                                called = true;
                                return std::vector<std::int64_t>{};
                              });
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_FALSE(called);
    EXPECT_TRUE(taken->messages.empty());
    EXPECT_EQ(fs::exists(marker()), c.marker_after);
  }
}

TEST(TakeWayName, NamesEveryWay) {
  EXPECT_EQ(take_way_name(TakeWay::SessionStart), "session-start");
  EXPECT_EQ(take_way_name(TakeWay::Prompt), "prompt");
  EXPECT_EQ(take_way_name(TakeWay::PostTool), "post-tool");
  EXPECT_EQ(take_way_name(TakeWay::Stop), "stop");
  EXPECT_EQ(take_way_name(TakeWay::IdleWaiter), "idle");
  EXPECT_EQ(take_way_name(TakeWay::Inbox), "inbox");
  EXPECT_EQ(take_way_name(TakeWay::Mcp), "mcp");
  EXPECT_EQ(take_way_name(TakeWay::Listener), "listener");
}

}  // namespace
}  // namespace kiv
