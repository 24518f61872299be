/*
 * Checks the store against a real SQLite table: how times turn into text and back, how typed reads
 * and constraint failures report errors, and how column updates and paging build their SQL. The
 * time and path tests call free functions and need no database. The others derive from
 * StoreRowsTest, whose SetUp adds the table t to the fixture's store, and each inserts the rows it
 * needs. Expected error texts are compared word for word, so a change of wording in the store
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/conn.h"
#include "store/store.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

// Trailing zeros of the fraction go, and a zero fraction takes its point along: 500'000'000 ns
// prints ".5", while 1 ns keeps all nine digits. A default Time prints as year 1, not 1970.
TEST(StoreTimeText, FormatsUtcWithTrimmedFraction) {
  const base::Time t = *base::Time::FromCivil(2026, 12, 14, 16, 12, 2, 500'000'000);
  EXPECT_EQ(FormatStoreTime(t), "2026-12-14 16:12:02.5 +0000 UTC");
  EXPECT_EQ(FormatStoreTime(base::Time::FromUnix(t.Unix())), "2026-12-14 16:12:02 +0000 UTC");
  EXPECT_EQ(FormatStoreTime(base::Time()), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatStoreTime(base::Time::FromUnix(0, 1)), "1970-01-01 00:00:00.000000001 +0000 UTC");
}

// The time is given at an offset of 3600 seconds, so 06:02:09.999 becomes 05:02:09 UTC. The
// fraction is cut, not rounded, and parsing the text back therefore gives the whole second.
TEST(StoreTimeText, SQLTimestampIsCurrentTimestampForm) {
  const base::Time t = *base::Time::FromCivil(2026, 1, 4, 6, 2, 9, 999'000'000, 3600);
  EXPECT_EQ(FormatSQLTimestamp(t), "2026-01-04 05:02:09");
  EXPECT_EQ(*ParseStoreTime(FormatSQLTimestamp(t)), base::Time::FromUnix(t.Unix()));
}

TEST(StoreTimeText, ParsesEveryAcceptedForm) {
  const base::Time base = *base::Time::FromCivil(2026, 12, 14, 16, 12, 2);
  struct Case {
    const char* text;
    base::Time want;
  };
  // Offsets are subtracted to reach UTC: 21:42:02 at +0530 is 16:12:02. Text from "m=" on does not
  // change the result, a missing zone means UTC, and missing seconds count as zero, hence base
  // minus 2 s.
  const Case cases[] = {
      {"2026-12-14 16:12:02 +0000 UTC", base},
      {"2026-12-14 16:12:02.5 +0000 UTC", base + std::chrono::milliseconds(500)},
      {"2026-12-14 17:12:02 +0100 CET", base},
      {"2026-12-14 21:42:02 +0530 +0530", base},
      {"2026-12-14 16:12:02.25 +0000 UTC m=+12.000000001", base + std::chrono::milliseconds(250)},
      {"  2026-12-14 16:12:02 +0000 UTC  ", base},
      {"2026-12-14 18:12:02+02:00", base},
      {"2026-12-14T11:12:02.000000001-05:00", base + std::chrono::nanoseconds(1)},
      {"2026-12-14 16:12:02", base},
      {"2026-12-14T16:12:02Z", base},
      {"2026-12-14T16:12:02.123Z", base + std::chrono::milliseconds(123)},
      {"2026-12-14 16:12", base - std::chrono::seconds(2)},
      {"2026-12-14T16:12", base - std::chrono::seconds(2)},
      {"2026-12-14", *base::Time::FromCivil(2026, 12, 14, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseStoreTime(c.text);
    ASSERT_OK(t);
    EXPECT_EQ(*t, c.want);
  }
  // Near misses: month 13, hour 25, a numeric offset after a space without a zone name, ten
  // fraction digits, a doubled Z and a bare number.
  for (const char* bad :
       {"", "yesterday", "2026-13-01", "2026-12-14 16:12:02 +0000", "2026-12-14 25:00:00",
        "2026-12-14 16:12:02.1234567891 +0000 UTC", "2026-12-14 16:12:02ZZ", "1800000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseStoreTime(bad));
  }
}

// A backslash separates directories just as a slash does, a file in the root gives "/", and a bare
// file name gives ".".
TEST(StoreDbDir, FindsTheDirectoryOfAPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c :
       {Case{"vantrell.db", "."}, Case{"/var/lib/a/b.db", "/var/lib/a"},
        Case{"/var/lib/a\\b.db", "/var/lib/a"}, Case{"/b.db", "/"}, Case{"data/x.db", "data"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DbDir(c.path), c.want);
  }
}

class StoreRowsTest : public StoreFixture {
 protected:
  // The fixture's SetUp runs first, as store_ is used right after it. The column named odd"col,
  // written with a doubled quote in SQL, exercises identifier quoting.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(
        store_->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                     "n INTEGER DEFAULT 0, r REAL DEFAULT 0, flag INTEGER DEFAULT 1, "
                     "ref TEXT, \"odd\"\"col\" TEXT DEFAULT '', at DATETIME, b BLOB)"));
  }
};

TEST_F(StoreRowsTest, TypedReadsAndTheirFailures) {
  const base::Time at = *base::Time::FromCivil(2026, 12, 14, 16, 12, 2, 500'000'000);
  ASSERT_OK(
      store_->Exec("INSERT INTO t (id, name, n, r, flag, ref, at, b) VALUES "
                   "(?, ?, ?, ?, ?, ?, ?, ?)",
                   {"a", "x", int64_t{1} << 40, 1.5, true, std::optional<std::string>(), at,
                    Blob{std::string("\0\1", 2)}}));
  // A failed read is remembered in the row's status, so the NULL read comes last. The callback
  // returns Ok, yet QueryRow still fails with that remembered error.
  auto st = store_->QueryRow("SELECT id, n, r, flag, ref, at, b, n FROM t", {}, [&](Row& r) {
    EXPECT_EQ(r.Text(0), "a");
    EXPECT_EQ(r.Int(1), int64_t{1} << 40);
    EXPECT_EQ(r.Double(2), 1.5);
    EXPECT_TRUE(r.Bool(3));
    EXPECT_EQ(r.OptText(4), std::nullopt);
    EXPECT_EQ(r.Time(5), at);
    EXPECT_EQ(r.Text(5), "2026-12-14T16:12:02.5Z");  // a time column read as text
    EXPECT_EQ(r.Blob(6), std::string("\0\1", 2));
    EXPECT_OK(r.status());
    EXPECT_EQ(r.Text(4), "");  // NULL into a plain text field
    EXPECT_FALSE(r.status());
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "sql: Scan error on column index 4, name \"ref\": converting NULL to string is "
            "unsupported");

  // Neither 2 as a boolean nor text in an integer column converts. SQLite keeps 'abc' as text
  // despite the column's INTEGER type.
  ASSERT_OK(store_->Exec("UPDATE t SET flag = 2, n = 'abc'"));
  st = store_->QueryRow("SELECT flag FROM t", {}, [](Row& r) {
    r.Bool(0);
    return base::Ok();
  });
  EXPECT_FALSE(st);
  st = store_->QueryRow("SELECT n FROM t", {}, [](Row& r) {
    r.Int(0);
    return base::Ok();
  });
  EXPECT_FALSE(st);

  auto none =
      store_->QueryRow("SELECT id FROM t WHERE id = ?", {"zzz"}, [](Row&) { return base::Ok(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoRows);
  EXPECT_TRUE(IsNoRows(base::Wrap(none.error(), "get thing")));
  // Only the store's own error counts, not one that reads like it.
  EXPECT_FALSE(IsNoRows(base::NotFound(std::string(kNoRows))));
}

TEST_F(StoreRowsTest, ErrorsKeepSqliteText) {
  ASSERT_OK(store_->Exec("INSERT INTO t (id, name) VALUES ('a', 'x')"));
  auto dup = store_->Exec("INSERT INTO t (id, name) VALUES ('a', 'y')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");
  EXPECT_EQ(dup.error().code(), base::ErrorCode::kAlreadyExists);
  EXPECT_TRUE(base::IsUniqueViolation(dup.error()));
  auto null = store_->Exec("INSERT INTO t (id) VALUES ('b')");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "NOT NULL constraint failed: t.name");
  // Two statements in one Exec are refused before the first takes effect: the count below still
  // finds the row.
  auto two = store_->Exec("DELETE FROM t; DROP TABLE t");
  EXPECT_FALSE(two);
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM t"), 1);
  // One placeholder with no value is an error, not a NULL.
  auto args = store_->Exec("DELETE FROM t WHERE id = ?", {});
  EXPECT_FALSE(args);
}

TEST_F(StoreRowsTest, ColumnUpdateWritesOnlyAllowListedColumns) {
  static constexpr std::string_view kAllowed[] = {"name", "n", "flag", "ref", "odd\"col", "at"};
  static constexpr std::string_view kNullable[] = {"ref"};
  const ColumnUpdate refuse{
      .table = "t", .allowed = kAllowed, .null_if_empty = kNullable, .stamp_column = "at"};
  // The second spec drops unknown keys instead of refusing them, fails when no key is left, and
  // writes no time stamp.
  ColumnUpdate ignore = refuse;
  ignore.unknown = ColumnUpdate::Unknown::kIgnore;
  ignore.nothing = ColumnUpdate::Nothing::kFail;
  ignore.stamp_column = {};
  ASSERT_OK(store_->Exec("INSERT INTO t (id, name, ref) VALUES ('a', 'x', 'r1')"));
  // Reads the table's single row as text joined by "|", with NULL shown as "NULL" or "-".
  auto row = [&] {
    std::string out;
    EXPECT_OK(store_->QueryRow(
        "SELECT name, n, flag, COALESCE(ref, 'NULL'), \"odd\"\"col\", COALESCE(at, '-') FROM t", {},
        [&](Row& r) {
          for (int i = 0; i < r.ColumnCount(); ++i) out += r.Text(i) + "|";
          return base::Ok();
        }));
    return out;
  };
  auto changes = [](const char* json) {
    return *ChangesFromJSON(nlohmann::ordered_json::parse(json));
  };
  struct Case {
    const char* name;
    const ColumnUpdate& spec;
    const char* json;
    const char* error;  // "" for success
    int64_t rows;
    const char* after;
  };
  // The cases share one row and run in order, so each `after` builds on the earlier writes. The
  // stamp set by "values and stamp" stays, since the later cases use the spec without a stamp
  // column. The refused keys are reported sorted, though the JSON has pid before id.
  const Case cases[] = {
      {"refused key writes nothing", refuse, R"({"name":"y","pid":3,"id":"z"})",
       "disallowed columns: id, pid", 0, "x|0|1|r1||-|"},
      {"nothing allowed succeeds", refuse, "{}", "", 0, "x|0|1|r1||-|"},
      {"nothing allowed fails", ignore, R"({"id":"z"})", "no valid fields to update", 0,
       "x|0|1|r1||-|"},
      {"values and stamp", refuse, R"({"name":"y","n":7,"flag":false,"odd\"col":"q"})", "", 1,
       "y|7|0|r1|q|2027-01-15 08:00:00 +0000 UTC|"},
      {"empty reference is NULL", ignore, R"({"ref":"","id":"z"})", "", 1,
       "y|7|0|NULL|q|2027-01-15 08:00:00 +0000 UTC|"},
      {"injection stays a value", ignore, R"({"name":"x' ; DROP TABLE t; --"})", "", 1,
       "x' ; DROP TABLE t; --|7|0|NULL|q|2027-01-15 08:00:00 +0000 UTC|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = store_->UpdateColumns(c.spec, "a", changes(c.json));
    if (*c.error != '\0') {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    } else {
      ASSERT_OK(res);
      EXPECT_EQ(*res, c.rows);
    }
    EXPECT_EQ(row(), c.after);
  }
  // An id that matches nothing is a success with 0 rows; telling it from a change is left to the
  // caller.
  auto missing = store_->UpdateColumns(refuse, "nope", changes(R"({"name":"z"})"));
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, 0);
  EXPECT_FALSE(ChangesFromJSON(nlohmann::ordered_json::parse(R"({"name":[1]})")));
}

TEST_F(StoreRowsTest, PagingAppendsLimitOnlyAboveZero) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_OK(store_->Exec("INSERT INTO t (id, name) VALUES (?, 'x')", {id}));
  }
  struct Case {
    int64_t offset, limit;
    std::string want;
  };
  // An offset without a positive limit has no effect: {5, 0} still lists all three rows. {1, 1}
  // skips "a" and takes "b", and an offset past the end gives an empty list.
  for (const Case& c : {Case{0, 0, "abc"}, Case{5, 0, "abc"}, Case{1, 1, "b"}, Case{2, 5, "c"},
                        Case{-3, -1, "abc"}, Case{9, 2, ""}}) {
    // Folds both numbers into one for the trace: offset 2 and limit 5 show as 205.
    SCOPED_TRACE(c.offset * 100 + c.limit);
    std::string sql = "SELECT id FROM t ORDER BY id";
    std::vector<Value> params;
    AppendPaging(sql, params, c.offset, c.limit);
    std::string got;
    ASSERT_OK(store_->Query(sql, params, [&](Row& r) {
      got += r.Text(0);
      return base::Ok();
    }));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vt::store
