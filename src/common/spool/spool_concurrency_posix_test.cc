// Spools shared by many real processes at once: racing openers of a new
// file, many writers, and the recovery after a writer was killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/spool/spool.h"
#include "support/child_group.h"
#include "support/temp_home.h"

namespace kiv {
namespace {

using sqlite::Connection;
using testing::run_children_together;

std::string journal_mode(const std::filesystem::path& file) {
  auto db = Connection::open(file, Connection::default_flags());
  if (!db) return "open failed: " + db.error().text();
  auto s = db->prepare("PRAGMA journal_mode");
  if (!s || !*s->step()) return "no answer";
  auto mode = s->column_text(0);
  return mode ? *mode : "not text";
}

std::int64_t count_rows(const std::filesystem::path& file, const std::string& sql) {
  auto db = Connection::open(file, Connection::default_flags());
  if (!db) return -1;
  (void)db->set_busy_timeout(std::chrono::milliseconds(5000));
  auto n = db->query_int64(sql);
  return n ? *n : -1;
}

// A private home on a memory file system when the machine has one. The races
// under test are about locks, not durability; on a disk where every commit
// waits several milliseconds for its sync, eight writers that commit without
// pause keep the lock so busy that a waiter can spend its whole 5000 ms
// without getting a turn, and the test would take half a minute.
std::unique_ptr<testing::ScopedEnv> use_memory_temp_dir() {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) return nullptr;
  return std::make_unique<testing::ScopedEnv>("TMPDIR", "/dev/shm");
}

class SpoolConcurrencyTest : public ::testing::Test {
 protected:
  SpoolConcurrencyTest() { std::filesystem::create_directories(owlery()); }
  std::filesystem::path owlery() const { return home_.owlery(); }
  std::filesystem::path spool_file(const std::string& id) const {
    return owlery() / id / "spool.db";
  }

 private:
  std::unique_ptr<testing::ScopedEnv> tmpdir_ = use_memory_temp_dir();
  testing::TempHome home_;
};

TEST_F(SpoolConcurrencyTest, SixteenOpenersOfAMissingSpoolAllSucceedAndLeaveWal) {
  const auto owlery_dir = owlery();
  for (int round = 0; round < 20; ++round) {
    const std::string id = "fresh-" + std::to_string(round);
    int failed = run_children_together(16, [&](int i) {
      return enqueue_message(id, "racer", "message " + std::to_string(i), owlery_dir).has_value();
    });
    EXPECT_EQ(failed, 0) << id;
    EXPECT_EQ(journal_mode(spool_file(id)), "wal") << id;
    EXPECT_EQ(count_rows(spool_file(id), "SELECT COUNT(*) FROM messages"), 16) << id;
  }
}

TEST_F(SpoolConcurrencyTest, EightWritersLoseNoMessage) {
  constexpr int kWriters = 8;
  constexpr int kEach = 300;
  const auto owlery_dir = owlery();
  int failed = run_children_together(kWriters, [&](int writer) {
    for (int m = 0; m < kEach; ++m) {
      auto body = std::to_string(writer) + "/" + std::to_string(m);
      if (!enqueue_message("shared", "writer", body, owlery_dir).has_value()) return false;
    }
    return true;
  });
  EXPECT_EQ(failed, 0);
  const auto file = spool_file("shared");
  EXPECT_EQ(count_rows(file, "SELECT COUNT(*) FROM messages"), kWriters * kEach);
  EXPECT_EQ(count_rows(file, "SELECT COUNT(DISTINCT body) FROM messages"), kWriters * kEach);
  EXPECT_EQ(journal_mode(file), "wal");
}

// A child that fills the spool's write-ahead log (checkpoints off), keeps a
// write transaction open on top of it and then waits to be killed. Returns
// its pid once the log is written, or -1.
pid_t start_wal_holder(const std::filesystem::path& owlery, const std::string& id,
                       int committed_rows) {
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    bool ok = false;
    {
      auto db = open_spool(id, owlery);
      ok = db.has_value() && db->exec("PRAGMA wal_autocheckpoint = 0; BEGIN").has_value();
      const std::string padding(2000, 'w');
      const char* insert =
          "INSERT INTO messages (from_id, body, created_at) VALUES ('holder', ?1, 1)";
      for (int i = 0; ok && i < committed_rows; ++i) {
        ok = db->execute(insert, padding + std::to_string(i)).has_value();
      }
      ok = ok && db->exec("COMMIT; BEGIN IMMEDIATE").has_value();
      for (int i = 0; ok && i < committed_rows / 4; ++i) {
        ok = db->execute(insert, "uncommitted" + padding).has_value();
      }
      if (ok) {
        (void)!write(ready[1], "r", 1);
        for (;;) pause();  // holding the connection and its lock until killed
      }
    }
    _exit(1);
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = 0;
  while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (pid > 0 && got != 1) {
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

TEST_F(SpoolConcurrencyTest, OpenersAfterAKilledWriterAllSucceed) {
  constexpr int kCommitted = 4000;
  const auto owlery_dir = owlery();
  const pid_t holder = start_wal_holder(owlery_dir, "recover", kCommitted);
  ASSERT_GT(holder, 0);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto wal = owlery_dir / "recover" / "spool.db-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 4u * 1024 * 1024) << "the log should be large";

  int failed = run_children_together(16, [&](int i) {
    return enqueue_message("recover", "after", "late " + std::to_string(i), owlery_dir).has_value();
  });
  EXPECT_EQ(failed, 0);
  const auto file = spool_file("recover");
  EXPECT_EQ(count_rows(file, "SELECT COUNT(*) FROM messages"), kCommitted + 16);
  EXPECT_EQ(count_rows(file, "SELECT COUNT(*) FROM messages WHERE body LIKE 'uncommitted%'"), 0);
  EXPECT_EQ(journal_mode(file), "wal");
}

}  // namespace
}  // namespace kiv
