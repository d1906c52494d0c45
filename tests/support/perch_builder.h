// What tests put into an owlery and read back out of it: perches built step
// by step, registry rows, and the rows of a spool. Files are made under the
// layout's own names, so a test says what it puts in, not where.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/owlery/owlery.h"

namespace kiv::testing {

// One row of a spool's messages table, as the tests give and read it.
struct SpoolRow {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  bool delivered = false;
  std::int64_t id = 0;  // as read back; a row given to the builder gets the next one
  bool operator==(const SpoolRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SpoolRow& row);

// The perch at `dir`: the entry named by its last component in the owlery
// that holds it. An empty or dotted last component makes a perch the stores
// refuse, as a listing could never yield it.
Perch perch_at(const std::filesystem::path& dir);

// Builds one perch: the constructor makes its directory (and the owlery);
// each call adds one thing. A failure to write throws, which fails the test.
class PerchBuilder final {
 public:
  // The perch `name` (UTF-8 text; on POSIX any bytes) in `owlery`.
  PerchBuilder(const std::filesystem::path& owlery, const std::string& name);
  // The perch at `dir`, whose last component is its name.
  explicit PerchBuilder(const std::filesystem::path& dir);

  // An empty "ready" marker.
  PerchBuilder& ready();
  // The metadata file holding `text` exactly.
  PerchBuilder& info(const std::string& text);
  // Metadata with every key: `pid_json` as the pid's JSON value ("42",
  // "\"abc\""), the state, and the parent pid's JSON value.
  PerchBuilder& owned_by(const std::string& pid_json, const std::string& state = "listener",
                         const std::string& parent_pid_json = "null");
  // Metadata of `bytes` bytes that costs no disk: a full record of a
  // running owl (this test program) followed by a hole, read as zero bytes.
  PerchBuilder& sparse_info(std::uintmax_t bytes);
  // The metadata of a running owl in `state`: this test program's pid.
  PerchBuilder& live(const std::string& state = "listener");
  // The metadata of a gone owl in `state`: the pid of a child already reaped.
  PerchBuilder& dead(const std::string& state = "listener");
  // One message row, through the spool's own opener (so the schema is real).
  PerchBuilder& message(const SpoolRow& row);
  // `count` rows from "test", each body `length` copies of `fill`, created
  // at 0, in one statement.
  PerchBuilder& messages(std::int64_t count, std::int64_t length, const std::string& fill = "a");
  // Any other file, by path relative to the perch.
  PerchBuilder& file(const std::filesystem::path& relative, const std::string& content = "");
  // A symbolic link at `relative` to `target` (a directory link when the
  // target is a directory).
  PerchBuilder& link(const std::filesystem::path& relative, const std::filesystem::path& target);

  const std::filesystem::path& dir() const { return dir_; }
  operator const std::filesystem::path&() const { return dir_; }
  // The perch as a listing of its owlery finds it.
  Perch perch() const;

 private:
  std::filesystem::path dir_;
};

// Writes one row of the registry's agents table (owlery, registry and table
// created when missing), replacing an older row for `id`. Throws on failure.
// An empty `started` writes the present moment, as a listener registering
// now would: its process started before the row.
void register_agent_row(const std::filesystem::path& owlery, const std::string& id,
                        const std::string& address, std::int64_t pid,
                        const std::string& started = {});

// The ids of the registry's rows in row order; empty when there is no
// registry or it cannot be read. Creates nothing.
std::vector<std::string> registered_ids(const std::filesystem::path& owlery);

// Every row of the perch's spool in insertion order, texts as the bytes
// stored (UTF-8 or not); empty when the spool file does not exist (it is
// never created). Throws when it cannot be read.
std::vector<SpoolRow> read_spool(const std::filesystem::path& perch);

}  // namespace kiv::testing
