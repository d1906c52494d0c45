// The fault-injecting SQLite file-system layer: every file call goes to the
// default layer, after a look at the planted fault and at the power.
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kiv::testing {
namespace {

constexpr std::int64_t kSector = 512;

// A file opened through the layer; the default layer's own file follows it
// in the same allocation.
struct WrappedFile {
  sqlite3_file base;
  std::string* name;  // null for files without a name (temporary ones)
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* real_vfs() { return static_cast<sqlite3_vfs*>(FaultVfs::get_real()); }

WrappedFile* wrapped(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file); }

const sqlite3_io_methods* methods(sqlite3_file* file) { return wrapped(file)->real()->pMethods; }

int io_error_code(FaultCall call) {
  switch (call) {
    case FaultCall::write:
      return SQLITE_IOERR_WRITE;
    case FaultCall::sync:
      return SQLITE_IOERR_FSYNC;
    case FaultCall::truncate:
      return SQLITE_IOERR_TRUNCATE;
    case FaultCall::remove:
      return SQLITE_IOERR_DELETE;
    case FaultCall::lock:
      return SQLITE_IOERR_LOCK;
    case FaultCall::shm_lock:
      return SQLITE_IOERR_SHMLOCK;
    case FaultCall::shm_map:
      return SQLITE_IOERR_SHMMAP;
  }
  return SQLITE_IOERR;
}

// The bytes [offset, offset + size) of the file as they are now, cut short
// at its end.
std::string read_now(sqlite3_file* real, std::int64_t offset, std::int64_t size,
                     std::int64_t file_size) {
  const std::int64_t available = std::max<std::int64_t>(0, std::min(size, file_size - offset));
  std::string bytes(static_cast<std::size_t>(available), '\0');
  if (available > 0) {
    (void)real->pMethods->xRead(real, bytes.data(), static_cast<int>(available), offset);
  }
  return bytes;
}

std::int64_t size_now(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return 0;
  return size;
}

// --- The file methods ---

int x_close(sqlite3_file* file) {
  WrappedFile* self = wrapped(file);
  const int rc = methods(file)->xClose(self->real());
  delete self->name;
  self->name = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (FaultVfs::get().power_is_cut()) return SQLITE_IOERR_READ;
  return methods(file)->xRead(wrapped(file)->real(), buffer, amount, offset);
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  FaultVfs& vfs = FaultVfs::get();
  if (int rc = vfs.fault_for(FaultCall::write); rc != SQLITE_OK) return rc;
  WrappedFile* self = wrapped(file);
  sqlite3_file* real = self->real();
  if (self->name != nullptr) {
    FaultVfs::Change change;
    change.offset = offset;
    change.fresh.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(amount));
    change.old_size = size_now(real);
    change.old_bytes = read_now(real, offset, amount, change.old_size);
    vfs.note_change(*self->name, std::move(change));
  }
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultVfs& vfs = FaultVfs::get();
  if (int rc = vfs.fault_for(FaultCall::truncate); rc != SQLITE_OK) return rc;
  WrappedFile* self = wrapped(file);
  sqlite3_file* real = self->real();
  if (self->name != nullptr) {
    FaultVfs::Change change;
    change.truncation = true;
    change.offset = size;
    change.old_size = size_now(real);
    change.old_bytes = read_now(real, size, change.old_size - size, change.old_size);
    vfs.note_change(*self->name, std::move(change));
  }
  return real->pMethods->xTruncate(real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  FaultVfs& vfs = FaultVfs::get();
  if (int rc = vfs.fault_for(FaultCall::sync); rc != SQLITE_OK) return rc;
  WrappedFile* self = wrapped(file);
  const int rc = methods(file)->xSync(self->real(), flags);
  if (rc == SQLITE_OK && self->name != nullptr) vfs.note_sync(*self->name);
  return rc;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (FaultVfs::get().power_is_cut()) return SQLITE_IOERR_FSTAT;
  return methods(file)->xFileSize(wrapped(file)->real(), size);
}

int x_lock(sqlite3_file* file, int level) {
  if (int rc = FaultVfs::get().fault_for(FaultCall::lock); rc != SQLITE_OK) return rc;
  return methods(file)->xLock(wrapped(file)->real(), level);
}

int x_unlock(sqlite3_file* file, int level) {
  return methods(file)->xUnlock(wrapped(file)->real(), level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return methods(file)->xCheckReservedLock(wrapped(file)->real(), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  return methods(file)->xFileControl(wrapped(file)->real(), op, arg);
}

int x_sector_size(sqlite3_file* file) { return methods(file)->xSectorSize(wrapped(file)->real()); }

int x_device_characteristics(sqlite3_file* file) {
  return methods(file)->xDeviceCharacteristics(wrapped(file)->real());
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (int rc = FaultVfs::get().fault_for(FaultCall::shm_map); rc != SQLITE_OK) return rc;
  return methods(file)->xShmMap(wrapped(file)->real(), region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  // Releasing a lock never fails: SQLite does not look at the answer.
  if ((flags & SQLITE_SHM_LOCK) != 0) {
    if (int rc = FaultVfs::get().fault_for(FaultCall::shm_lock); rc != SQLITE_OK) return rc;
  }
  return methods(file)->xShmLock(wrapped(file)->real(), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) { methods(file)->xShmBarrier(wrapped(file)->real()); }

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return methods(file)->xShmUnmap(wrapped(file)->real(), delete_flag);
}

// Version 2: shared memory, but no memory-mapped reads, so that every byte
// SQLite reads or writes passes through the calls above.
const sqlite3_io_methods kMethods = {
    2,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// --- The layer's methods ---

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  WrappedFile* self = wrapped(file);
  self->base.pMethods = nullptr;
  self->name = nullptr;
  if (FaultVfs::get().power_is_cut()) return SQLITE_CANTOPEN;
  sqlite3_file* real = self->real();
  const int rc = real_vfs()->xOpen(real_vfs(), name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    return rc;
  }
  if (name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
    self->name = new std::string(name);
  }
  self->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  FaultVfs& vfs = FaultVfs::get();
  if (int rc = vfs.fault_for(FaultCall::remove); rc != SQLITE_OK) return rc;
  const int rc = real_vfs()->xDelete(real_vfs(), name, sync_dir);
  // A removed file has nothing left to lose.
  if (rc == SQLITE_OK) vfs.note_sync(name);
  return rc;
}

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs()->xAccess(real_vfs(), name, flags, out);
}

int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs()->xFullPathname(real_vfs(), name, size, out);
}

void* v_dl_open(sqlite3_vfs*, const char* name) { return real_vfs()->xDlOpen(real_vfs(), name); }

void v_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs()->xDlError(real_vfs(), size, out); }

void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs()->xDlSym(real_vfs(), handle, symbol);
}

void v_dl_close(sqlite3_vfs*, void* handle) { real_vfs()->xDlClose(real_vfs(), handle); }

int v_randomness(sqlite3_vfs*, int size, char* out) {
  return real_vfs()->xRandomness(real_vfs(), size, out);
}

int v_sleep(sqlite3_vfs*, int microseconds) { return real_vfs()->xSleep(real_vfs(), microseconds); }

int v_current_time(sqlite3_vfs*, double* out) { return real_vfs()->xCurrentTime(real_vfs(), out); }

int v_get_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs()->xGetLastError(real_vfs(), size, out);
}

int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs()->xCurrentTimeInt64(real_vfs(), out);
}

// --- Power loss ---

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot rewrite " + path.string() + " after a power loss");
}

void put(std::string& image, std::int64_t offset, std::string_view bytes) {
  const auto end = static_cast<std::size_t>(offset) + bytes.size();
  if (image.size() < end) image.resize(end, '\0');
  std::memcpy(image.data() + offset, bytes.data(), bytes.size());
}

void undo(std::string& image, const FaultVfs::Change& change) {
  if (change.truncation) {
    image.resize(static_cast<std::size_t>(change.offset), '\0');
    put(image, change.offset, change.old_bytes);
  } else {
    put(image, change.offset, change.old_bytes);
  }
  image.resize(static_cast<std::size_t>(change.old_size), '\0');
}

// Redoes `change`; when `torn` names a sector of it, that sector keeps what
// the image held there.
void redo(std::string& image, const FaultVfs::Change& change, std::int64_t torn = -1) {
  if (change.truncation) {
    image.resize(static_cast<std::size_t>(change.offset), '\0');
    return;
  }
  std::string bytes = change.fresh;
  if (torn >= 0) {
    for (std::int64_t i = torn; i < torn + kSector && i < static_cast<std::int64_t>(bytes.size());
         ++i) {
      const auto at = static_cast<std::size_t>(change.offset + i);
      bytes[static_cast<std::size_t>(i)] = at < image.size() ? image[at] : '\0';
    }
  }
  put(image, change.offset, bytes);
}

}  // namespace

void* FaultVfs::get_real() {
  static sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  return real;
}

std::string_view name_of(FaultCall call) {
  constexpr std::string_view kNames[] = {"write", "sync",    "truncate", "delete",
                                         "lock",  "shmlock", "shmmap"};
  return kNames[static_cast<int>(call)];
}

std::string_view name_of(FaultKind kind) {
  constexpr std::string_view kNames[] = {"ioerr", "full", "busy", "powercut"};
  return kNames[static_cast<int>(kind)];
}

std::string_view name_of(PowerLoss loss) {
  constexpr std::string_view kNames[] = {"drop", "keep", "prefix", "tear"};
  return kNames[static_cast<int>(loss)];
}

FaultVfs& FaultVfs::get() {
  static FaultVfs vfs;
  static const bool registered = [] {
    static sqlite3_vfs layer{};
    sqlite3_vfs* real = static_cast<sqlite3_vfs*>(get_real());
    layer.iVersion = 2;
    layer.szOsFile = static_cast<int>(sizeof(WrappedFile)) + real->szOsFile;
    layer.mxPathname = real->mxPathname;
    layer.zName = kName;
    layer.xOpen = v_open;
    layer.xDelete = v_delete;
    layer.xAccess = v_access;
    layer.xFullPathname = v_full_pathname;
    layer.xDlOpen = v_dl_open;
    layer.xDlError = v_dl_error;
    layer.xDlSym = v_dl_sym;
    layer.xDlClose = v_dl_close;
    layer.xRandomness = v_randomness;
    layer.xSleep = v_sleep;
    layer.xCurrentTime = v_current_time;
    layer.xGetLastError = v_get_last_error;
    layer.xCurrentTimeInt64 = v_current_time_int64;
    if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) {
      throw std::runtime_error("cannot register the fault layer");
    }
    return true;
  }();
  (void)registered;
  return vfs;
}

void FaultVfs::arm(FaultCall call, int nth, FaultKind kind) {
  disarm();
  armed_call_ = call;
  armed_nth_ = nth;
  armed_kind_ = kind;
}

void FaultVfs::disarm() {
  std::fill(std::begin(counts_), std::end(counts_), 0);
  armed_nth_ = 0;
  fired_ = false;
}

int FaultVfs::calls(FaultCall call) const { return counts_[static_cast<int>(call)]; }

int FaultVfs::fault_for(FaultCall call) {
  const bool io = call == FaultCall::write || call == FaultCall::sync ||
                  call == FaultCall::truncate || call == FaultCall::remove;
  if (power_cut_ && io) return io_error_code(call);
  const int count = ++counts_[static_cast<int>(call)];
  if (armed_nth_ == 0 || fired_ || call != armed_call_ || count != armed_nth_) return SQLITE_OK;
  fired_ = true;
  switch (armed_kind_) {
    case FaultKind::io_error:
      return io_error_code(call);
    case FaultKind::disk_full:
      return SQLITE_FULL;
    case FaultKind::busy:
      return SQLITE_BUSY;
    case FaultKind::power_cut:
      power_cut_ = true;
      return io_error_code(call);
  }
  return SQLITE_IOERR;
}

void FaultVfs::note_change(const std::string& file, Change change) {
  unsynced_[file].push_back(std::move(change));
}

void FaultVfs::forget_unsynced() { unsynced_.clear(); }

void FaultVfs::settle_power_loss(PowerLoss loss, std::uint32_t seed) {
  std::mt19937 random(seed);
  for (const auto& [name, changes] : unsynced_) {
    const std::filesystem::path path(reinterpret_cast<const char8_t*>(name.c_str()));
    if (!std::filesystem::exists(path) || changes.empty()) continue;
    // Back to what the last sync left...
    std::string image = read_whole(path);
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) undo(image, *it);
    // ...then forward over what the disk happened to keep.
    std::size_t kept = 0;
    std::size_t torn_change = changes.size();
    if (loss == PowerLoss::keep_all || loss == PowerLoss::tear_sector) kept = changes.size();
    if (loss == PowerLoss::keep_prefix) {
      kept = std::uniform_int_distribution<std::size_t>(0, changes.size())(random);
    }
    if (loss == PowerLoss::tear_sector) {
      torn_change = std::uniform_int_distribution<std::size_t>(0, changes.size() - 1)(random);
    }
    for (std::size_t i = 0; i < kept; ++i) {
      std::int64_t torn = -1;
      if (i == torn_change && !changes[i].truncation && !changes[i].fresh.empty()) {
        const auto sectors =
            (static_cast<std::int64_t>(changes[i].fresh.size()) + kSector - 1) / kSector;
        torn = kSector * std::uniform_int_distribution<std::int64_t>(0, sectors - 1)(random);
      }
      redo(image, changes[i], torn);
    }
    write_whole(path, image);
  }
  unsynced_.clear();
  power_cut_ = false;
  disarm();
}

}  // namespace kiv::testing
