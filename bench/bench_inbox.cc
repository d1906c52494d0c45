// The inbox over a large spool: 64 MiB of pending text read (and taken) in
// parts of 1 MiB, beside a floor that reads the same rows with one bare
// SQLite statement (and takes them in one bare transaction). Each benchmark
// runs ours and the floor alternately and reports both medians and their
// ratio; the argument is the size of one message.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/spool/spool.h"
#include "owl/inbox.h"

namespace {

using kiv::bench::exec;

constexpr std::int64_t kPendingBytes = std::int64_t{64} << 20;
constexpr std::size_t kPartBytes = std::size_t{1} << 20;

const std::filesystem::path& owlery() {
  static const std::filesystem::path dir = [] {
    auto home = kiv::bench::use_private_home("inbox");
    std::filesystem::create_directories(kiv::names::owlery(home));
    return kiv::names::owlery(home);
  }();
  return dir;
}

// The perch whose spool holds 64 MiB of pending messages of `size` bytes,
// made once per size.
std::string spool_of(std::int64_t size) {
  static std::map<std::int64_t, std::string> made;
  const std::string id = "big-" + std::to_string(size);
  if (made.count(size) != 0) return id;
  made[size] = id;
  auto db = kiv::open_spool(id, owlery());
  if (!db) return id;
  (void)db->exec("BEGIN");
  for (std::int64_t i = 0; i < kPendingBytes / size; ++i) {
    (void)db->execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('bench', ?1, ?2, "
        "0)",
        std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26)),
        std::int64_t{1000000} + i);
  }
  (void)db->exec("COMMIT");
  return id;
}

sqlite3* floor_open(const std::string& id) {
  return kiv::bench::floor_open(kiv::names::spool(owlery() / id), kiv::kSpoolSchema);
}

// Puts every message back to pending, and the marker with them.
bool reset(const std::string& id) {
  sqlite3* db = floor_open(id);
  const bool ok = db != nullptr && exec(db, "UPDATE messages SET delivered = 0");
  sqlite3_close(db);
  std::ofstream(kiv::names::has_messages(owlery() / id), std::ios::trunc);
  return ok;
}

// Ours: the inbox command's reader, its sink counting the body bytes.
bool inbox(const std::string& id, bool take) {
  std::int64_t bytes = 0;
  kiv::InboxOptions options;
  options.take = take;
  options.part_bytes = kPartBytes;
  const kiv::InboxSink sink{[&](const kiv::SpoolMessage& message) {
                              bytes += static_cast<std::int64_t>(message.body.size());
                              return true;
                            },
                            [] { return true; }};
  const auto summary = kiv::read_inbox(id, options, sink);
  return summary.has_value() && bytes == kPendingBytes;
}

// The floor: one statement over the pending rows in id order (a plain scan
// of the table), each column read as the inbox reads it; with `take`, each
// row marked delivered in the same write transaction.
bool floor_inbox(const std::string& id, bool take) {
  sqlite3* db = floor_open(id);
  if (db == nullptr) return false;
  bool ok = !take || exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* mark = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db,
                          "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
                          "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id",
                          -1, &select, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark,
                          nullptr) == SQLITE_OK;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ok = ok && sqlite3_bind_int64(select, 1, now) == SQLITE_OK;
  std::int64_t bytes = 0;
  while (ok && sqlite3_step(select) == SQLITE_ROW) {
    std::string from(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                     static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
    std::string body(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                     static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
    benchmark::DoNotOptimize(from);
    bytes += static_cast<std::int64_t>(body.size());
    if (take) {
      ok = sqlite3_bind_int64(mark, 1, sqlite3_column_int64(select, 0)) == SQLITE_OK &&
           sqlite3_step(mark) == SQLITE_DONE && sqlite3_reset(mark) == SQLITE_OK;
    }
  }
  sqlite3_finalize(select);
  sqlite3_finalize(mark);
  ok = ok && (!take || exec(db, "COMMIT"));
  sqlite3_close(db);
  return ok && bytes == kPendingBytes;
}

void BM_InboxRead(benchmark::State& state) {
  const std::string id = spool_of(state.range(0));
  kiv::bench::run_paired(
      state, [&] { return inbox(id, false); }, [&] { return floor_inbox(id, false); });
}
BENCHMARK(BM_InboxRead)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_InboxTake(benchmark::State& state) {
  const std::string id = spool_of(state.range(0));
  kiv::bench::run_paired(
      state, [&] { return inbox(id, true); }, [&] { return floor_inbox(id, true); },
      [&] { return reset(id); });
}
BENCHMARK(BM_InboxTake)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
