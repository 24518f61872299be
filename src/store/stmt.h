// Stmt: one prepared SQLite statement (RAII) with typed binding, and Row: typed reads of the
// current result row. A Stmt from Store::Prepare holds its connection until it is destroyed;
// one from Tx::Prepare borrows the transaction's connection. A Stmt is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/value.h"

struct sqlite3_stmt;

namespace vt::store {

class Conn;
class ConnLease;

// Typed reads of the current row. Columns are counted from 0. A read that cannot give its type
// (NULL into a plain field, text that is no number, a stored boolean other than 1 or 0) returns
// a zero value and records the first such failure; callers fill a record and then return
// status(). A text read of a DATE, DATETIME or TIMESTAMP column holding a time text gives that
// time as RFC 3339 ("2026-12-14T16:12:02Z").
class Row {
 public:
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;

  std::string Text(int col);
  // The stored bytes of a TEXT value, as they are (a time text is not rewritten), valid until
  // the next Step; nullopt for any other type. Records no failure: for scans that read many
  // rows and decide per row what they need.
  std::optional<std::string_view> RawText(int col) const;
  int64_t Int(int col);
  double Double(int col);
  bool Bool(int col);  // exactly 1 or 0
  base::Time Time(int col);
  std::string Blob(int col);

  std::optional<std::string> OptText(int col);  // NULL gives nullopt
  std::optional<int64_t> OptInt(int col);
  std::optional<base::Time> OptTime(int col);

  const base::Status& status() const { return status_; }

 private:
  friend class Stmt;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  void Fail(int col, std::string_view what);
  bool IsTimeColumn(int col) const;

  sqlite3_stmt* stmt_;
  base::Status status_;
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds parameter `index` (1-based) or all parameters in order.
  base::Status Bind(int index, const Value& value);
  base::Status BindAll(const std::vector<Value>& params);
  // Runs to the next row: true when a row is ready in row(), false when the statement is done.
  base::Result<bool> Step();
  // Steps until done, skipping any rows (statements run for their effect).
  base::Status Run();
  // Makes the statement ready to run again with new bindings.
  base::Status Reset();

  // The current row; valid after Step() returned true and until the next Step().
  Row& row() { return row_; }
  // Rows changed by the last finished INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;
  int64_t LastInsertId() const;
  // Writes `bytes` from `offset` on into the BLOB in `column` of the row `rowid` of `table`,
  // on this statement's connection (inside its transaction), a piece at a time: a large value
  // made with zeroblob(n) is filled without a copy of it in memory.
  base::Status WriteBlob(std::string_view table, std::string_view column, int64_t rowid,
                         int64_t offset, std::string_view bytes);

 private:
  friend class Querier;
  friend class Store;
  friend class Tx;
  // `home` takes the statement back for reuse under the text `sql` when it is done.
  Stmt(sqlite3_stmt* stmt, std::unique_ptr<ConnLease> lease, Conn* home, std::string sql);
  void Finalize();

  sqlite3_stmt* stmt_;
  std::unique_ptr<ConnLease> lease_;  // null when the connection is borrowed
  Conn* home_;
  std::string sql_;
  Row row_;
};

}  // namespace vt::store
