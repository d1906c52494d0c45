// A private home for a benchmark run: never the user's real one.
#include "bench_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/platform/environment.h"

namespace kiv::bench {
namespace {

std::vector<std::filesystem::path>& homes() {
  static std::vector<std::filesystem::path> list;
  return list;
}

void remove_homes() {
  for (const auto& home : homes()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

}  // namespace

std::filesystem::path use_private_home(const std::string& name) {
  std::random_device rd;
  auto home =
      std::filesystem::temp_directory_path() / ("kiv-bench-" + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(home);
  if (homes().empty()) std::atexit(remove_homes);
  homes().push_back(home);
  platform::set_env("KIV_HOME", home.string());
  platform::unset_env("LOCALAPPDATA");
  platform::unset_env("USERPROFILE");
  return home;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

const int kSqliteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3* floor_open(const std::filesystem::path& file, const char* schema) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, kSqliteFlags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* mode = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
      sqlite3_step(mode) == SQLITE_ROW) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    wal = text != nullptr && std::string(text) == "wal";
  }
  sqlite3_finalize(mode);
  if ((!wal && !exec(db, "PRAGMA journal_mode=WAL")) || !exec(db, schema)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

std::int64_t query_int64(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace kiv::bench
