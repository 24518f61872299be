// CopyDatabaseTo and RestoreDatabaseFrom, declared in store/dump.h.
// Online copies between the live database and a file, through SQLite's backup API.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>

#include "base/file_names.h"
#include "base/files.h"
#include "base/fs.h"
#include "store/conn.h"
#include "store/dump.h"
#include "store/raw_db.h"

namespace vt::store {
namespace {

// Copies every page of `src` into `dst` in one step, so the destination changes in a single
// write transaction. Waits out a busy destination for a bounded time of `clock` (each step
// already waits up to the connection's busy timeout).
base::Status CopyPages(sqlite3* dst, sqlite3* src, const base::Clock& clock) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return SqliteError(dst, sqlite3_errcode(dst));
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    clock.SleepUntil(clock.Monotonic() + std::chrono::milliseconds(250), std::stop_token());
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return SqliteError(dst, rc);
  return base::Ok();
}

}  // namespace

base::Result<int64_t> PageSize(Store& store) { return store.QueryInt("PRAGMA page_size"); }

base::Status CopyDatabaseTo(Store& store, const std::string& path) {
  // Written under a temporary name first, so an interrupted copy never replaces a good one;
  // SQLite syncs the copy as its transaction commits, the rename is made durable here.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string tmp =
      (slash == std::string::npos ? "" : dir) +
      base::TemporaryName(slash == std::string::npos ? path : path.substr(slash + 1),
                          base::kAtomicWriteTag);
  VT_TRY(CreatePrivateFile(tmp));
  auto dst = RawDB::Open(tmp, SQLITE_OPEN_READWRITE);
  if (!dst) {
    RemoveDatabaseFiles(tmp);
    return std::move(dst).error();
  }
  base::Status st = store.WithConnection(
      [&](Conn& conn) { return CopyPages(dst->db(), conn.db(), store.clock()); });
  if (st) st = dst->Close();
  if (st && base::Fs().RenameAt(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    st = base::OSError("rename", tmp, errno);
  }
  if (!st) {
    RemoveDatabaseFiles(tmp);
    return st;
  }
  return base::SyncDir(dir);
}

base::Status RestoreDatabaseFrom(Store& store, const std::string& source_path) {
  // Read-write: a migrated scratch database is in WAL mode, which a read-only handle cannot
  // always open.
  VT_ASSIGN_OR_RETURN(RawDB src, RawDB::Open(source_path, SQLITE_OPEN_READWRITE));
  return store.WithConnection(
      [&](Conn& conn) { return CopyPages(conn.db(), src.db(), store.clock()); });
}

}  // namespace vt::store
