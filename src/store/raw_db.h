// Internal to the store: a plain SQLite handle on a file that is not the live database (scratch
// databases, copies, a raw database file taken from a backup), without the pool's pragmas.
// Closed when destroyed. Used by one thread.
#pragma once

#include <sqlite3.h>

#include <string>

#include "base/result.h"

namespace vt::store {

class RawDB {
 public:
  // Opens `path` with the SQLite open `flags`; extended result codes on, defensive mode on and
  // schema code untrusted, since the file may come from outside.
  static base::Result<RawDB> Open(const std::string& path, int flags);
  RawDB(RawDB&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  RawDB& operator=(RawDB&&) = delete;
  ~RawDB();

  sqlite3* db() const { return db_; }
  // Runs statements that take no parameters.
  base::Status Exec(const char* sql);
  // The first column of the first row of `sql` as an integer.
  base::Result<int64_t> QueryInt(const char* sql);
  base::Status Close();

 private:
  explicit RawDB(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Creates `path` empty with mode 0600, replacing any file there and its journal companions.
base::Status CreatePrivateFile(const std::string& path);

}  // namespace vt::store
