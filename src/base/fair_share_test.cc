#include "base/fair_share.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::base {
namespace {

TEST(FairShareTest, RuleTable) {
  struct Case {
    size_t cap, held, mine, owners;
    bool want;
    size_t amount = 1;
  };
  const Case cases[] = {
      {0, 5, 5, 1, true},     // no pool
      {10, 0, 0, 1, true},    // empty pool
      {10, 7, 7, 1, true},    // alone, the reserve still whole after this one
      {10, 8, 8, 1, false},   // alone at three quarters
      {10, 8, 0, 2, true},    // a newcomer takes from the reserve
      {10, 9, 1, 2, true},    // and again, below its fair five
      {10, 10, 2, 2, false},  // the pool is full
      {10, 9, 7, 2, false},   // the reserve goes to those below their fair part
      {10, 9, 4, 2, true},
      {10, 9, 5, 2, false},
      {512, 384, 384, 1, false},
      {512, 384, 0, 2, true},
      {3, 2, 2, 1, true},  // too small a pool for a reserve
      // Several units at once (the bytes of a piece of a message), by the same rule.
      {100, 0, 0, 1, true, 75},    // alone, up to three quarters
      {100, 0, 0, 1, false, 76},   // past three quarters
      {100, 70, 70, 1, false, 6},  // past three quarters from below
      {100, 70, 0, 2, true, 30},   // a newcomer takes the reserve up to its fair part
      {100, 75, 75, 2, false, 1},  // the largest owner at its share
      {100, 60, 0, 2, false, 41},  // more than is free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.cap << " " << c.held << " " << c.mine << " " << c.owners << " " << c.amount);
    EXPECT_EQ(MayTakeShare(c.cap, c.held, c.mine, c.owners, c.amount), c.want);
  }
}

TEST(FairShareTest, PoolKeepsRoomForALaterOwner) {
  SharePool pool(8);
  int a = 0;
  while (pool.TryTake("a")) ++a;
  EXPECT_EQ(a, 6);
  EXPECT_TRUE(pool.TryTake("b"));
  EXPECT_TRUE(pool.TryTake("b"));
  EXPECT_FALSE(pool.TryTake("c"));  // full
  // A unit given back goes to the owner below its fair part, not to the largest.
  pool.Release("a");
  EXPECT_FALSE(pool.MayTake("a"));
  EXPECT_TRUE(pool.TryTake("b"));
  EXPECT_EQ(pool.held_by("a"), 5u);
  EXPECT_EQ(pool.held_by("b"), 3u);
  for (int i = 0; i < 5; ++i) pool.Release("a");
  EXPECT_EQ(pool.held_by("a"), 0u);
  EXPECT_EQ(pool.held(), 3u);
}

}  // namespace
}  // namespace vt::base
