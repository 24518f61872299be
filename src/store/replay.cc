// StatementSplitter and the replay checks, declared in store/dump.h.
// The replay of a dump onto a scratch database, and the checks of the result.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <memory>

#include "base/strings.h"
#include "store/conn.h"
#include "store/dump.h"
#include "store/migrations.h"
#include "store/raw_db.h"

namespace vt::store {
namespace {

// Functions a schema or a row of ours may call (defaults, index expressions, trigger bodies).
constexpr std::array<std::string_view, 22> kAllowedFunctions = {
    "abs",       "char",   "coalesce", "date",   "datetime", "hex",  "ifnull", "instr",
    "julianday", "length", "lower",    "ltrim",  "max",      "min",  "nullif", "replace",
    "round",     "rtrim",  "strftime", "substr", "trim",     "upper"};

// SQLite may hand the authorizer null for an argument, and a string_view must not be built from
// null, so null counts as no schema table.
bool IsSchemaTable(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  return n == "sqlite_master" || n == "sqlite_schema" || n == "sqlite_sequence";
}

// Admits what rebuilding tables, indexes and triggers and inserting rows needs, and nothing
// else: no other database (ATTACH, DETACH, temp objects), no PRAGMA, no other change.
int Authorize(void* /*unused*/, int action, const char* a, const char* b, const char* db,
              const char* /*trigger*/) {
  // A null database name belongs to actions not tied to one database, such as SQLITE_SELECT, and
  // goes on to the switch.
  if (db != nullptr && std::string_view(db) != "main") return SQLITE_DENY;
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_REINDEX:  // building an index over rows already inserted
      return SQLITE_OK;
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      // Creating an object records it in the schema table.
      return IsSchemaTable(a) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION: {
      // For SQLITE_FUNCTION the function's name arrives in b. Lower-casing it lets COALESCE match
      // "coalesce"; an unlisted name makes the prepare of the whole statement fail.
      const std::string name = base::AsciiLower(b != nullptr ? b : "");
      for (std::string_view f : kAllowedFunctions) {
        if (name == f) return SQLITE_OK;
      }
      return SQLITE_DENY;
    }
    default:
      return SQLITE_DENY;
  }
}

// The statement kinds a dump consists of, by their leading keywords.
bool IsDumpStatement(std::string_view stmt) {
  // Three words are enough, as the longest accepted prefix is CREATE UNIQUE INDEX. `CREATE TABLE
  // "t" (id)` yields CREATE and TABLE and stops at the quote; `CREATE TEMP TABLE t` yields three
  // words that match no pattern and is refused.
  std::vector<std::string> words;
  size_t i = 0;
  while (words.size() < 3 && i < stmt.size()) {
    while (i < stmt.size() && base::TrimSpace(stmt.substr(i, 1)).empty()) ++i;
    size_t j = i;
    while (j < stmt.size() && !base::TrimSpace(stmt.substr(j, 1)).empty() && stmt[j] != '(' &&
           stmt[j] != '"') {
      ++j;
    }
    if (j == i) break;
    words.push_back(base::AsciiUpper(stmt.substr(i, j - i)));
    i = j;
  }
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (words.size() < want.size()) return false;
    size_t k = 0;
    for (std::string_view w : want) {
      if (words[k++] != w) return false;
    }
    return true;
  };
  return is({"CREATE", "TABLE"}) || is({"CREATE", "INDEX"}) || is({"CREATE", "UNIQUE", "INDEX"}) ||
         is({"CREATE", "TRIGGER"}) || is({"INSERT", "INTO"});
}

// Bounds the statement text put into an error: 200 bytes pass whole, 201 become the first 200 and
// "...".
std::string Excerpt(std::string_view stmt) {
  constexpr size_t kMax = 200;
  if (stmt.size() <= kMax) return std::string(stmt);
  std::string out;
  out.reserve(kMax + 3);
  out.append(stmt.substr(0, kMax)).append("...");
  return out;
}

// Runs one statement behind two gates: its leading keywords here, then the authorizer, which
// SQLite calls while preparing it.
base::Status ExecOne(sqlite3* db, const std::string& stmt) {
  if (!IsDumpStatement(stmt)) {
    return base::InvalidArgument("statement not allowed in a database dump");
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, stmt.data(), static_cast<int>(stmt.size()), &st, &tail);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  if (st == nullptr) return base::Ok();
  // SQLite compiles the first statement and points tail at what follows. Without this check a
  // second statement would be dropped silently.
  if (!base::TrimSpace(std::string_view(tail, stmt.data() + stmt.size() - tail)).empty()) {
    sqlite3_finalize(st);
    return base::InvalidArgument("more than one statement");
  }
  // Rows are discarded; the statement has finished its work when the step reports SQLITE_DONE.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  base::Status result;
  // The error is built before the finalize, while the connection still describes this failure.
  if (rc != SQLITE_DONE) result = SqliteError(db, rc);
  sqlite3_finalize(st);
  return result;
}

// The first line names the statement by its place and its first word, so that it says which
// statement was refused even where the statement's own text cannot be shown.
base::Error ExecFailed(const base::Error& cause, std::string_view stmt, size_t number) {
  const std::string_view trimmed = base::TrimSpace(stmt);
  const std::string word = base::AsciiUpper(trimmed.substr(0, trimmed.find_first_of(" \t\r\n(")));
  return base::Error(cause.code(),
                     fmt::format("test exec SQL failed: {} (statement {} of the dump, {})\n"
                                 "statement: {}",
                                 cause.message(), number, word, Excerpt(stmt)));
}

}  // namespace

// Appends each statement completed by this piece of text to `out`, trimmed and without its ";".
// Pieces may break anywhere: pending_ keeps the unfinished text, scanned_ how far it was read and
// quote_ the quote still open. After "VALUES('a;" the ";" is skipped as quoted, and a next piece
// "b');" completes the same statement.
void StatementSplitter::Feed(std::string_view text, std::vector<std::string>& out) {
  pending_.append(text);
  size_t start = 0;
  for (size_t i = scanned_; i < pending_.size(); ++i) {
    const char c = pending_[i];
    if (quote_ != 0) {
      if (c == quote_) quote_ = 0;  // a doubled quote closes and reopens: same state after
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote_ = c;
      continue;
    }
    if (c == '[') {
      quote_ = ']';
      continue;
    }
    if (c != ';') continue;
    // sqlite3_complete also knows trigger bodies, whose inner ";" do not end the statement.
    const char saved = pending_[i + 1];
    // The temporary NUL ends the C string just after this ";", so the text from start to i is
    // judged alone. If the ";" is the last character, this rewrites the string's own terminator
    // with the same value.
    pending_[i + 1] = '\0';
    const bool complete = sqlite3_complete(pending_.data() + start) != 0;
    pending_[i + 1] = saved;
    if (!complete) continue;
    std::string_view stmt = base::TrimSpace(std::string_view(pending_).substr(start, i - start));
    if (!stmt.empty()) out.emplace_back(stmt);
    start = i + 1;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (base::TrimSpace(pending_).empty()) {
    pending_.clear();
    scanned_ = 0;
  }
}

// Streams the dump through the splitter into one transaction on a fresh scratch file. An early
// return leaves that transaction uncommitted, and the handle closes with `db`.
base::Status ReplayDump(const std::string& dump_path, const std::string& scratch_path,
                        int64_t page_size) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(dump_path.c_str(), "rbe"), &std::fclose);
  if (!in) return base::OSError("open", dump_path, errno);
  // The file has to exist before the open below, whose flags do not include SQLITE_OPEN_CREATE.
  if (auto st = CreatePrivateFile(scratch_path); !st)
    return base::Wrap(st.error(), "open test database");
  auto opened = RawDB::Open(scratch_path, SQLITE_OPEN_READWRITE);
  if (!opened) return base::Wrap(opened.error(), "open test database");
  RawDB db = std::move(opened).value();
  // The page size has to be set before the first write fixes it, and the journal mode cannot
  // change inside a transaction, so BEGIN comes last.
  const std::string setup = fmt::format(
      "PRAGMA page_size={}; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN", page_size);
  if (auto st = db.Exec(setup.c_str()); !st) return base::Wrap(st.error(), "open test database");

  sqlite3_set_authorizer(db.db(), &Authorize, nullptr);
  StatementSplitter splitter;
  std::vector<std::string> stmts;
  std::string chunk(1 << 20, '\0');
  size_t number = 0;
  while (true) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
    if (n == 0 && std::ferror(in.get())) return base::OSError("read", dump_path, errno);
    if (n == 0) break;
    splitter.Feed(std::string_view(chunk.data(), n), stmts);
    for (const auto& stmt : stmts) {
      ++number;
      if (auto st = ExecOne(db.db(), stmt); !st) return ExecFailed(st.error(), stmt, number);
    }
    // Feed appends, so statements left here would run again with the next chunk.
    stmts.clear();
  }
  // Text left after the last chunk is a statement cut short. It gets the number after the last one
  // run.
  if (!base::TrimSpace(splitter.Rest()).empty()) {
    return ExecFailed(base::InvalidArgument("statement without its closing \";\""), splitter.Rest(),
                      number + 1);
  }
  sqlite3_set_authorizer(db.db(), nullptr, nullptr);
  if (auto st = db.Exec("COMMIT"); !st) return base::Wrap(st.error(), "test exec SQL failed");
  return db.Close();
}

// Checks a replayed or copied database, empties its sessions and brings its schema up to
// live_version. The checks run in order of need: a sound file, some tables, a version table, then
// the version itself.
base::Status PrepareRestoredDatabase(const std::string& scratch_path, int64_t live_version) {
  constexpr std::string_view kFailed = "restore verification failed";
  int64_t version = 0;
  {
    auto opened = RawDB::Open(scratch_path, SQLITE_OPEN_READWRITE);
    if (!opened) return base::Wrap(opened.error(), "open test database");
    RawDB db = std::move(opened).value();
    // The first row of the integrity check is "ok" for a sound file, else the first problem.
    sqlite3_stmt* st = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(db.db(), "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(st, 0);
      verdict = p != nullptr ? reinterpret_cast<const char*>(p) : "";
    } else {
      // Reached when the check could not be prepared or gave no row; the connection's message then
      // serves as the verdict and fails the comparison below.
      verdict = sqlite3_errmsg(db.db());
    }
    sqlite3_finalize(st);
    if (verdict != "ok") {
      return base::FailedPrecondition(fmt::format("{}: integrity check: {}", kFailed, verdict));
    }
    // A database without tables passes the integrity check, so emptiness needs a test of its own.
    auto tables = db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
    if (!tables) return base::Wrap(tables.error(), "verify test database");
    if (*tables == 0) {
      return base::FailedPrecondition(fmt::format("{}: no tables found in backup", kFailed));
    }
    auto has_version = db.QueryInt(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'");
    if (!has_version) return base::Wrap(has_version.error(), "verify test database");
    if (*has_version == 0) {
      return base::FailedPrecondition(fmt::format("{}: backup holds no schema version", kFailed));
    }
    // MAX over an empty table is NULL; COALESCE turns it into 0, which counts as older than every
    // migration.
    auto v = db.QueryInt("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!v) return base::Wrap(v.error(), "verify test database");
    version = *v;
    // Migrations only lead forward: with a live version of 7, a backup at 8 is refused and one at
    // 5 goes on to be migrated.
    if (version > live_version) {
      return base::FailedPrecondition(
          fmt::format("{}: backup schema version {} is newer than this node's ({})", kFailed,
                      version, live_version));
    }
    // Session rows are removed so that a token recorded in the backup does not work again after a
    // restore. A backup without this table is accepted.
    auto has_sessions =
        db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='sessions'");
    if (has_sessions && *has_sessions > 0) {
      if (auto st2 = db.Exec("DELETE FROM sessions"); !st2) {
        return base::Wrap(st2.error(), "verify test database");
      }
    }
    // The raw handle is closed before Store::Open opens the same file.
    VT_TRY(db.Close());
  }
  if (version < live_version) {
    // A backup of an older schema gets the migrations this node has applied since.
    auto migrated = Store::Open(scratch_path, {.max_connections = 1});
    if (!migrated) return base::Wrap(migrated.error(), fmt::format("{}: migrate backup", kFailed));
    VT_TRY((*migrated)->Close());
  }
  return base::Ok();
}

}  // namespace vt::store
