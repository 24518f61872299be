// The SQL dump: schema and rows of every table, read inside one read transaction.
#include "store/dump.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "store/conn.h"
#include "store/raw_db.h"

namespace vt::store {
namespace {

// The size is looked at only after a whole row is written, so a piece can be larger than this.
constexpr size_t kFlushAt = 256 * 1024;

// Collects dump text and hands it to the sink in large pieces.
class Buffered {
 public:
  // The sink is held by reference and must outlive this object. The spare 4096 bytes let a row of
  // ordinary size cross the mark without a reallocation.
  explicit Buffered(const DumpSink& out) : out_(out) { buf_.reserve(kFlushAt + 4096); }
  std::string& buf() { return buf_; }
  base::Status MaybeFlush() { return buf_.size() >= kFlushAt ? Flush() : base::Ok(); }
  // An empty buffer never reaches the sink. The text is dropped even when the sink fails, as the
  // dump ends there.
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    base::Status st = out_(buf_);
    buf_.clear();
    return st;
  }

 private:
  const DumpSink& out_;
  std::string buf_;
};

// Writes two upper-case digits per byte, high half first. With `n` of 0 the pointer is not read,
// which matters because SQLite returns null for an empty blob.
void AppendHex(std::string& out, const unsigned char* p, int n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xf]);
  }
}

// The literal follows the type of the stored value, not the declared column type, since SQLite
// lets the values of one column differ in type.
void AppendValue(std::string& out, sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      out += "NULL";
      return;
    case SQLITE_INTEGER: {
      // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
      // out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, col));
      out.append(buf, r.ptr);
      return;
    }
    case SQLITE_FLOAT:
      out += FloatLiteral(sqlite3_column_double(st, col));
      return;
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      const int n = sqlite3_column_bytes(st, col);
      out += "X'";
      AppendHex(out, p, n);
      out += "'";
      return;
    }
    default: {
      // The text is fetched before its length, so that the byte count belongs to the form the
      // pointer refers to.
      const auto* p = sqlite3_column_text(st, col);
      const int n = sqlite3_column_bytes(st, col);
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      if (text.find('\0') != std::string_view::npos) {
        // A quoted literal ends at a NUL byte; the hex form keeps every byte.
        out += "CAST(X'";
        AppendHex(out, p, n);
        out += "' AS TEXT)";
        return;
      }
      out.push_back('\'');
      for (char c : text) {
        // A quote inside the text is doubled: it's becomes 'it''s'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      out.push_back('\'');
      return;
    }
  }
}

struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

base::Result<std::vector<SchemaObject>> ReadSchema(sqlite3* db) {
  // Indexes that SQLite makes for UNIQUE and PRIMARY KEY constraints have no SQL text and come
  // back with their table. The prefix is compared with substr because "_" is a wildcard in LIKE.
  static constexpr const char* kSchemaQuery =
      "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
      "type IN ('table', 'index', 'trigger') AND substr(name, 1, 7) <> 'sqlite_' "
      "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 ELSE 2 END, name";
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, kSchemaQuery, -1, &st, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  std::vector<SchemaObject> objects;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int col) {
      const auto* p = sqlite3_column_text(st, col);
      return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    objects.push_back({text(0), text(1), text(2)});
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return SqliteError(db, rc);
  return objects;
}

// Appends one INSERT per row and may flush only between rows, so a statement is not split by the
// size check.
base::Status DumpRows(sqlite3* db, const std::string& table, Buffered& out) {
  const std::string quoted = QuoteIdentifier(table);
  const std::string select = "SELECT * FROM " + quoted;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) return base::Wrap(SqliteError(db, rc), "dump table " + table);
  const int cols = sqlite3_column_count(st);
  const std::string head = "INSERT INTO " + quoted + " VALUES (";
  base::Status result;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string& buf = out.buf();
    buf += head;
    for (int c = 0; c < cols; ++c) {
      if (c > 0) buf += ", ";
      AppendValue(buf, st, c);
    }
    buf += ");\n";
    if (result = out.MaybeFlush(); !result) break;
  }
  // `result` is tested first: after a sink failure `rc` is still SQLITE_ROW, and the sink's error
  // must not be replaced by a database error.
  if (result && rc != SQLITE_DONE) result = base::Wrap(SqliteError(db, rc), "dump table " + table);
  sqlite3_finalize(st);
  return result;
}

// The dump of `db`, which the caller keeps inside one read transaction.
base::Status DumpOpen(sqlite3* db, const DumpSink& sink) {
  VT_ASSIGN_OR_RETURN(std::vector<SchemaObject> objects, ReadSchema(db));
  Buffered out(sink);
  for (const auto& o : objects) {
    // SQLite keeps the statement without its final semicolon.
    if (o.type == "table") out.buf() += o.sql + ";\n";
  }
  for (const auto& o : objects) {
    if (o.type != "table") continue;
    VT_TRY(DumpRows(db, o.name, out));
  }
  // Indexes are built once over the loaded rows, and triggers come last so that they do not
  // fire while the rows are put back.
  for (const auto& o : objects) {
    if (o.type != "table") out.buf() += o.sql + ";\n";
  }
  return out.Flush();
}

base::Status DumpInReadTransaction(sqlite3* db, const DumpSink& sink) {
  // A plain BEGIN takes no snapshot yet; the schema query, as the first read, fixes the moment
  // that the rows are then read from.
  if (auto st = ExecPlainSQL(db, "BEGIN"); !st) return base::Wrap(st.error(), "begin dump");
  base::Status result = DumpOpen(db, sink);
  // SQLite ends the transaction by itself on some errors, and a second end would then fail.
  if (sqlite3_get_autocommit(db) == 0) {
    // A read transaction has nothing to commit; COMMIT only ends it.
    (void)ExecPlainSQL(db, result ? "COMMIT" : "ROLLBACK");
  }
  return result;
}

}  // namespace

std::string FloatLiteral(double v) {
  // SQLite has no NaN and stores it as NULL.
  if (std::isnan(v)) return "NULL";
  // SQL has no word for infinity, but 1e999 is too large for a double and reads back as one.
  if (std::isinf(v)) return v > 0 ? "1e999" : "-1e999";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  // The exponent is taken from the shortest scientific form: 123456.0 gives "1.23456e+05", so 5
  // and the plain form, while 1e6 gives 6 and stays "1e+06".
  const int exponent = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, fixed.ptr);
  // Without the point, "123456" would be read back as an integer.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// A transaction belongs to one connection, so the whole dump runs inside a single WithConnection
// call.
base::Status DumpDatabase(Store& store, const DumpSink& out) {
  return store.WithConnection([&](Conn& conn) { return DumpInReadTransaction(conn.db(), out); });
}

base::Status DumpDatabaseFile(const std::string& path, const DumpSink& out) {
  VT_ASSIGN_OR_RETURN(RawDB db, RawDB::Open(path, SQLITE_OPEN_READONLY));
  return DumpInReadTransaction(db.db(), out);
}

}  // namespace vt::store
