/*
 * Puts a second SQLite VFS in front of the "unix" one and refuses the calls that match the current
 * fault. SQLite enters through `g_vfs`, `x_open` gives each opened file the `kMethods` table, and
 * from then on its calls arrive at the wrappers here, which either refuse or pass on to the real
 * file. The fault, the refusal count and both VFS pointers are shared by the whole process, so a
 * change of fault also reaches connections that are already open. The constructor must find the
 * real VFS before anything is forwarded, and the destructor makes it the default again.
 */
#include "support/faulty_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessaron_journal::testing {
namespace {

std::atomic<FaultyVfs::Fault> g_fault{FaultyVfs::Fault::None};
std::atomic<int> g_refused{0};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// Only a matching fault changes anything: the call is counted and `errno` set, and the caller then
// returns its own SQLite code without touching the real file. A caller with a further condition
// must test it first, or calls that go through would be counted as refused.
bool refuse(FaultyVfs::Fault fault, int os_error) {
  if (g_fault.load() != fault) return false;
  ++g_refused;
  errno = os_error;
  return true;
}

// A file of this VFS: the real file follows it in the same allocation.
struct File {
  // Must stay the first member: SQLite holds a `sqlite3_file*`, and the casts back to `File*` rely
  // on both having the same address.
  sqlite3_file base;
  sqlite3_file* real;
  // Remembered from the open flags, because later calls on the file no longer carry them.
  bool main_db;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Closes the real file only; the memory of both belongs to SQLite, which allocated it.
int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
// The pages a read may still reach under `ReadPastFirstPages`: the header,
// the schema and the first tables' roots of a small journal.
constexpr sqlite3_int64 kFirstPagesBytes = 4 * 4096;

int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
  if (refuse(FaultyVfs::Fault::Read, EIO)) return SQLITE_IOERR_READ;
  // The start of the read decides: one at offset 12288 still passes, one at 16384 (4 * 4096) is
  // refused. Journal and log files are exempt at any offset.
  if (reinterpret_cast<File*>(f)->main_db && offset >= kFirstPagesBytes &&
      refuse(FaultyVfs::Fault::ReadPastFirstPages, EIO)) {
    return SQLITE_IOERR_READ;
  }
  return real_of(f)->pMethods->xRead(real_of(f), out, n, offset);
}
int x_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 offset) {
  // The system's VFS reports a write that ran out of room as SQLITE_FULL and
  // keeps no OS error number for it.
  if (refuse(FaultyVfs::Fault::Write, ENOSPC)) return SQLITE_FULL;
  return real_of(f)->pMethods->xWrite(real_of(f), in, n, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) {
  // Every lock level is refused alike, so even the shared lock a reader needs reports busy.
  // Unlocking is never refused, so locks taken before the fault was set can still be given back.
  if (refuse(FaultyVfs::Fault::Lock, EAGAIN)) return SQLITE_BUSY;
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  if (refuse(FaultyVfs::Fault::ShmMap, ENOSPC)) return SQLITE_IOERR_SHMSIZE;
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), offset, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
}

// Every method forwards; the three the faults need look first.
const sqlite3_io_methods kMethods = {
    3,         x_close,     x_read,    x_write,  x_truncate,
    x_sync,    x_file_size, x_lock,    x_unlock, x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics,
    x_shm_map, x_shm_lock,  x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite calls `xClose` after a failed open if the methods are set, so they stay null until the
  // real file has its own. A refused open returns before `real` is filled in.
  file->base.pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && refuse(FaultyVfs::Fault::Open, EACCES)) return SQLITE_CANTOPEN;
  // The real file's space starts right behind this `File`; `szOsFile` in the constructor reserves
  // it.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // Follows the real file's methods and not `rc`: a failed open that still left methods there
  // needs its `xClose` forwarded.
  if (file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

FaultyVfs::FaultyVfs(Fault fault) {
  // Looked up by name, since the default VFS may be another one.
  g_real = sqlite3_vfs_find("unix");
  if (g_real == nullptr) throw std::runtime_error("no unix VFS");
  g_vfs = sqlite3_vfs{};
  // Version 2 is the first with `xCurrentTimeInt64`; the system-call methods of version 3 stay
  // null and are not announced.
  g_vfs.iVersion = 2;
  // SQLite allocates this many bytes per file, enough for the wrapper and the real file behind it.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "tessaron-faulty";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  // Fault and count are set before registration, so the first call through the new default already
  // sees them.
  g_fault = fault;
  g_refused = 0;
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the faulty VFS");
}

FaultyVfs::~FaultyVfs() {
  sqlite3_vfs_unregister(&g_vfs);
  // Registering a known VFS again just makes it the default, which unregistering alone would not
  // guarantee.
  sqlite3_vfs_register(g_real, 1);
  g_fault = Fault::None;
}

// Leaves the refusal count as it is; only a new `FaultyVfs` starts again from zero.
void FaultyVfs::set(Fault fault) { g_fault = fault; }

int FaultyVfs::refused() const { return g_refused.load(); }

}  // namespace tessaron_journal::testing
