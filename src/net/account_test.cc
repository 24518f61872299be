#include "net/account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vt::net {
namespace {

AccountLimits SmallLimits() {
  AccountLimits l;
  l.connections = 3;
  l.connections_per_address = 2;
  l.bytes = 100;
  l.bytes_per_address = 60;
  l.bytes_trusted_reserve = 30;
  return l;
}

TEST(AccountTest, ConnectionCapsPerAddressAndNodeWide) {
  Account a(SmallLimits());
  struct Case {
    const char* host;
    size_t over;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 0, true},  {"10.0.0.1", 0, true},
      {"10.0.0.1", 0, false},                          // its address is at 2
      {"10.0.0.2", 0, true},  {"10.0.0.3", 0, false},  // the node is at 3
      {"10.0.0.3", 1, true},                           // one over, for a reclaimed slot
      {"10.0.0.4", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " over " + std::to_string(c.over));
    EXPECT_EQ(a.TakeConnection(c.host, c.over), c.want);
  }
  EXPECT_EQ(a.connections(), 4u);
  EXPECT_EQ(a.counters().refused_connections, 3u);
  a.ReleaseConnection("10.0.0.1");
  EXPECT_TRUE(a.TakeConnection("10.0.0.1", 1));
}

TEST(AccountTest, BytesKeepTheTrustedReserveAndThePerAddressShare) {
  Account a(SmallLimits());
  struct Case {
    const char* host;
    size_t n;
    Standing standing;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a", 61, Standing::kTrusted, false},    // over one address's share
      {"a", 50, Standing::kAnonymous, true},   // 50 of the 70 anonymous may take
      {"b", 30, Standing::kAnonymous, false},  // would eat into the reserve
      {"b", 20, Standing::kAnonymous, true},   // anonymous room now spent
      {"c", 1, Standing::kAnonymous, false},
      {"c", 30, Standing::kTrusted, true},  // the reserve is there for the trusted
      {"c", 1, Standing::kTrusted, false},  // and the node is full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.n));
    EXPECT_EQ(a.TakeBytes(c.host, c.n, c.standing), c.want);
  }
  EXPECT_EQ(a.bytes(), 100u);
  EXPECT_EQ(a.counters().refused_bytes, 4u);
  a.ReleaseBytes("a", 50);
  EXPECT_EQ(a.bytes_of("a"), 0u);
  EXPECT_FALSE(a.TakeBytes("c", 25, Standing::kAnonymous));
  EXPECT_TRUE(a.TakeBytes("c", 20, Standing::kAnonymous));
}

TEST(AccountTest, AWaitingChargeGetsWhatAnotherGivesBack) {
  Account a(SmallLimits());
  ByteCharge first;
  ASSERT_TRUE(first.GrowTo(&a, "a", 60, Standing::kTrusted, {}));
  ASSERT_TRUE(first.GrowTo(&a, "a", 40, Standing::kTrusted, {}));  // never shrinks
  EXPECT_EQ(first.held(), 60u);
  std::thread giver([&] { first.Reset(); });
  ByteCharge second;
  EXPECT_TRUE(second.GrowTo(&a, "a", 60, Standing::kTrusted,
                            Account::Clock::now() + std::chrono::seconds(10)));
  giver.join();
  EXPECT_EQ(a.bytes_of("a"), 60u);
  second.Reset();
  EXPECT_EQ(a.bytes(), 0u);
  // Past the deadline with nothing given back the charge fails, unchanged.
  ByteCharge third;
  ASSERT_TRUE(third.GrowTo(&a, "a", 50, Standing::kTrusted, {}));
  EXPECT_FALSE(third.GrowTo(&a, "a", 70, Standing::kTrusted,
                            Account::Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(third.held(), 50u);
}

}  // namespace
}  // namespace vt::net
