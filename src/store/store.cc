/*
 * Runs SQL on a pool of SQLite connections. The query helpers prepare through a virtual call: the
 * store leases a pool connection for each statement, while a transaction passes its own without a
 * lease. An Acquire is paired with a Release for the same thread, and a lease object sees to the
 * release on early returns. Opening tries one connection and then runs the migrations; closing
 * marks the shared pool state closed and waits until no connection is held.
 */
#include "store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/invariant.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "store/conn.h"
#include "store/migrations.h"
#include "store/pool.h"

namespace vt::store {

namespace {

class PoolLease final : public ConnLease {
 public:
  // The thread id is taken here and not in the destructor, so a lease destroyed on another thread
  // still ends the hold of the thread that acquired. Build it on that thread, straight after
  // Acquire.
  PoolLease(Store::Impl& impl, Conn& conn)
      : impl_(impl), conn_(conn), owner_(std::this_thread::get_id()) {}
  ~PoolLease() override { impl_.Release(owner_); }
  Conn& conn() override { return conn_; }

 private:
  Store::Impl& impl_;
  Conn& conn_;
  std::thread::id owner_;
};

}  // namespace

// --- Querier ---------------------------------------------------------------------------------

// A statement on `conn`: the cached one for `sql`, or a newly prepared one.
base::Result<Stmt> Querier::PrepareOn(Conn& conn, std::string_view sql,
                                      std::unique_ptr<ConnLease> lease) {
  std::string key;
  if (sqlite3_stmt* cached = conn.Take(sql, &key)) {
    // Marked when prepared, before anything runs, for cached and new statements alike; a writing
    // statement that is then not run marks the connection too.
    if (sqlite3_stmt_readonly(cached) == 0) conn.wrote = true;
    return Stmt(cached, std::move(lease), &conn, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn.db(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(conn.db(), rc);
    if (IsDamageCode(rc)) conn.NoteDamage(err);
    return err;
  }
  if (stmt == nullptr) return base::InvalidArgument("sql: empty statement");
  if (sqlite3_stmt_readonly(stmt) == 0) conn.wrote = true;
  // tail points past the first statement. For SELECT 1; SELECT 2 the second is left over and
  // refused, while a space after the last semicolon trims to nothing and passes. No Stmt owns the
  // statement yet, so it is finalized by hand.
  if (!base::TrimSpace(std::string_view(tail, sql.data() + sql.size() - tail)).empty()) {
    sqlite3_finalize(stmt);
    return base::InvalidArgument("sql: more than one statement in one call");
  }
  return Stmt(stmt, std::move(lease), &conn, std::string(sql));
}

base::Result<ExecResult> Querier::Exec(std::string_view sql, const std::vector<Value>& params) {
  VT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
  VT_TRY(stmt.BindAll(params));
  VT_TRY(stmt.Run());
  // Read while stmt still holds the connection, so a write on another thread cannot change the
  // numbers. After a statement that inserts nothing, last_insert_id is left from an earlier insert
  // on this connection.
  return ExecResult{stmt.Changes(), stmt.LastInsertId()};
}

base::Status Querier::Query(std::string_view sql, const std::vector<Value>& params,
                            const RowFn& on_row) {
  VT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
  VT_TRY(stmt.BindAll(params));
  while (true) {
    VT_ASSIGN_OR_RETURN(bool more, stmt.Step());
    if (!more) return base::Ok();
    VT_TRY(on_row(stmt.row()));
    // Catches a failed read that the callback did not return; the next Step would clear it.
    VT_TRY(stmt.row().status());
  }
}

base::Status Querier::QueryRow(std::string_view sql, const std::vector<Value>& params,
                               const RowFn& on_row) {
  VT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
  VT_TRY(stmt.BindAll(params));
  // One step is enough: further rows are not read, and the statement may end mid-result when stmt
  // is destroyed.
  VT_ASSIGN_OR_RETURN(bool found, stmt.Step());
  if (!found) {
    return base::Error(base::ErrorCode::kNotFound, std::string(kNoRows),
                       base::ErrorReason::kNoRows);
  }
  VT_TRY(on_row(stmt.row()));
  return stmt.row().status();
}

base::Result<int64_t> Querier::QueryInt(std::string_view sql, const std::vector<Value>& params) {
  int64_t v = 0;
  VT_TRY(QueryRow(sql, params, [&](Row& row) {
    v = row.Int(0);
    // Returning Ok does not lose a failed read, since QueryRow checks the row's status afterwards.
    // So MAX over an empty table, which is NULL, fails and does not give 0.
    return base::Ok();
  }));
  return v;
}

// --- Tx --------------------------------------------------------------------------------------

base::Result<Stmt> Tx::Prepare(std::string_view sql) { return PrepareOn(conn_, sql, nullptr); }

// --- Store -----------------------------------------------------------------------------------

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  bool open = false;
  {
    base::MutexLock lock(impl_->mu);
    open = !impl_->closed;
  }
  if (open) (void)Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
  if (auto st = base::MakeDirs(DbDir(path), 0750); !st)
    return base::Wrap(st.error(), "create db dir");
  // SQLite's allocation statistics take one process-wide lock on every allocation; the store
  // never reads them.
  static std::once_flag memstatus_off;
  // Takes effect only before SQLite is initialized, so it must stay ahead of the first Acquire.
  std::call_once(memstatus_off, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->clock = options.clock != nullptr ? options.clock : &base::RealClock::Get();
  impl->max_connections = options.max_connections > 0 ? options.max_connections : 1;
  std::unique_ptr<Store> store(new Store(std::move(impl)));
  // The first connection switches the file to WAL; it fails here for a file that cannot be
  // opened or is no database.
  {
    auto conn = store->impl_->Acquire();
    if (!conn) return std::move(conn).error();
    store->impl_->Release(std::this_thread::get_id());
  }
  if (auto st = RunMigrations(*store); !st) return base::Wrap(st.error(), "migrate");
  return store;
}

base::Status Store::Close() {
  base::MutexLock lock(impl_->mu);
  if (impl_->closed) return ClosedError();
  // A thread that still holds a connection would wait below for itself. The check stands before
  // closed is set, so a refused Close leaves the store open.
  if (impl_->FindHeldLocked(std::this_thread::get_id()) != nullptr) {
    return base::FailedPrecondition("close store: called while this thread runs a statement");
  }
  impl_->closed = true;
  // The wait lets go of the mutex, so other threads can release. A Stmt kept alive elsewhere holds
  // Close up here.
  impl_->cv.wait(lock.native(), [&]() VT_REQUIRES(impl_->mu) { return impl_->held.empty(); });
  base::Status result;
  for (auto& conn : impl_->all) {
    if (auto st = conn->Close(); !st && result) result = st;
  }
  impl_->all.clear();
  impl_->idle.clear();
  impl_->cv.notify_all();
  return result;
}

base::Result<Stmt> Store::Prepare(std::string_view sql) {
  VT_ASSIGN_OR_RETURN(Conn * conn, impl_->Acquire());
  auto lease = std::make_unique<PoolLease>(*impl_, *conn);
  return PrepareOn(*conn, sql, std::move(lease));
}

const base::Clock& Store::clock() const { return *impl_->clock; }

uint64_t Store::WriteGeneration() const { return impl_->write_generation.load(); }

base::Status Store::Transaction(const std::function<base::Status(Tx&)>& fn) {
  return Transaction(fn, "begin transaction", "commit transaction");
}

base::Status Store::Transaction(const std::function<base::Status(Tx&)>& fn,
                                std::string_view begin_step, std::string_view commit_step) {
  VT_ASSIGN_OR_RETURN(Conn * conn, impl_->Acquire());
  PoolLease lease(*impl_, *conn);
  // A nested call gets the same connection and sees the flag. It returns before the guard exists,
  // so the outer transaction keeps its flag and is not rolled back.
  if (conn->in_tx) {
    return base::Wrap(base::FailedPrecondition("a transaction is already open on this thread"),
                      begin_step);
  }
  if (auto st = conn->ExecPlain("BEGIN IMMEDIATE"); !st) {
    return base::Wrap(st.error(), begin_step);
  }
  conn->in_tx = true;
  conn->wrote = true;
  // Whatever way the callback leaves, the connection goes back with no transaction open.
  struct EndGuard {
    Conn& conn;
    ~EndGuard() {
      // Autocommit is 0 while a transaction is open, as after an error from the callback; after a
      // good COMMIT it is 1 and no ROLLBACK runs. The guard is declared after the lease and so
      // destroyed first, which ends the transaction before the connection is released.
      if (sqlite3_get_autocommit(conn.db()) == 0) (void)conn.ExecPlain("ROLLBACK");
      conn.in_tx = false;
    }
  } guard{*conn};
  Tx tx(*conn, *impl_->clock);
  base::Status result = fn(tx);
  if (result) {
    if (auto st = conn->ExecPlain("COMMIT"); !st) result = base::Wrap(st.error(), commit_step);
  }
  return result;
}

base::Result<int64_t> Store::SchemaVersion() { return CurrentVersion(*this); }

std::string Store::Damage() const {
  base::MutexLock lock(impl_->mu);
  for (const auto& conn : impl_->all) {
    if (std::string d = conn->Damage(); !d.empty()) return d;
  }
  return "";
}

base::Status Store::QuickCheck() {
  return WithConnection([](Conn& conn) -> base::Status {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(conn.db(), "PRAGMA quick_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = SqliteError(conn.db(), rc);
      return IsDamageCode(rc) ? base::FailedPrecondition(err.message()) : err;
    }
    // One row "ok" for a sound file; otherwise one row per problem found.
    std::vector<std::string> problems;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      std::string row = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      // A problem may span lines ("*** in database main ***" and the finding): one line each.
      std::replace(row.begin(), row.end(), '\n', ' ');
      // Keeps the first three problems, yet the loop reads to the end, so rc tells a finished
      // check from a failed one. Ten bad rows give three, joined by semicolons.
      if (row != "ok" && problems.size() < 3) problems.push_back(std::move(row));
    }
    base::Status out = base::Ok();
    if (rc != SQLITE_DONE) {
      base::Error err = SqliteError(conn.db(), rc);
      out = IsDamageCode(rc) ? base::FailedPrecondition(err.message()) : err;
    } else if (!problems.empty()) {
      out = base::FailedPrecondition(base::Join(problems, "; "));
    }
    sqlite3_finalize(st);
    return out;
  });
}

base::Status Store::WithConnection(const std::function<base::Status(Conn&)>& fn) {
  VT_ASSIGN_OR_RETURN(Conn * conn, impl_->Acquire());
  PoolLease lease(*impl_, *conn);
  // Checked with the lease already made, so the refusal gives the hold back.
  if (conn->in_tx) return base::FailedPrecondition("a transaction is already open on this thread");
  conn->wrote = true;  // a restore replaces the whole file
  return fn(*conn);
}

}  // namespace vt::store
