// A fault-injecting SQLite VFS for tests: it wraps the system's "unix" VFS,
// becomes SQLite's default while a `FaultyVfs` lives, and makes one kind of
// call fail the way the machine would (a full disk refusing the log's
// shared-memory file or a write, a refused open, a read error, a bad sector,
// a lock held elsewhere),
// with the OS error number set as the real call would leave it. Every other
// call goes to the real VFS unchanged, so the files on disk are the real
// ones and stay as they were.
//
// Thread rule: one `FaultyVfs` at a time, made and destroyed on the test's
// thread; the fault may be changed between SQLite calls.
#pragma once

namespace tessaron_journal::testing {

class FaultyVfs {
 public:
  enum class Fault {
    None,
    ShmMap,  // mapping the "-shm" file fails: SQLITE_IOERR_SHMSIZE, errno ENOSPC (a full disk)
    Open,    // opening the database file fails: SQLITE_CANTOPEN, errno EACCES
    Read,    // reading the database file fails: SQLITE_IOERR_READ, errno EIO
    Lock,    // taking a lock on the database file fails: SQLITE_BUSY (another process holds it)
    Write,   // writing any file fails: SQLITE_FULL, errno ENOSPC (a full disk, as the real VFS reports it)
    ReadPastFirstPages,  // reading the database file past its first 4 KiB pages fails: SQLITE_IOERR_READ,
                         // errno EIO (a bad sector behind the schema and the version row)
  };

  explicit FaultyVfs(Fault fault);
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  void set(Fault fault);
  // How many calls the fault refused so far.
  int refused() const;
};

}  // namespace tessaron_journal::testing
