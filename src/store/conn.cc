#include "store/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace vt::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Settings of a connection, not of the file: every connection of the store runs them (its busy
// timeout is set before them, as kBusyTimeoutMs).
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA foreign_keys=ON",
    "PRAGMA synchronous=FULL",
    "PRAGMA wal_autocheckpoint=2000",
};
constexpr const char* kJournalPragma = "PRAGMA journal_mode=WAL";

// True when the database file of `db` can no longer be opened for writing because its file
// system is read-only. Asked by opening it: a file system that went read-only after an error
// (ext4's emergency read-only state) may still be listed as mounted for writing.
bool OnReadOnlyFileSystem(sqlite3* db) {
  if (db == nullptr) return false;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return false;
  const int fd = ::open(file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EROFS;
}

}  // namespace

std::string DbDir(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

base::Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return base::Error(base::ErrorCode::kAlreadyExists, std::move(msg),
                           base::ErrorReason::kUniqueViolation);
      }
      return base::FailedPrecondition(std::move(msg));
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      // The file system's own refusal, when SQLite kept it, says what the operator must mend;
      // so does a file system that is read-only now (after an I/O error the kernel remounts
      // it so, and the sync that met the error reports only EIO).
      if (const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
          sys == EROFS || OnReadOnlyFileSystem(db)) {
        return base::ReadOnlyDisk(std::move(msg));
      } else if (sys == ENOSPC || sys == EDQUOT) {
        return base::DiskFull(std::move(msg));
      }
      return base::Unavailable(std::move(msg));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return base::Unavailable(std::move(msg));
    case SQLITE_FULL:
      return base::DiskFull(std::move(msg));
    case SQLITE_READONLY:
      // The store opens its file for writing; a refusal to write it means the file system
      // (or the file) no longer takes writes.
      return base::ReadOnlyDisk(std::move(msg));
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return base::PermissionDenied(std::move(msg));
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return base::InvalidArgument(std::move(msg));
    default:
      return base::Internal(std::move(msg));
  }
}

bool IsDamageCode(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

void Conn::NoteDamage(const base::Error& err) {
  base::MutexLock lock(damage_mu_);
  if (damage_.empty()) damage_ = err.message();
}

std::string Conn::Damage() const {
  base::MutexLock lock(damage_mu_);
  return damage_;
}

base::Result<Conn*> Conn::Open(const std::string& path, bool first) {
  if (first) {
    // Data files are 0640: create the database file before SQLite does (its journal files take
    // the same mode). An existing file keeps its mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // The pool lends a connection to one thread at a time, so SQLite's own lock around every call
  // on it is not needed.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The file is first touched by the journal statement, so that is the step that failed.
    base::Error err = base::Wrap(SqliteError(db, rc), kJournalPragma);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  // Wait for locks from the first statement on: the journal statement needs the file's lock,
  // which another process may hold for a moment (a node still closing, a backup reading it).
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto* conn = new Conn(db);
  auto fail = [&](const char* sql, base::Error e) -> base::Result<Conn*> {
    delete conn;
    return base::Wrap(e, sql);
  };
  if (first) {
    if (auto st = conn->ExecPlain(kJournalPragma); !st) return fail(kJournalPragma, st.error());
  }
  for (const char* sql : kConnectionPragmas) {
    if (auto st = conn->ExecPlain(sql); !st) return fail(sql, st.error());
  }
  return conn;
}

Conn::~Conn() {
  FinalizeCached();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

sqlite3_stmt* Conn::Take(std::string_view sql, std::string* key) {
  for (size_t i = cache_.size(); i-- > 0;) {
    if (cache_[i].sql == sql) {
      sqlite3_stmt* stmt = cache_[i].stmt;
      *key = std::move(cache_[i].sql);
      cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
      return stmt;
    }
  }
  return nullptr;
}

void Conn::Return(sqlite3_stmt* stmt, std::string key) {
  // Resetting ends the statement's read of the database, as finalizing would.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (const Cached& c : cache_) {
    if (c.sql == key) {  // a second copy, prepared while the first was in use
      sqlite3_finalize(stmt);
      return;
    }
  }
  if (cache_.size() >= kCachedStatements) {
    sqlite3_finalize(cache_.front().stmt);
    cache_.erase(cache_.begin());
  }
  cache_.push_back({std::move(key), stmt});
}

void Conn::FinalizeCached() {
  for (const Cached& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
}

base::Status Conn::ExecPlain(const char* sql) { return ExecPlainSQL(db_, sql); }

base::Status ExecPlainSQL(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return base::Ok();
  std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  // The code and the reason as for a statement (a full or read-only disk stays one), with the
  // message sqlite3_exec gave.
  base::Error e = SqliteError(db, rc);
  return base::Error(e.code(), std::move(msg), e.reason());
}

base::Status Conn::Close() {
  if (db_ == nullptr) return base::Ok();
  FinalizeCached();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(db_, rc);
    sqlite3_close_v2(db_);  // hand the rest to SQLite; it frees once the last statement ends
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return base::Ok();
}

}  // namespace vt::store
