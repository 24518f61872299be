// Internal to the store: one SQLite connection, the lease that lends it to one thread, and the
// conversion of SQLite failures into errors that keep SQLite's message text.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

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

  bool in_tx = false;  // owned by the leasing thread

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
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

}  // namespace vt::store
