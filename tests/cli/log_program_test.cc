// owl log end to end: owleries built row by row, the exact text and JSON it
// prints, and that it leaves the home as it found it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/spool/receipts.h"
#include "common/spool/spool.h"
#include "owl_program.h"
#include "support/file_tree.h"
#include "support/perch_builder.h"
#include "support/program_run.h"
#include "support/temp_home.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// 2027-01-01T00:00:00Z and a minute on.
constexpr std::int64_t kT0 = 1798761600;
// Sits exactly 60 seconds after kT0, so a bound of 00:00:30 falls between the two and the JSON
// case expects 1798761660 for it.
constexpr std::int64_t kT1 = kT0 + 60;

// Runs SQL on the spool of `owl`, made by its builder.
void spool_sql(const fs::path& owlery, const std::string& owl, const std::string& sql) {
  // The perch has to be built before this runs. A failed ASSERT here leaves only this helper; the
  // calling test records the failure and carries on.
  auto db = open_spool(perch_at(owlery / owl));
  ASSERT_TRUE(db) << db.error().text();
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().text();
}

// A receipt as a taker writes it.
void add_receipt(const fs::path& owlery, const std::string& owl, std::int64_t id,
                 std::int64_t shown_at, const std::string& way) {
  // The schema goes first in the same exec, so the receipts table is there for the INSERT. The id
  // must be that of the message taken. The way is pasted between single quotes unescaped, so pass
  // plain words without a quote.
  spool_sql(owlery, owl,
            std::string(kReceiptsSchema) + "; INSERT INTO receipts VALUES (" + std::to_string(id) +
                ", " + std::to_string(shown_at) + ", '" + way + "')");
}

// The names under the home, less SQLite's write-ahead companions, which a
// reader of a write-ahead-log database makes beside a spool that exists.
std::set<std::string> names_without_companions(const fs::path& home) {
  std::set<std::string> names;
  // Only names are gathered, so comparing two of these sets shows files added or removed, not
  // changed contents.
  for (const std::string& name : tree_names(home)) {
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.insert(name);
  }
  return names;
}

class LogProgram : public OwlProgram {};

TEST_F(LogProgram, PrintsEveryMessageWithItsStateAndChangesNothing) {
  struct Case {
    const char* name;
    // Fills the case's own fresh owlery before the program runs; it may leave it empty.
    std::function<void(const fs::path& owlery)> build;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no owlery", [](const fs::path&) {}, {"log"}, ""},
      {"perches without spools",
       [](const fs::path& owlery) {
         PerchBuilder(owlery, "alice").ready();
         PerchBuilder(owlery, "bob");
       },
       {"log"},
       ""},
      {"pending, shown, delivered without receipt and expired, oldest first across spools",
       [](const fs::path& owlery) {
         // Ids follow insertion order, not time: "second" is 1, "first" is 2 and "gone" is 3. The
         // output sorts by creation time, so "second", a minute later, comes last, and its two
         // further lines are folded into "(+2 lines)".
         PerchBuilder(owlery, "bob")
             .message(SpoolRow{"alice", "second\nand more\nlines", kT1})
             .message(SpoolRow{"alice", "first", kT0, 0, true})
             .message(SpoolRow{"", "gone", kT0, 30});
         add_receipt(owlery, "bob", 2, kT0 + 5, "post-tool");
         // Marked as taken but given no receipt, so it reads "delivered" rather than "shown". It
         // shares kT0 with two of bob's messages and is expected ahead of them.
         PerchBuilder(owlery, "alice").message(SpoolRow{"bob", "taken long ago", kT0, 0, true});
       },
       {"log"},
       "2027-01-01T00:00:00Z  bob \xE2\x86\x92 alice  [delivered]  taken long ago\n"
       "2027-01-01T00:00:00Z  alice \xE2\x86\x92 bob  [shown at 2027-01-01T00:00:05Z by "
       "post-tool]  first\n"
       "2027-01-01T00:00:00Z  (anonymous) \xE2\x86\x92 bob  [expired]  gone\n"
       "2027-01-01T00:01:00Z  alice \xE2\x86\x92 bob  [pending]  second  (+2 lines)\n"},
      {"hostile text is shown as escapes",
       [](const fs::path& owlery) {
         PerchBuilder(owlery, "bob")
             .message(SpoolRow{"ev\x1b[2Jil", "<script>x</script>\x1b]0;t\x07 \xE2\x80\xAEgpj.exe",
                               kT0});
       },
       {"log"},
       "2027-01-01T00:00:00Z  ev\\x1b[2Jil \xE2\x86\x92 bob  [pending]  "
       "<script>x</script>\\x1b]0;t\\x07 \\u202egpj.exe\n"},
      {"a body that is not UTF-8",
       [](const fs::path& owlery) {
         PerchBuilder(owlery, "bob");
         // The row is inserted by SQL so the exact bytes 61 FF 62 are stored as text: the CAST
         // relabels the blob without checking its encoding. FF is then expected as U+FFFD, between
         // "a" and "b".
         spool_sql(owlery, "bob",
                   "INSERT INTO messages (from_id, body, created_at) VALUES ('carol', "
                   "CAST(X'61FF62' AS TEXT), " +
                       std::to_string(kT0) + ")");
       },
       {"log"},
       "2027-01-01T00:00:00Z  carol \xE2\x86\x92 bob  [pending]  a\xEF\xBF\xBD"
       "b  [not UTF-8 as stored: invalid bytes shown as U+FFFD]\n"},
      {"filtered by owl, sender, time and text",
       [](const fs::path& owlery) {
         // Each row but the second fails one filter: the first is older than the bound, the third
         // has another sender, and dave's is in another spool.
         PerchBuilder(owlery, "bob")
             .message(SpoolRow{"alice", "old news", kT0})
             .message(SpoolRow{"alice", "new news", kT1})
             .message(SpoolRow{"carol", "new news", kT1});
         PerchBuilder(owlery, "dave").message(SpoolRow{"alice", "new news", kT1});
       },
       {"log", "bob", "--from", "alice", "--since", "2027-01-01T00:00:30Z", "--grep", "news"},
       "2027-01-01T00:01:00Z  alice \xE2\x86\x92 bob  [pending]  new news\n"},
      {"json",
       [](const fs::path& owlery) {
         // Covers both sides of each nullable field: message 1 has a sender and a receipt, while
         // message 2 has neither, so from, shown_at and way must be null.
         PerchBuilder(owlery, "bob")
             .message(SpoolRow{"alice", "a\nb", kT0, 0, true})
             .message(SpoolRow{"", "x", kT0, 10});
         add_receipt(owlery, "bob", 1, kT1, "mcp");
       },
       {"log", "--json"},
       "{\"owl\":\"bob\",\"id\":1,\"from\":\"alice\",\"created_at\":1798761600,\"ttl_seconds\":0,"
       "\"state\":\"shown\",\"shown_at\":1798761660,\"way\":\"mcp\",\"body\":\"a\\nb\"}\n"
       "{\"owl\":\"bob\",\"id\":2,\"from\":null,\"created_at\":1798761600,\"ttl_seconds\":10,"
       "\"state\":\"expired\",\"shown_at\":null,\"way\":null,\"body\":\"x\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome& home = fresh_home();
    c.build(home.owlery());
    // Taken after the build, so that only what the log run itself adds or removes can make the two
    // sets differ.
    const auto before = names_without_companions(home.home());
    const ProgramRun run = owl(c.args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(names_without_companions(home.home()), before);
  }
}

TEST_F(LogProgram, ABadSinceIsAUsageError) {
  // In turn: a word, a bare number, a bare letter, a negative amount, and a date without a time of
  // day.
  for (const char* since : {"yesterday", "5", "m", "-5m", "2027-01-01"}) {
    SCOPED_TRACE(since);
    const ProgramRun run = owl({"log", "--since", since});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--since takes a time"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kiv::testing
