#include "maildir/message_cache.h"

#include <gtest/gtest.h>

namespace vt::maildir {
namespace {

std::shared_ptr<const CachedHeaders> Entry(int64_t size, std::string line) {
  return std::make_shared<const CachedHeaders>(CachedHeaders{size, {std::move(line)}});
}

TEST(MessageCacheTest, EntriesFollowTheBaseNameAndTheSize) {
  MessageCache cache;
  cache.Store("m", Entry(10, "SUBJECT: A"));
  // A flag change renames the file but keeps its entry; another size makes it stale.
  ASSERT_NE(cache.Find("m:2,S", 10), nullptr);
  EXPECT_EQ(cache.Find("m:2,S", 10)->lines[0], "SUBJECT: A");
  EXPECT_EQ(cache.Find("m", 11), nullptr);
  EXPECT_EQ(cache.Find("n", 10), nullptr);
  cache.Store("m:2,FS", Entry(11, "SUBJECT: B"));
  EXPECT_EQ(cache.Find("m", 11)->lines[0], "SUBJECT: B");
  EXPECT_EQ(cache.size(), 1u);

  // Retain keeps only what the listing still shows with the same size.
  cache.Store("gone", Entry(1, ""));
  cache.Store("resized", Entry(5, ""));
  cache.Retain({{"m:2,T", 11, true}, {"resized", 6, false}});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.Find("m", 11), nullptr);
  EXPECT_EQ(cache.Find("resized", 5), nullptr);
}

TEST(MessageCacheTest, ListingsHoldOnlyForTheirSettledChangeTime) {
  constexpr int64_t kSecond = 1'000'000'000;
  MessageCache cache;
  cache.StoreListing("/d", 100 * kSecond, 102 * kSecond, {{"a", 1, false}});
  ASSERT_NE(cache.FindListing("/d", 100 * kSecond), nullptr);
  EXPECT_EQ(cache.FindListing("/d", 100 * kSecond)->at(0).name, "a");
  EXPECT_EQ(cache.FindListing("/d", 101 * kSecond), nullptr);
  EXPECT_EQ(cache.FindListing("/e", 100 * kSecond), nullptr);
  // Read within a second of the change: another change may share its time, so it never holds.
  cache.StoreListing("/d", 100 * kSecond, 100 * kSecond + kSecond / 2, {{"a", 1, false}});
  EXPECT_EQ(cache.FindListing("/d", 100 * kSecond), nullptr);
}

}  // namespace
}  // namespace vt::maildir
