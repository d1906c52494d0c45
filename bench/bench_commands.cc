// The send and list commands: send into a spool beside a floor of bare SQLite
// calls, send over TCP to a loopback listener, and list over owleries of
// growing size with the time per perch and the peak memory of one listing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/registry/registry.h"
#include "common/spool/spool.h"
#include "owl/list.h"
#include "owl/send.h"
#include "support/loopback_listener.h"
#include "support/perch_builder.h"

// --- A counting allocator: current and peak bytes held through operator new ---

namespace {

using kiv::bench::exec;
using kiv::bench::floor_open;
using kiv::bench::run_paired;

std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

// Each block carries its size in front, kept 16 bytes so that what follows
// stays aligned for every fundamental type.
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const std::int64_t now =
      g_heap_now.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  void* raw = static_cast<char*>(block) - kHeader;
  g_heap_now.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(raw)));
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace {

namespace fs = std::filesystem;

constexpr const char* kSpooledPerch = "quiet";
constexpr const char* kFloorPerch = "quiet-floor";
constexpr const char* kSender = "alice";
constexpr const char* kBody = "  hello there, how is the weather?  ";
constexpr const char* kTrimmedBody = "hello there, how is the weather?";

// Made once; KIV_HOME is pointed at it on every call, as the listing
// benchmarks move it elsewhere.
const fs::path& send_owlery() {
  static const fs::path home = [] {
    auto dir = kiv::bench::use_private_home("commands-send");
    fs::create_directories(kiv::names::owlery(dir) / kSpooledPerch);
    fs::create_directories(kiv::names::owlery(dir) / kFloorPerch);
    return dir;
  }();
  static const fs::path owlery = kiv::names::owlery(home);
  kiv::platform::set_env("KIV_HOME", home.string());
  return owlery;
}

// --- The floor of the spooled send: the same statements on the C library ---

// The registry lookup that finds no row, then the spool insert and marker.
bool floor_spooled_send() {
  const fs::path& owlery = send_owlery();
  sqlite3* registry = floor_open(kiv::names::registry(owlery), kiv::kRegistrySchema);
  if (registry == nullptr) return false;
  sqlite3_stmt* lookup = nullptr;
  bool ok = sqlite3_prepare_v2(registry, "SELECT address FROM agents WHERE id = ?1", -1, &lookup,
                               nullptr) == SQLITE_OK &&
            sqlite3_bind_text(lookup, 1, kFloorPerch, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(lookup) == SQLITE_DONE;
  sqlite3_finalize(lookup);
  sqlite3_close(registry);
  if (!ok) return false;

  sqlite3* db = floor_open(kiv::names::spool(owlery / kFloorPerch), kiv::kSpoolSchema);
  if (db == nullptr) return false;
  exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  sqlite3_stmt* insert = nullptr;
  ok = sqlite3_prepare_v2(db,
                          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                          "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                          -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_bind_text(insert, 1, kSender, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, kTrimmedBody, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_int64(insert, 3, now) == SQLITE_OK &&
       sqlite3_bind_int64(insert, 4, 0) == SQLITE_OK && sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  if (ok) std::ofstream(kiv::names::has_messages(owlery / kFloorPerch), std::ios::trunc);
  sqlite3_close(db);
  return ok;
}

// send_result into the spool of a perch that is not live and not registered,
// and its floor, alternately in one loop (the order swapped every time). The
// benchmark's time is ours; the counters give both medians and their ratio.
void BM_SendIntoSpool(benchmark::State& state) {
  send_owlery();
  run_paired(
      state,
      [] {
        auto result = kiv::send_result(kSpooledPerch, kSender, kBody);
        return result.has_value() && result->status == kiv::SendStatus::Queued;
      },
      floor_spooled_send);
}
BENCHMARK(BM_SendIntoSpool)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// send_result to a live, registered perch whose listener accepts and reads:
// classification, registry lookup, connect, one frame, close.
void BM_SendOverTcp(benchmark::State& state) {
  const fs::path& owlery = send_owlery();
  kiv::testing::LoopbackListener listener(kiv::testing::LoopbackListener::Mode::Discard);
  const fs::path perch = kiv::testing::PerchBuilder(owlery, "listening").ready().live().dir();
  kiv::testing::register_agent_row(owlery, "listening", listener.address(),
                                   kiv::platform::current_process_id());
  bool ok = true;
  for (auto _ : state) {
    auto result = kiv::send_result("listening", kSender, kBody);
    ok = ok && result.has_value() && result->status == kiv::SendStatus::Sent;
  }
  const auto sent = static_cast<std::size_t>(state.iterations());
  listener.wait_for(sent, std::chrono::seconds(10));
  if (!ok || listener.finished() != sent) state.SkipWithError("a frame went astray");
  if (fs::exists(kiv::names::spool(perch))) state.SkipWithError("a message was spooled");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendOverTcp)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Only the socket part of a direct send: connect, one frame, close. What
// the command adds to this is classification and the registry lookup.
void BM_FrameOverTcp(benchmark::State& state) {
  kiv::testing::LoopbackListener listener(kiv::testing::LoopbackListener::Mode::Discard);
  const auto address = kiv::platform::parse_socket_address(listener.address());
  bool ok = address.has_value();
  for (auto _ : state) {
    if (!ok) break;
    auto stream = kiv::platform::connect_tcp(*address, std::chrono::seconds(2));
    ok = stream.has_value() && kiv::write_message_frame(*stream, kSender, kTrimmedBody).has_value();
  }
  listener.wait_for(static_cast<std::size_t>(state.iterations()), std::chrono::seconds(10));
  if (!ok) state.SkipWithError("connect or write failed");
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameOverTcp)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// --- list_result over owleries of 100, 1,000 and 10,000 perches ---

// A spool file with three pending messages, copied into every perch.
fs::path spool_template(const fs::path& root) {
  const fs::path dir = root / "template";
  fs::create_directories(dir);
  const fs::path file = kiv::names::spool(dir);
  if (fs::exists(file)) return file;
  sqlite3* db = floor_open(file, kiv::kSpoolSchema);
  if (db != nullptr) {
    for (int i = 0; i < 3; ++i) {
      exec(db,
           "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
           "VALUES ('bench', 'a spooled message', 1700000000, 0)");
    }
    sqlite3_close(db);  // checkpoints and removes the -wal file
  }
  return file;
}

// Perches "owl-00000" ...: the even ones with a ready marker and metadata
// naming this (live) process, the odd ones with metadata alone (offline);
// every one with three spooled messages, so each is listed and counted.
// Made once per size (the benchmark function runs several times); KIV_HOME
// is pointed at the size's home on every call.
fs::path use_owlery(std::int64_t count) {
  static std::map<std::int64_t, fs::path> homes;
  if (auto found = homes.find(count); found != homes.end()) {
    kiv::platform::set_env("KIV_HOME", found->second.string());
    return found->second;
  }
  const fs::path home = kiv::bench::use_private_home("commands-list-" + std::to_string(count));
  homes.emplace(count, home);
  const fs::path owlery = kiv::names::owlery(home);
  const fs::path spool = spool_template(home);
  for (std::int64_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "owl-%05lld", static_cast<long long>(i));
    kiv::testing::PerchBuilder perch(owlery, name);
    if (i % 2 == 0) perch.ready();
    perch.live(i % 4 == 0 ? "live" : "listener");
    fs::copy_file(spool, kiv::names::spool(perch));
  }
  return home;
}

void BM_ListOwlery(benchmark::State& state) {
  const std::int64_t perches = state.range(0);
  use_owlery(perches);
  bool ok = true;
  std::int64_t heap_peak = 0;
  std::int64_t sqlite_peak = 0;
  for (auto _ : state) {
    const std::int64_t before = g_heap_now.load();
    g_heap_peak.store(before);
    sqlite3_memory_highwater(1);
    kiv::ListOutcome outcome = kiv::list_result(false, false, false);
    heap_peak = std::max(heap_peak, g_heap_peak.load() - before);
    sqlite_peak = std::max<std::int64_t>(sqlite_peak, sqlite3_memory_highwater(0));
    ok = ok &&
         static_cast<std::int64_t>(outcome.online.size() + outcome.offline.size()) == perches &&
         !outcome.online.empty() && outcome.online.front().pending == 3;
    benchmark::DoNotOptimize(outcome);
  }
  if (!ok) state.SkipWithError("the listing came out wrong");
  state.counters["perches"] = static_cast<double>(perches);
  // Seconds per perch, shown by the reporter in its own time unit.
  state.counters["time_per_perch"] = benchmark::Counter(
      static_cast<double>(perches),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["heap_peak_kB"] = static_cast<double>(heap_peak) / 1024.0;
  state.counters["heap_B_per_perch"] =
      static_cast<double>(heap_peak) / static_cast<double>(perches);
  state.counters["sqlite_peak_kB"] = static_cast<double>(sqlite_peak) / 1024.0;
}
// The floor of a listing: the same owlery walked with bare calls, each
// perch's spool opened as the store opens it and its pending messages
// counted; no metadata read, no sort, no liveness test.
void BM_ListFloor(benchmark::State& state) {
  const std::int64_t perches = state.range(0);
  const fs::path owlery = kiv::names::owlery(use_owlery(perches));
  bool ok = true;
  for (auto _ : state) {
    std::int64_t counted = 0;
    for (const auto& entry : fs::directory_iterator(owlery)) {
      sqlite3* db = floor_open(kiv::names::spool(entry.path()), kiv::kSpoolSchema);
      if (db == nullptr) {
        ok = false;
        continue;
      }
      exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
      exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                             "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                             -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_bind_int64(stmt, 1, 1800000000) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        counted += sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    }
    ok = ok && counted == perches * 3;
  }
  if (!ok) state.SkipWithError("the floor came out wrong");
  state.counters["perches"] = static_cast<double>(perches);
  state.counters["time_per_perch"] = benchmark::Counter(
      static_cast<double>(perches),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListFloor)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK(BM_ListOwlery)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
