// Internal to the store: one SQLite connection with its cache of prepared statements, the lease
// that lends it to one thread, and the conversion of SQLite failures into errors that keep
// SQLite's message text.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace vt::store {

class Conn {
 public:
  // Opens `path` (created when missing). `first` also switches the file to WAL.
  static base::Result<Conn*> Open(const std::string& path, bool first);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }
  // Runs statements that take no parameters (pragmas, BEGIN, COMMIT).
  base::Status ExecPlain(const char* sql);
  base::Status Close();

  // Prepared statements are kept for reuse, so a statement that runs often is compiled once per
  // connection. Take hands out the cached statement for `sql` with its text moved into `*key`,
  // or null when none is cached; Return resets a statement, clears its bindings and keeps it
  // (the least recently returned one is finalized once the cache is full). Used by the thread
  // that holds the connection.
  sqlite3_stmt* Take(std::string_view sql, std::string* key);
  void Return(sqlite3_stmt* stmt, std::string key);

  bool in_tx = false;  // owned by the leasing thread
  // Set by a statement that may change the database (or by a transaction, or whole-database
  // work) while leased; the pool moves the store's write generation once the lease ends.
  bool wrote = false;  // owned by the leasing thread

  // The first error of a damaged database file (a malformed page, not a database) that a
  // statement on this connection met; "" while none. Any thread.
  void NoteDamage(const base::Error& err);
  std::string Damage() const;

 private:
  static constexpr size_t kCachedStatements = 64;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  explicit Conn(sqlite3* db) : db_(db) {}
  void FinalizeCached();

  sqlite3* db_;
  std::vector<Cached> cache_;  // oldest first
  mutable base::Mutex damage_mu_;
  std::string damage_ VT_GUARDED_BY(damage_mu_);
};

// Returns its connection to the pool when destroyed.
class ConnLease {
 public:
  virtual ~ConnLease() = default;
  virtual Conn& conn() = 0;
};

// The directory of a database path: the text before the last "/" or "\", "." when there is
// none, and the root for a file directly under it.
std::string DbDir(const std::string& path);

// Runs statements that take no parameters on `db`; the error keeps SQLite's message.
base::Status ExecPlainSQL(sqlite3* db, const char* sql);

// The error for a failed SQLite call: SQLite's message text, with a code chosen from `rc`.
base::Error SqliteError(sqlite3* db, int rc);

// True for the result codes of a damaged database file (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsDamageCode(int rc);

}  // namespace vt::store
