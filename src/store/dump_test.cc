/*
 * Checks the SQL dump and the way back from it: the text of a dump, its replay onto a scratch
 * file, the preparation of that file, and the copy and restore of the live database. The usual
 * path is Dump to a text file, ReplayDump into a scratch database, PrepareRestoredDatabase on the
 * result, and RestoreDatabaseFrom over the open store. RoundTrip covers the first three steps,
 * while ReplayText feeds in hand-written SQL that a real dump would not contain. The number
 * formatter and the statement splitter are tested without a database.
 */
#include "store/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "store/raw_db.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"

namespace vt::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins the pieces in the order they arrive. A failed dump is recorded as a test failure and
// whatever text came before it is returned.
std::string Dump(Store& s) {
  std::string text;
  auto st = DumpDatabase(s, [&](std::string_view piece) {
    text.append(piece);
    return base::Ok();
  });
  EXPECT_OK(st);
  return text;
}

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the file is complete before a replay opens it.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Returns only the permission bits, or -1 for a missing file, which no real mode can equal.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class DumpTest : public StoreFixture {
 protected:
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  void Exec(std::string_view sql, const std::vector<Value>& params = {}) {
    auto r = db().Exec(sql, params);
    ASSERT_OK(r);
  }
  // Dumps the live database, replays it on a scratch file and checks it for a restore.
  base::Status RoundTrip(const std::string& scratch) {
    const std::string dump = dir_.Join("dump.sql");
    WriteText(dump, Dump(db()));
    VT_TRY(ReplayDump(dump, scratch, 4096));
    // The scratch database was dumped from the live one, so the live version is the highest that
    // the preparation has to accept.
    VT_ASSIGN_OR_RETURN(int64_t version, db().SchemaVersion());
    return PrepareRestoredDatabase(scratch, version);
  }
  // The same two file names serve each call, so a test can loop over cases; ReplayDump removes the
  // former scratch file first.
  base::Status ReplayText(std::string_view sql) {
    const std::string dump = dir_.Join("crafted.sql");
    WriteText(dump, sql);
    return ReplayDump(dump, dir_.Join("scratch.db"), 4096);
  }
};

TEST(FloatLiteralTest, ShortestFormReadsBackAsReal) {
  // The values sit on both sides of the switch to exponent form: 123456.0 has exponent 5 and stays
  // plain, 1e6 has 6 and does not, and 0.0001 with exponent -4 is still plain.
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0.5, "0.5"},     {1e6, "1e+06"},     {2.5e-7, "2.5e-07"},          {123456.0, "123456.0"},
      {-3.25, "-3.25"}, {0.0001, "0.0001"}, {1234567.5, "1.2345675e+06"}, {0.1, "0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatLiteral(c.v), c.want);
  }
}

TEST_F(DumpTest, ValuesAreWrittenByKindAndTextsVerbatim) {
  // The columns have no declared type, so SQLite stores the values as they are bound and 1000000.0
  // stays a REAL.
  Exec("CREATE TABLE t (a, b, c, d, e, f, g)");
  Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
       {"it's", Blob{std::string("\x00\xAB", 2)}, nullptr, -5, 0.5, 1000000.0,
        "line one\nline two; still text"});
  Exec("CREATE TABLE empty (x)");
  const std::string dump = Dump(db());
  EXPECT_THAT(dump, HasSubstr("INSERT INTO \"t\" VALUES ('it''s', X'00AB', NULL, -5, 0.5, 1e+06, "
                              "'line one\nline two; still text');\n"));
  EXPECT_THAT(dump, HasSubstr("CREATE TABLE empty (x);\n"));
  // A table without rows appears only through its CREATE statement.
  EXPECT_THAT(dump, Not(HasSubstr("INSERT INTO \"empty\"")));
  // Stored time texts stay as stored.
  EXPECT_THAT(dump, HasSubstr("INSERT INTO \"schema_version\" VALUES (1, 'initial_schema', '"));
  EXPECT_THAT(dump, Not(HasSubstr(" +0000 UTC")));
}

TEST_F(DumpTest, SchemaObjectsComeInOrderWithoutInternalTables) {
  // AUTOINCREMENT makes SQLite keep an internal table named sqlite_sequence, and the insert below
  // gives it a row. Neither may show up in the dump.
  Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER)");
  Exec("INSERT INTO counter (n) VALUES (1)");
  Exec(
      "CREATE TRIGGER counter_guard AFTER INSERT ON counter BEGIN "
      "UPDATE counter SET n = n + 1 WHERE id = new.id; END");
  const std::string dump = Dump(db());
  EXPECT_THAT(dump, Not(HasSubstr("sqlite_")));
  const size_t last_create_table = dump.rfind("CREATE TABLE");
  const size_t first_insert = dump.find("INSERT INTO");
  const size_t last_insert = dump.rfind("INSERT INTO");
  // The test creates no index of its own, so the one found here comes from the store's schema.
  const size_t first_index = dump.find("CREATE INDEX");
  const size_t trigger = dump.find("CREATE TRIGGER counter_guard");
  ASSERT_NE(first_index, std::string::npos);
  ASSERT_NE(trigger, std::string::npos);
  EXPECT_LT(last_create_table, first_insert);
  // A failed find gives npos, which is larger than any size, so this also fails when the trigger's
  // body is missing.
  EXPECT_LT(dump.find("UPDATE counter", trigger), dump.size());  // the body is kept whole
  // The search runs backwards from the index. If no INSERT came before it, npos would make the
  // comparison fail.
  EXPECT_GT(first_index, dump.rfind("INSERT INTO", first_index));
  EXPECT_GT(trigger, last_insert);
  EXPECT_GT(trigger, first_index);
}

TEST_F(DumpTest, ReplayRebuildsTheSameDatabase) {
  // The semicolon inside the command must not be taken for the end of the INSERT.
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('c1', 'nightly', 'cd /srv; make')");
  Exec("CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT, n REAL, b BLOB)");
  // The lengths are given because both strings hold a NUL byte, at which a plain literal would
  // stop.
  Exec("INSERT INTO counter (n, b) VALUES (?, ?)", {123456.0, Blob{std::string("\0x\xff", 3)}});
  // The text is not a number, so the REAL column keeps it as text. Its NUL byte sends it through
  // the CAST form of the dump.
  Exec("INSERT INTO counter (n, b) VALUES (?, ?)", {std::string("nul\0inside", 10), nullptr});
  // The trigger is created after the rows, so it has not changed them. Were it to exist during the
  // replay, 123456.0 would come back as 123457.0 and the two dumps would differ.
  Exec(
      "CREATE TRIGGER counter_touch AFTER INSERT ON counter BEGIN "
      "UPDATE counter SET n = coalesce(n, 0) + 1 WHERE id = new.id; END");
  const std::string before = Dump(db());
  const std::string scratch = dir_.Join("scratch.db");
  auto st = RoundTrip(scratch);
  ASSERT_OK(st);
  EXPECT_EQ(Mode(scratch), 0600);

  // The scratch database dumps to exactly the same text: every value kept its type and bytes.
  auto copy = Store::Open(scratch);
  ASSERT_OK(copy);
  EXPECT_EQ(Dump(**copy), before);
  auto typed = (*copy)->QueryInt("SELECT COUNT(*) FROM counter WHERE typeof(n) = 'real'");
  ASSERT_OK(typed);
  // Only the first row counts, as the second holds text in the same column.
  EXPECT_EQ(*typed, 1);
}

// The copy kept before a restore is the way back if the restore goes wrong, so it must be there
// after a power cut right after it was made: its rename into place is synced.
TEST_F(DumpTest, ThePreRestoreCopySurvivesAPowerCutRightAfter) {
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('kept', 'kept job', 'true')");
  const std::string pre = dir_.Join("pre_restore.db");
  // Created before the copy, so that it is in place while the copy's file operations run.
  testing::FaultFs fs;
  ASSERT_OK(CopyDatabaseTo(db(), pre));
  fs.PowerCut();
  ASSERT_TRUE(base::FileExists(pre));
  // That the file exists is not enough: it must also open as a database and hold the row.
  auto copy = RawDB::Open(pre, SQLITE_OPEN_READONLY);
  ASSERT_OK(copy);
  auto kept = copy->QueryInt("SELECT COUNT(*) FROM cron_jobs WHERE id = 'kept'");
  ASSERT_OK(kept);
  EXPECT_EQ(*kept, 1);
}

TEST_F(DumpTest, RestoreReplacesTheLiveContentOnTheOpenStore) {
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('old', 'old job', 'true')");
  // The session has no user, so it needs no user row, and its expiry lies far ahead, so that it
  // does not vanish merely by running out.
  Exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t', NULL, '2099-01-01')");
  const std::string scratch = dir_.Join("scratch.db");
  ASSERT_OK(RoundTrip(scratch));
  // The live data now differs from the scratch file in both directions: "old" exists only there
  // and "new" only here. The counts after the restore can therefore tell which content is being
  // read.
  Exec("DELETE FROM cron_jobs");
  Exec("INSERT INTO cron_jobs (id, name, command) VALUES ('new', 'new job', 'true')");

  const std::string pre = dir_.Join("pre_restore.db");
  ASSERT_OK(CopyDatabaseTo(db(), pre));
  EXPECT_EQ(Mode(pre), 0600);
  auto st = RestoreDatabaseFrom(db(), scratch);
  ASSERT_OK(st);

  // The open store reads the restored rows at once; sessions from the backup are gone.
  auto ids = db().QueryInt("SELECT COUNT(*) FROM cron_jobs WHERE id = 'old'");
  auto gone = db().QueryInt("SELECT COUNT(*) FROM cron_jobs WHERE id = 'new'");
  auto sessions = db().QueryInt("SELECT COUNT(*) FROM sessions");
  ASSERT_TRUE(ids && gone && sessions);
  EXPECT_EQ(*ids, 1);
  EXPECT_EQ(*gone, 0);
  EXPECT_EQ(*sessions, 0);
  // The restore replaced the content underneath open connections, so the database is checked
  // through the same store.
  auto integrity = db().QueryRow("PRAGMA integrity_check", {}, [](Row& row) {
    EXPECT_EQ(row.Text(0), "ok");
    return base::Ok();
  });
  EXPECT_OK(integrity);

  // The pre-restore copy holds the data as it was.
  auto old = Store::Open(pre);
  ASSERT_OK(old);
  // The copy was made after "new" was added and before the restore, so it must still hold that
  // row.
  auto n = (*old)->QueryInt("SELECT COUNT(*) FROM cron_jobs WHERE id = 'new'");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(DumpTest, ReplayRefusesWhatADumpNeverHolds) {
  // Most cases begin with an acceptable CREATE TABLE, so the refusal has to come from the
  // statement after it. In "attach inside insert" the splitter must see two statements on one
  // line, and in "unterminated" the text ends inside a quote, so the last statement never becomes
  // complete.
  struct Case {
    std::string name;
    std::string sql;
  } cases[] = {
      {"attach", "CREATE TABLE a (x);\nATTACH DATABASE '/tmp/other.db' AS other;\n"},
      {"pragma", "CREATE TABLE a (x);\nPRAGMA writable_schema=ON;\n"},
      {"delete", "CREATE TABLE a (x);\nDELETE FROM a;\n"},
      {"attach inside insert", "CREATE TABLE a (x);\nINSERT INTO a VALUES (1); ATTACH 'x' AS y;\n"},
      {"view", "CREATE VIEW v AS SELECT 1;\n"},
      {"temp table", "CREATE TEMP TABLE a (x);\n"},
      {"function", "CREATE TABLE a (x);\nINSERT INTO a VALUES (randomblob(1000000000));\n"},
      {"load_extension", "CREATE TABLE a (x);\nINSERT INTO a VALUES (load_extension('x'));\n"},
      {"trigger that deletes",
       "CREATE TABLE a (x);\nCREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM a; END;\n"
       "INSERT INTO a VALUES (1);\n"},
      {"unterminated", "CREATE TABLE a (x);\nINSERT INTO a VALUES ('open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ReplayText(c.sql);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("test exec SQL failed: "));
    EXPECT_THAT(st.error().message(), HasSubstr("\nstatement: "));
  }
  // The refused ATTACH of the first case must not have left a file behind.
  EXPECT_FALSE(base::FileExists("/tmp/other.db"));
}

TEST_F(DumpTest, PreparationRefusesUnfitDatabases) {
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  } cases[] = {
      {"no table", "CREATE TABLE x (a);\n", ""},  // replaced below by an empty dump
      {"no schema version", "CREATE TABLE users (id);\n", "backup holds no schema version"},
      {"newer schema",
       "CREATE TABLE schema_version (version INTEGER, name TEXT);\n"
       "INSERT INTO schema_version VALUES (999, 'future');\n",
       "backup schema version 999 is newer than this node's"},
  };
  // A single newline holds no statement, so the replay succeeds and leaves a database without
  // tables for the preparation to refuse.
  cases[0].sql = "\n";
  cases[0].want = "restore verification failed: no tables found in backup";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The replay must succeed here, so that the refusal is known to come from the preparation.
    ASSERT_OK(ReplayText(c.sql));
    // The live version is given as 5, which makes 999 newer.
    auto st = PrepareRestoredDatabase(dir_.Join("scratch.db"), 5);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
  }
}

TEST_F(DumpTest, OlderSchemaIsMigratedForward) {
  const std::string dump = dir_.Join("dump.sql");
  WriteText(dump, Dump(db()));
  const std::string scratch = dir_.Join("scratch.db");
  ASSERT_OK(ReplayDump(dump, scratch, 4096));
  {
    // The inner block closes this connection before the preparation opens the same file.
    auto raw = RawDB::Open(scratch, SQLITE_OPEN_READWRITE);
    ASSERT_OK(raw);
    // Only the version records above 1 go; the tables keep the shape that the live schema gave
    // them.
    ASSERT_OK(raw->Exec("DELETE FROM schema_version WHERE version > 1"));
  }
  auto live = db().SchemaVersion();
  ASSERT_OK(live);
  auto st = PrepareRestoredDatabase(scratch, *live);
  ASSERT_OK(st);
  auto migrated = Store::Open(scratch);
  ASSERT_OK(migrated);
  auto v = (*migrated)->SchemaVersion();
  ASSERT_OK(v);
  // Reaching the live version shows that the missing steps were recorded again.
  EXPECT_EQ(*v, *live);
}

TEST(StatementSplitterTest, CutsAtCompleteStatementsInAnyChunking) {
  // The semicolons to be passed over stand in a quoted identifier, in a string next to a doubled
  // quote, and in a trigger body, where only the one after END finishes the statement.
  const std::string text =
      "CREATE TABLE \"a;b\" (x);\n"
      "INSERT INTO \"a;b\" VALUES ('x;y', 'it''s; fine');\n"
      "CREATE TRIGGER t AFTER INSERT ON \"a;b\" BEGIN INSERT INTO log VALUES (1); "
      "INSERT INTO log VALUES (2); END;\n\n";
  const std::vector<std::string> want = {
      "CREATE TABLE \"a;b\" (x)", "INSERT INTO \"a;b\" VALUES ('x;y', 'it''s; fine')",
      "CREATE TRIGGER t AFTER INSERT ON \"a;b\" BEGIN INSERT INTO log VALUES (1); "
      "INSERT INTO log VALUES (2); END"};
  // Pieces of one byte put a boundary at every position, even between the two halves of a doubled
  // quote; the last size feeds the whole text at once.
  for (size_t chunk : {size_t{1}, size_t{7}, text.size()}) {
    SCOPED_TRACE(chunk);
    StatementSplitter s;
    std::vector<std::string> got;
    for (size_t i = 0; i < text.size(); i += chunk) s.Feed(text.substr(i, chunk), got);
    EXPECT_EQ(got, want);
    // The newline characters after the last statement stay behind, so the rest is trimmed before
    // the check.
    EXPECT_TRUE(base::TrimSpace(s.Rest()).empty());
  }
}

}  // namespace
}  // namespace vt::store
