#include "ftp/quota.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vt::ftp {
namespace {

TEST(DiskBoundTest, TheSmallerBoundNamesTheRefusal) {
  struct Case {
    int64_t ftp_mb, user_mb, bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, ""},
      {-3, 0, 0, ""},
      {5, 0, 5 * kMiB, "Disk quota exceeded"},
      {0, 7, 7 * kMiB, "Disk limit of this user reached (7 MB)"},
      {5, 7, 5 * kMiB, "Disk quota exceeded"},
      {9, 7, 7 * kMiB, "Disk limit of this user reached (7 MB)"},
      {7, 7, 7 * kMiB, "Disk quota exceeded"},
      // Too large to count in bytes: no bound rather than an overflowed one.
      {INT64_MAX, 0, 0, ""},
  };
  for (const Case& c : cases) {
    const DiskBound b = BoundOf(c.ftp_mb, c.user_mb);
    EXPECT_EQ(b.bytes, c.bytes) << c.ftp_mb << " " << c.user_mb;
    EXPECT_EQ(b.text, c.text) << c.ftp_mb << " " << c.user_mb;
  }
}

TEST(UploadChargeTest, UploadsOfOneAccountShareItsBound) {
  UploadCounters counters;
  // Two uploads begin while the root holds 1,000 bytes of a 3,000-byte bound.
  UploadCharge a(counters.For("alice"), 3000);
  UploadCharge b(counters.For("alice"), 3000);
  a.SetUsed(1000);
  b.SetUsed(1000);
  EXPECT_TRUE(a.Take(1500));
  EXPECT_FALSE(b.Take(600));  // 1,000 + 1,500 + 600 is past the bound; nothing is charged
  EXPECT_TRUE(b.Take(500));   // exactly at the bound
  EXPECT_FALSE(a.Take(1));
  // An upload abandoned (its file removed) frees what it charged for the others.
  b.GiveBack();
  EXPECT_TRUE(a.Take(500));
  EXPECT_FALSE(a.Take(1));
  // Another account has its own counter; an upload that begins later measured the bytes
  // already written, and only what comes after them counts again.
  UploadCharge other(counters.For("bob"), 3000);
  EXPECT_TRUE(other.Take(3000));
  UploadCharge later(counters.For("alice"), 3000);
  later.SetUsed(3000 - 100);
  EXPECT_TRUE(later.Take(100));
  EXPECT_FALSE(later.Take(1));
}

}  // namespace
}  // namespace vt::ftp
