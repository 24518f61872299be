// Statements are kept prepared per connection and reused; reuse must behave as a fresh statement.
#include <gtest/gtest.h>

#include <string>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

class StmtCacheTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(db().Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
  }
  int64_t Count() {
    auto n = db().QueryInt("SELECT COUNT(*) FROM t");
    EXPECT_OK(n);
    return n ? *n : -1;
  }
};

// A one-row read leaves its statement mid-result; kept for reuse, it must not keep reading the
// old snapshot, or a change made through another handle would stay invisible.
TEST_F(StmtCacheTest, ReusedReadsSeeWritesOfOtherHandles) {
  auto other = Store::Open(dir_.Join("vantrell.db"), {.clock = &clock_});
  ASSERT_OK(other);
  ASSERT_OK(db().Exec("INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  auto read_a = [&] {
    int64_t v = -1;
    EXPECT_OK(
        db().QueryRow("SELECT v FROM t WHERE k = ? OR k = 'b' ORDER BY k", {"a"}, [&](Row& row) {
          v = row.Int(0);
          return row.status();
        }));
    return v;
  };
  for (int64_t want : {1, 10, 100}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE((*other)->Exec("UPDATE t SET v = ? WHERE k = 'a'", {want}));
    EXPECT_EQ(read_a(), want);
  }
  ASSERT_TRUE((*other)->Exec("DELETE FROM t"));
  EXPECT_EQ(Count(), 0);
}

TEST_F(StmtCacheTest, BindingsOfAnEarlierRunDoNotCarryOver) {
  ASSERT_OK(db().Exec("INSERT INTO t VALUES (?, ?)", {"x", int64_t{7}}));
  // The same text with its second parameter left unbound inserts NULL, not the earlier 7.
  {
    auto stmt = db().Prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_OK(stmt);
    ASSERT_OK(stmt->Bind(1, Value("y")));
    ASSERT_OK(stmt->Run());
  }
  auto nulls = db().QueryInt("SELECT COUNT(*) FROM t WHERE v IS NULL");
  ASSERT_OK(nulls);
  EXPECT_EQ(*nulls, 1);
}

TEST_F(StmtCacheTest, NestedRunsOfOneTextAndMoreTextsThanTheCacheHolds) {
  ASSERT_OK(db().Exec("INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)"));
  // Inside a query's callback the same statement text runs again on the same connection.
  int64_t outer_rows = 0, inner_total = 0;
  ASSERT_OK(db().Query("SELECT v FROM t ORDER BY k", {}, [&](Row& row) -> base::Status {
    ++outer_rows;
    const int64_t v = row.Int(0);
    return db().Query("SELECT v FROM t ORDER BY k", {}, [&](Row& inner) {
      inner_total += inner.Int(0) * v;
      return inner.status();
    });
  }));
  EXPECT_EQ(outer_rows, 3);
  EXPECT_EQ(inner_total, 36);  // (1 + 2 + 3) * (1 + 2 + 3)
  // Many distinct texts, twice over: the oldest are dropped and prepared again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      auto n = db().QueryInt("SELECT COUNT(*) + " + std::to_string(i) + " FROM t");
      ASSERT_OK(n);
      EXPECT_EQ(*n, 3 + i);
    }
  }
  EXPECT_OK(db().Close());
}

}  // namespace
}  // namespace vt::store
