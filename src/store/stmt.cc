/*
 * Runs one prepared SQLite statement and converts its result columns to C++ types. A statement is
 * bound, then stepped; a step clears the row's status, the typed reads of that row record their
 * first failure there, and the caller checks it before stepping on. Statement and row share one
 * sqlite3_stmt pointer, so a move clears both copies in the source. An ended statement goes back
 * to its home connection or is finalized, and then the lease on the connection is dropped.
 */
#include "store/stmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "store/conn.h"
#include "store/time_text.h"

namespace vt::store {
namespace {

// The text call comes before the bytes call, because it may convert the value and the length must
// be that of the converted text. The view points into SQLite's memory and ends with the next step;
// NULL gives an empty view.
std::string_view ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))};
}

std::string FormatReal(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
}

}  // namespace

Value::Value(base::Time t) : v_(FormatStoreTime(t)) {}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// --- Row -------------------------------------------------------------------------------------

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Row::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Row::Fail(int col, std::string_view what) {
  if (!status_) return;
  status_ = base::InvalidArgument(fmt::format("sql: Scan error on column index {}, name {}: {}",
                                              col, base::Quote(ColumnName(col)), what));
}

// An expression such as MAX(created) has no declared type, so its text is returned as stored. The
// match is on the whole type name, in any letter case.
bool Row::IsTimeColumn(int col) const {
  const char* decl = sqlite3_column_decltype(stmt_, col);
  if (decl == nullptr) return false;
  const std::string type = base::AsciiLower(decl);
  return type == "date" || type == "datetime" || type == "timestamp";
}

std::string Row::Text(int col) {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      Fail(col, "converting NULL to string is unsupported");
      return "";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT:
      return FormatReal(sqlite3_column_double(stmt_, col));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : "";
    }
    default: {
      std::string_view text = ColumnText(stmt_, col);
      if (IsTimeColumn(col)) {
        if (auto t = ParseStoreTime(text)) return base::FormatRFC3339Nano(*t);
      }
      return std::string(text);
    }
  }
}

std::optional<std::string_view> Row::RawText(int col) const {
  // One look-up of the column serves its type, bytes and length: a scan reads this for every
  // row, and each column call checks the statement and the connection afresh. The connection
  // is used by one thread at a time, so the unprotected value may be read.
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)));
}

int64_t Row::Int(int col) {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, col);
    case SQLITE_NULL:
      Fail(col, "converting NULL to int64 is unsupported");
      return 0;
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt_, col);
      // Whole numbers in range read as integers; fractions are refused rather than cut.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        // For example 3.0 gives 3 and 3.5 fails. The upper bound is exclusive because 2^63 itself
        // does not fit an int64_t, while -2^63 does; NaN and infinity fail the test above too.
        return static_cast<int64_t>(d);
      }
      Fail(col, fmt::format("converting {} to int64: invalid syntax", FormatReal(d)));
      return 0;
    }
    default: {
      const std::string text(ColumnText(stmt_, col));
      long long v = 0;
      if (base::ParseInt64(text, &v)) return v;
      Fail(col, fmt::format("converting {} to int64: invalid syntax", base::Quote(text)));
      return 0;
    }
  }
}

double Row::Double(int col) {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);  // as RawText reads it
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_value_double(v);
    case SQLITE_NULL:
      Fail(col, "converting NULL to float64 is unsupported");
      return 0;
    default: {
      const std::string text(ColumnText(stmt_, col));
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be a number: for 1.5x the parse stops at x, end falls short of the
      // text's end and the read fails.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
      Fail(col, fmt::format("converting {} to float64: invalid syntax", base::Quote(text)));
      return 0;
    }
  }
}

bool Row::Bool(int col) {
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
    const int64_t v = sqlite3_column_int64(stmt_, col);
    if (v == 0 || v == 1) return v == 1;
    Fail(col, fmt::format("sql/driver: couldn't convert {} into type bool", v));
    return false;
  }
  // NULL is handled before the general failure, because Text would record its own NULL-to-string
  // error first and Fail keeps the first.
  if (IsNull(col)) {
    Fail(col, "converting NULL to bool is unsupported");
    return false;
  }
  Fail(col, fmt::format("sql/driver: couldn't convert {} into type bool", base::Quote(Text(col))));
  return false;
}

base::Time Row::Time(int col) {
  if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) {
    std::string_view text = ColumnText(stmt_, col);
    if (auto t = ParseStoreTime(text)) return *t;
    Fail(col, fmt::format("cannot read {} as a time", base::Quote(text)));
    return {};
  }
  Fail(col, IsNull(col) ? "converting NULL to time is unsupported"
                        : "unsupported Scan of a non-text value into a time");
  return {};
}

std::string Row::Blob(int col) {
  if (IsNull(col)) {
    Fail(col, "converting NULL to bytes is unsupported");
    return "";
  }
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : "";
}

std::optional<std::string> Row::OptText(int col) {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
// NULL is tested first, so it records no failure. Other bad values still do: the text abc gives 0,
// not nullopt, with the error in status().
std::optional<int64_t> Row::OptInt(int col) {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}
std::optional<base::Time> Row::OptTime(int col) {
  if (IsNull(col)) return std::nullopt;
  return Time(col);
}

// --- Stmt ------------------------------------------------------------------------------------

Stmt::Stmt(sqlite3_stmt* stmt, std::unique_ptr<ConnLease> lease, Conn* home, std::string sql)
    : stmt_(stmt), lease_(std::move(lease)), home_(home), sql_(std::move(sql)), row_(stmt) {}

// The source's pointer is cleared so that its destructor ends nothing; otherwise two objects would
// give back one statement. row_ is built anew, so a failure recorded in the source's status does
// not come along.
Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(other.stmt_),
      lease_(std::move(other.lease_)),
      home_(other.home_),
      sql_(std::move(other.sql_)),
      row_(other.stmt_) {
  other.stmt_ = nullptr;
  other.row_.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Finalize();
    stmt_ = other.stmt_;
    lease_ = std::move(other.lease_);
    home_ = other.home_;
    sql_ = std::move(other.sql_);
    row_ = Row(stmt_);
    other.stmt_ = nullptr;
    other.row_.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Finalize(); }

// Clears stmt_ and the lease, so a second call or a call on a moved-from object does nothing. With
// a home the statement is handed back under its text for reuse.
void Stmt::Finalize() {
  if (stmt_ != nullptr) {
    if (home_ != nullptr) {
      home_->Return(stmt_, std::move(sql_));
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  stmt_ = nullptr;
  lease_.reset();  // after the statement ended, so the connection goes back with none open
}

// Fails for an index of 0 or past the last parameter, and for a statement stepped but not reset.
// SQLITE_TRANSIENT makes SQLite copy texts and blobs, so the value may be destroyed before the
// statement runs.
base::Status Stmt::Bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.kind()) {
    case Value::Kind::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Value::Kind::kInt:
      rc = sqlite3_bind_int64(stmt_, index, v.int_value());
      break;
    case Value::Kind::kReal:
      rc = sqlite3_bind_double(stmt_, index, v.real_value());
      break;
    case Value::Kind::kText:
      rc = sqlite3_bind_text64(stmt_, index, v.text_value().data(), v.text_value().size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case Value::Kind::kBlob:
      rc = sqlite3_bind_blob64(stmt_, index, v.blob_value().data(), v.blob_value().size(),
                               SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return SqliteError(sqlite3_db_handle(stmt_), rc);
  return base::Ok();
}

base::Status Stmt::BindAll(const std::vector<Value>& params) {
  // A parameter left unbound would silently read as NULL, hence the exact count. SQLite reports
  // the highest index, so a statement whose one parameter is ?3 wants three values.
  const int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != want) {
    return base::InvalidArgument(
        fmt::format("sql: expected {} arguments, got {}", want, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) VT_TRY(Bind(static_cast<int>(i) + 1, params[i]));
  return base::Ok();
}

base::Result<bool> Stmt::Step() {
  // A failure of the previous row is forgotten here, so status() must be checked before stepping
  // on. After a false result another call would start the statement over.
  row_.status_ = base::Ok();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = SqliteError(sqlite3_db_handle(stmt_), rc);
  if (home_ != nullptr && IsDamageCode(rc)) home_->NoteDamage(err);
  return err;
}

base::Status Stmt::Run() {
  while (true) {
    VT_ASSIGN_OR_RETURN(bool more, Step());
    if (!more) return base::Ok();
  }
}

base::Status Stmt::Reset() {
  // sqlite3_reset repeats the error of the last step, which Step has returned already, so its
  // result is not checked. The bindings need their own call, since a reset leaves them in place.
  sqlite3_reset(stmt_);
  const int rc = sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return SqliteError(sqlite3_db_handle(stmt_), rc);
  return base::Ok();
}

// The count belongs to the connection, so read it before another statement runs there; a SELECT
// leaves the earlier count standing.
int64_t Stmt::Changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

int64_t Stmt::LastInsertId() const { return sqlite3_last_insert_rowid(sqlite3_db_handle(stmt_)); }

base::Status Stmt::WriteBlob(std::string_view table, std::string_view column, int64_t rowid,
                             int64_t offset, std::string_view bytes) {
  sqlite3* db = sqlite3_db_handle(stmt_);
  sqlite3_blob* blob = nullptr;
  const std::string t(table), c(column);
  // The flag 1 opens the blob for writing. Such writes cannot change a blob's size, so the row
  // must already hold a value long enough for offset plus bytes; a piece running past the end
  // fails.
  int rc = sqlite3_blob_open(db, "main", t.c_str(), c.c_str(), rowid, 1, &blob);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(db, rc);
    sqlite3_blob_close(blob);
    return err;
  }
  // Pieces of 1048576 bytes: 2500000 bytes at offset 100 go as 1048576 at 100, 1048576 at 1048676
  // and 402848 at 2097252. A failed piece ends the loop; undoing the earlier ones takes a rollback
  // of the transaction.
  constexpr size_t kPiece = 1 << 20;
  for (size_t done = 0; rc == SQLITE_OK && done < bytes.size();) {
    const size_t n = std::min(kPiece, bytes.size() - done);
    rc = sqlite3_blob_write(blob, bytes.data() + done, static_cast<int>(n),
                            static_cast<int>(offset + static_cast<int64_t>(done)));
    done += n;
  }
  base::Status st = base::Ok();
  if (rc != SQLITE_OK) st = SqliteError(db, rc);
  const int closed = sqlite3_blob_close(blob);
  // Outside a transaction the close can be what commits the write, so its error counts, but an
  // earlier error wins.
  if (st && closed != SQLITE_OK) st = SqliteError(db, closed);
  return st;
}

}  // namespace vt::store
