/*
 * Wraps a single SQLite connection and creates or removes database files. Open hands the handle to
 * a RawDB, which closes it in Close or else in the destructor. SQLite's per-connection mutex is
 * off, so two threads must not use one RawDB at the same time.
 */
#include "store/raw_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "store/conn.h"
#include "store/dump.h"

namespace vt::store {

base::Result<RawDB> RawDB::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Read before the close: SQLite usually returns a handle even when opening fails, and it
    // carries the message and still has to be closed.
    base::Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return RawDB(db);
}

RawDB::~RawDB() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Status RawDB::Exec(const char* sql) { return ExecPlainSQL(db_, sql); }

// Takes the first column of the first row; no row gives 0, and so does NULL.
base::Result<int64_t> RawDB::QueryInt(const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  rc = sqlite3_step(st);
  int64_t v = 0;
  if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return SqliteError(db_, rc);
  return v;
}

base::Status RawDB::Close() {
  if (db_ == nullptr) return base::Ok();
  // sqlite3_close refuses while statements are unfinalized; sqlite3_close_v2 below then defers the
  // release until they are.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

base::Status CreatePrivateFile(const std::string& path) {
  RemoveDatabaseFiles(path);
  // O_EXCL fails on an existing path, hence the removal first.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::OSError("create", path, errno);
  ::close(fd);
  return base::Ok();
}

void RemoveDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::unlink((path + suffix).c_str());
  }
}

}  // namespace vt::store
