// Store: the node's one handle on its SQLite database file. Open creates the file and its
// directory, sets the connection pragmas and applies the schema migrations; Close ends it, after
// which every call fails with "database is closed". Thread-safe: share one Store by reference.
//
// Connection policy: a small pool. Every connection carries busy_timeout=5000, foreign_keys=ON,
// synchronous=FULL (a commit is on disk once it returns, so nothing acknowledged is lost in a
// power cut) and wal_autocheckpoint=2000. A call leases one connection for the time of
// its statement; a Transaction leases one for the whole callback and begins with BEGIN IMMEDIATE,
// so it holds the write lock from the start and no statement of another thread can join it
// (other threads run on other connections and wait for the lock up to the busy timeout). Calls
// made on the same thread while it holds a connection (inside a Query callback or a Transaction)
// reuse that connection: a record family called from inside a Transaction callback runs in it.
//
// Record families live in their own files as free functions over Querier&, so they run on the
// Store or inside a Tx alike: `Status CreateUser(Querier& db, const User& u)`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "store/stmt.h"
#include "store/time_text.h"
#include "store/value.h"

namespace vt::store {

class Conn;

// The error of a one-row read that matched nothing (code NotFound).
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
// The error of every call after Close (code Unavailable).
inline constexpr std::string_view kClosed = "database is closed";
// True for the kNoRows error, also when wrapped ("get user: sql: no rows in result set").
using base::IsNoRows;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

using RowFn = std::function<base::Status(Row&)>;

// How a family's partial update treats its change table (see Querier::UpdateColumns).
struct ColumnUpdate {
  enum class Unknown { kRefuse, kIgnore };  // keys outside the allow-list
  enum class Nothing { kSucceed, kFail };   // no allowed key at all
  std::string_view table;
  std::span<const std::string_view> allowed;  // exact, case-sensitive column names
  Unknown unknown = Unknown::kRefuse;
  Nothing nothing = Nothing::kSucceed;
  std::string_view key_column = "id";
  std::span<const std::string_view> null_if_empty = {};  // optional references: "" is NULL
  std::string_view stamp_column = {};   // set to the current time on every update that writes
  std::string_view db_error_step = {};  // wraps database errors ("update user: ...") when set
};

// Doubles the double quotes inside `name` and wraps it in double quotes.
std::string QuoteIdentifier(std::string_view name);
// The change table of a decoded JSON object: texts, numbers, booleans (as 1 or 0) and null.
// Other values (arrays, objects) fail with "unsupported value for column %s".
base::Result<ChangeTable> ChangesFromJSON(const nlohmann::ordered_json& object);

// What statements run on: the Store (any free connection) or a Tx (the transaction's one).
// Values always travel as "?" parameters, in order.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<Stmt> Prepare(std::string_view sql) = 0;
  virtual const base::Clock& clock() const = 0;

  // Runs one statement for its effect.
  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {});
  // Calls `on_row` for every row; its first error ends the query and is returned unchanged.
  // A callback that uses VT_TRY needs an explicit `-> base::Status` return type.
  base::Status Query(std::string_view sql, const std::vector<Value>& params, const RowFn& on_row);
  // Calls `on_row` for the first row; no row fails with kNoRows.
  base::Status QueryRow(std::string_view sql, const std::vector<Value>& params,
                        const RowFn& on_row);
  // The first column of the first row as an integer (COUNT(*) and the like).
  base::Result<int64_t> QueryInt(std::string_view sql, const std::vector<Value>& params = {});

  // The partial update shared by the record families. Only allowed keys enter the statement,
  // each quoted by QuoteIdentifier; their values, then the stamp, then `key` are parameters.
  // Refused keys fail with "disallowed columns: a, b" and nothing is written; with no allowed
  // key it succeeds with 0 rows or fails with "no valid fields to update". Gives the number of
  // rows changed (0 when the key matched none).
  base::Result<int64_t> UpdateColumns(const ColumnUpdate& spec, const Value& key,
                                      const ChangeTable& changes);

 protected:
  // A statement on `conn`, taken from its cache or prepared; `lease` goes with it.
  static base::Result<Stmt> PrepareOn(Conn& conn, std::string_view sql,
                                      std::unique_ptr<ConnLease> lease);
};

// The open transaction handed to a Transaction callback; valid only inside it, on its thread.
class Tx final : public Querier {
 public:
  base::Result<Stmt> Prepare(std::string_view sql) override;
  const base::Clock& clock() const override { return clock_; }

 private:
  friend class Store;
  Tx(Conn& conn, const base::Clock& clock) : conn_(conn), clock_(clock) {}
  Conn& conn_;
  const base::Clock& clock_;
};

struct StoreOptions {
  const base::Clock* clock = nullptr;  // RealClock when null; must outlive the Store
  // Enough that the readers behind concurrent requests rarely wait for one another (WAL lets
  // them read at once); each connection costs a page cache of its own.
  int max_connections = 16;
};

class Store final : public Querier {
 public:
  // Creates the directory (0750), opens the file, sets the pragmas and applies pending
  // migrations. Errors: "create db dir: ...", "PRAGMA ...: ...", "migrate: ...".
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   StoreOptions options = {});
  ~Store() override;  // closes when still open
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for statements in flight, then closes every connection. Must not be called from
  // inside a Query callback or a Transaction.
  base::Status Close();

  // The Stmt keeps its connection until destroyed; Close waits for it.
  base::Result<Stmt> Prepare(std::string_view sql) override;
  const base::Clock& clock() const override;

  // Runs `fn` inside BEGIN IMMEDIATE ... COMMIT; an error from `fn` (or from COMMIT) rolls
  // back and is returned. Not nestable: a Transaction inside another on the same thread fails.
  base::Status Transaction(const std::function<base::Status(Tx&)>& fn);
  // The same, with the caller's wording for a failed BEGIN or COMMIT ("<step>: <cause>") in
  // place of "begin transaction" and "commit transaction".
  base::Status Transaction(const std::function<base::Status(Tx&)>& fn, std::string_view begin_step,
                           std::string_view commit_step);

  // SQLite's quick check of the whole file. A damaged file fails with FailedPrecondition and
  // the first problems found (or SQLite's "database disk image is malformed").
  base::Status QuickCheck();
  // The first damaged-file error that any statement met since the store was opened; "" while
  // none. Any thread.
  std::string Damage() const;

  // The largest applied migration version.
  base::Result<int64_t> SchemaVersion();

  // Leases one connection of the pool for the whole of `fn`, for the store's own whole-database
  // work (dumps, online copies, restores). `fn` must leave no transaction open. Fails like
  // Transaction when the thread already runs one.
  base::Status WithConnection(const std::function<base::Status(Conn&)>& fn);

  // A number that moves after every lease of a connection that may have changed the database
  // has ended (the change committed or rolled back), read without a lock. What a caller read
  // while it saw one value may be kept for as long as the value stays the same: take the value
  // before reading.
  uint64_t WriteGeneration() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The paging convention of list queries: with a limit above 0, appends " LIMIT ? OFFSET ?" and
// the limit and the offset as the last two parameters; otherwise the whole list (offset ignored).
void AppendPaging(std::string& sql, std::vector<Value>& params, int64_t offset, int64_t limit);

// The most rows one page of a list returns, whatever limit the caller asks for.
inline constexpr int64_t kMaxListLimit = 100;

// The stored form of a boolean.
inline int64_t BoolToInt(bool b) { return b ? 1 : 0; }

}  // namespace vt::store
