// Shared by the benchmarks: a private home for the whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace kiv::bench {

// Makes a fresh temporary directory, points KIV_HOME at it (and unsets
// LOCALAPPDATA and USERPROFILE) for the rest of the process, and removes it
// at exit. Returns the home.
std::filesystem::path use_private_home(const std::string& name);

// The median of `values`; 0 for none.
double median(std::vector<double> values);

// The floors' bare SQLite calls. The stores' open flags: read-write, created
// when missing, URI names, no mutex.
extern const int kSqliteFlags;

// Runs SQL text without parameters; true on success.
bool exec(sqlite3* db, const char* sql);

// What every store open does, on the C library: open, busy timeout, the
// journal-mode read and a switch to WAL only when not WAL yet, the CREATE.
// Returns the open handle (the caller closes it), or null on failure.
sqlite3* floor_open(const std::filesystem::path& file, const char* schema);

// Column 0 of the first row of `sql` as a 64-bit integer; -1 on failure.
std::int64_t query_int64(sqlite3* db, const char* sql);

}  // namespace kiv::bench
