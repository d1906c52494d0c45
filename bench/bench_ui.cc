// The page's two polled requests (owls, messages) and owl log on an owlery
// of 1,000 owls and 100,000 messages, beside list_result and the floor: a
// bare SQLite scan of the same rows (every spool opened read-only, its
// messages and receipts stepped through) in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.h"
#include "common/owlery/names.h"
#include "common/platform/environment.h"
#include "common/spool/receipts.h"
#include "common/spool/spool.h"
#include "owl/list.h"
#include "owl/log.h"
#include "owl/ui/api.h"
#include "support/perch_builder.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using kiv::bench::exec;
using kiv::bench::floor_open;

constexpr int kOwls = 1000;
constexpr int kMessagesPerOwl = 100;
constexpr std::int64_t kMessages = std::int64_t{kOwls} * kMessagesPerOwl;
const std::string kToken(64, 'f');
const std::string kHost = "127.0.0.1:1";

// A spool of 100 messages, the first half taken with receipts, copied into
// every perch.
fs::path spool_template(const fs::path& root) {
  const fs::path dir = root / "template";
  fs::create_directories(dir);
  const fs::path file = kiv::names::spool(dir);
  sqlite3* db = floor_open(file, kiv::kSpoolSchema);
  exec(db, kiv::kReceiptsSchema);
  exec(db, "BEGIN");
  for (int i = 0; i < kMessagesPerOwl; ++i) {
    const bool taken = i < kMessagesPerOwl / 2;
    const std::string insert =
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
        "('owl-00001', 'a message of about sixty bytes, as agents send them: ok', " +
        std::to_string(1700000000 + i) + ", 0, " + (taken ? "1" : "0") + ")";
    exec(db, insert.c_str());
    if (taken) {
      const std::string receipt = "INSERT INTO receipts VALUES (last_insert_rowid(), " +
                                  std::to_string(1700000100 + i) + ", 'prompt')";
      exec(db, receipt.c_str());
    }
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
  return file;
}

const fs::path& home() {
  static const fs::path made = [] {
    const fs::path dir = kiv::bench::use_private_home("ui");
    const fs::path owlery = kiv::names::owlery(dir);
    const fs::path spool = spool_template(dir);
    for (int i = 0; i < kOwls; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "owl-%05d", i);
      kiv::testing::PerchBuilder perch(owlery, name);
      if (i % 2 == 0) perch.ready();
      perch.live(i % 4 == 0 ? "live" : "listener");
      fs::copy_file(spool, kiv::names::spool(perch));
    }
    return dir;
  }();
  return made;
}

// One request as the server hands it on; `cache` as owl ui has one.
kiv::UiResponse ask(const std::string& target, std::shared_ptr<kiv::UiCache> cache = nullptr) {
  kiv::UiRequest request;
  request.method = "GET";
  request.target = target;
  request.host = kHost;
  request.cookie = std::string(kiv::kUiCookie) + "=" + kToken;
  return kiv::answer_ui_request(request, kiv::UiConfig{kHost, kToken, "bench", std::move(cache)});
}

void per_message(benchmark::State& state) {
  state.counters["owls"] = kOwls;
  state.counters["messages"] = static_cast<double>(kMessages);
}

void BM_PageOwlsRequest(benchmark::State& state) {
  home();
  bool ok = true;
  for (auto _ : state) {
    const auto response = ask("/api/owls");
    ok = ok && response.status == 200 && response.body.size() > 1000;
    benchmark::DoNotOptimize(response);
  }
  if (!ok) state.SkipWithError("the owls came out wrong");
  per_message(state);
}

void BM_PageMessagesRequest(benchmark::State& state) {
  home();
  bool ok = true;
  for (auto _ : state) {
    const auto response = ask("/api/messages");
    // The newest 500: the pending half of the spools.
    ok = ok && response.status == 200 && response.body.find("\"pending\"") != std::string::npos;
    benchmark::DoNotOptimize(response);
  }
  if (!ok) state.SkipWithError("the messages came out wrong");
  per_message(state);
}

// The page's poll while nothing was written: the answer comes from the
// cache after a look at every spool's size and time.
void BM_PageMessagesRequestUnchanged(benchmark::State& state) {
  home();
  auto cache = std::make_shared<kiv::UiCache>();
  bool ok = ask("/api/messages", cache).status == 200;
  for (auto _ : state) {
    const auto response = ask("/api/messages", cache);
    ok = ok && response.status == 200 && response.body.find("\"pending\"") != std::string::npos;
    benchmark::DoNotOptimize(response);
  }
  if (!ok) state.SkipWithError("the messages came out wrong");
  per_message(state);
}

void BM_ListResult(benchmark::State& state) {
  home();
  bool ok = true;
  for (auto _ : state) {
    const auto outcome = kiv::list_result(false, false, true);
    ok = ok && outcome.online.size() + outcome.offline.size() == kOwls;
    benchmark::DoNotOptimize(outcome);
  }
  if (!ok) state.SkipWithError("the listing came out wrong");
  per_message(state);
}

void BM_ReadLog(benchmark::State& state) {
  const fs::path owlery = kiv::names::owlery(home());
  bool ok = true;
  for (auto _ : state) {
    const auto entries = kiv::read_log(kiv::Owlery(owlery), {}, 1800000000);
    ok = ok && static_cast<std::int64_t>(entries.size()) == kMessages;
    benchmark::DoNotOptimize(entries);
  }
  if (!ok) state.SkipWithError("the log came out wrong");
  per_message(state);
}

// The whole `owl log --json` process, its output to a file.
void BM_OwlLogProcess(benchmark::State& state) {
  const fs::path dir = home();
  const fs::path out = dir.parent_path() / "owl-log.out";
  bool ok = true;
  for (auto _ : state) {
    auto spec = kiv::testing::owl_spec(OWL_BINARY, dir.string(), {"log", "--json"});
    spec.stdout_file = out.string();
    std::ofstream(out, std::ios::trunc).close();  // the runner opens it, never creates it
    const auto run = kiv::testing::run_program(spec);
    ok = ok && run.exit_status == 0;
  }
  ok = ok && fs::file_size(out) > static_cast<std::uintmax_t>(kMessages) * 100;
  if (!ok) state.SkipWithError("owl log failed");
  per_message(state);
}

// Its whole-process floor: bench/log_floor.c prints the same rows.
void BM_LogFloorProcess(benchmark::State& state) {
  const fs::path dir = home();
  const fs::path out = dir.parent_path() / "log-floor.out";
  bool ok = true;
  for (auto _ : state) {
    kiv::testing::ProgramSpec spec;
    spec.path = LOG_FLOOR_BINARY;
    spec.env = {{"KIV_HOME", dir.string()}};
    spec.stdout_file = out.string();
    std::ofstream(out, std::ios::trunc).close();
    const auto run = kiv::testing::run_program(spec);
    ok = ok && run.exit_status == 0;
  }
  ok = ok && fs::file_size(out) > static_cast<std::uintmax_t>(kMessages) * 60;
  if (!ok) state.SkipWithError("the floor failed");
  per_message(state);
}

// The floor: every spool opened read-only with bare calls, its receipts and
// messages stepped through and their columns read; no sort, no JSON.
void BM_BareScanFloor(benchmark::State& state) {
  const fs::path owlery = kiv::names::owlery(home());
  bool ok = true;
  for (auto _ : state) {
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(owlery)) {
      sqlite3* db = nullptr;
      const std::string file = kiv::names::spool(entry.path()).string();
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK) {
        ok = false;
        sqlite3_close(db);
        continue;
      }
      sqlite3_busy_timeout(db, 5000);
      exec(db, "BEGIN");
      for (const char* sql :
           {"SELECT message_id, shown_at, way FROM receipts",
            "SELECT id, from_id, body, created_at, ttl_seconds, delivered FROM messages"}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) ok = false;
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2));
          benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
          if (sqlite3_column_count(stmt) == 6) ++rows;
        }
        sqlite3_finalize(stmt);
      }
      exec(db, "COMMIT");
      sqlite3_close(db);
    }
    ok = ok && rows == kMessages;
    benchmark::DoNotOptimize(bytes);
  }
  if (!ok) state.SkipWithError("the floor came out wrong");
  per_message(state);
}

BENCHMARK(BM_BareScanFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LogFloorProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OwlLogProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PageMessagesRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PageMessagesRequestUnchanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_PageOwlsRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListResult)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
