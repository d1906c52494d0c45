// A SQLite file-system layer for tests: it wraps SQLite's default layer,
// fails one chosen call on demand, and keeps every write since a file's last
// sync apart, so that a test can cut the power and see what a disk would
// have kept. Tests register it and name it to the store opener; the programs
// never do.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// The calls a fault can be planted in.
enum class FaultCall { write, sync, truncate, remove, lock, shm_lock, shm_map };

// What the planted fault answers: an I/O error (the call's own extended
// code), a full disk, a busy lock; or a power cut, after which every read,
// write, sync, truncation and removal through the layer fails until
// settle_power_loss.
enum class FaultKind { io_error, disk_full, busy, power_cut };

// What survives of the writes since a file's last sync when the power goes:
// none of them, all of them, a random prefix of them, or all of them but one
// 512-byte sector of one, which keeps its old bytes.
enum class PowerLoss { drop_all, keep_all, keep_prefix, tear_sector };

std::string_view name_of(FaultCall call);
std::string_view name_of(FaultKind kind);
std::string_view name_of(PowerLoss loss);

// The one layer of the process, registered (not as the default) on first use
// under kName. Used by one thread at a time.
class FaultVfs final {
 public:
  static constexpr const char* kName = "kiv-fault";

  static FaultVfs& get();

  // Plants a fault in the `nth` call of `call` (1-based, counted from now);
  // it fires once. Forgets any earlier fault.
  void arm(FaultCall call, int nth, FaultKind kind);
  // Removes the planted fault; the counts start again.
  void disarm();
  // True when the planted fault has fired since it was armed.
  bool fired() const { return fired_; }
  // Calls of `call` through the layer since arm or disarm.
  int calls(FaultCall call) const;

  // True while the power is cut.
  bool power_is_cut() const { return power_cut_; }
  // Cuts the power now, as a fault of kind power_cut does.
  void cut_power() { power_cut_ = true; }
  // Rewrites every file written through the layer since its last sync as a
  // disk would leave it after the power loss `loss` (random choices from
  // `seed`), forgets what was kept apart and gives the power back. Call it
  // once every connection through the layer is closed.
  void settle_power_loss(PowerLoss loss, std::uint32_t seed);
  // Forgets what was kept apart without touching any file: everything
  // written so far counts as synced.
  void forget_unsynced();

  // One change to a file since its last sync: a write (`fresh` put at
  // `offset`) or a truncation (to `offset`); `old_bytes` and `old_size` say
  // what the file held there before.
  struct Change {
    bool truncation = false;
    std::int64_t offset = 0;
    std::string fresh;
    std::string old_bytes;
    std::int64_t old_size = 0;
  };

  // Layer internals, for the wrapped calls: the default layer (as a
  // sqlite3_vfs*), the answer of a call, and what it changed.
  static void* get_real();
  int fault_for(FaultCall call);
  void note_change(const std::string& file, Change change);
  void note_sync(const std::string& file) { unsynced_.erase(file); }

 private:
  FaultVfs() = default;

  int counts_[7] = {};
  FaultCall armed_call_ = FaultCall::write;
  FaultKind armed_kind_ = FaultKind::io_error;
  int armed_nth_ = 0;  // 0: nothing planted
  bool fired_ = false;
  bool power_cut_ = false;
  std::map<std::string, std::vector<Change>> unsynced_;
};

}  // namespace kiv::testing
