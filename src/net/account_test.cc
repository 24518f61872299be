#include "net/account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/invariant.h"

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

TEST(AccountTest, LoginsKeepAReserveOtherAnonymousPeersNeverReach) {
  AccountLimits l = SmallLimits();
  l.bytes_login_reserve = 20;  // of the 70 not kept for the trusted: 50 for any anonymous peer
  Account a(l);
  struct Case {
    const char* host;
    size_t n;
    Standing standing;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a", 50, Standing::kAnonymous, true}, {"b", 1, Standing::kAnonymous, false},
      {"b", 20, Standing::kLogin, true},  // the logins' part is still there
      {"b", 1, Standing::kLogin, false},  // but never the trusted one's
      {"c", 30, Standing::kTrusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.n));
    EXPECT_EQ(a.TakeBytes(c.host, c.n, c.standing), c.want);
  }
  // A login may also take the anonymous room others gave back, up to what the trusted hold.
  a.ReleaseBytes("a", 50);
  EXPECT_FALSE(a.TakeBytes("d", 21, Standing::kLogin));
  EXPECT_TRUE(a.TakeBytes("d", 20, Standing::kLogin));
  EXPECT_FALSE(a.TakeBytes("e", 1, Standing::kAnonymous));
}

// Trusted peers' bodies leave the logins' part that logins do not hold, so that a signed-in peer
// filling the rest never keeps a login out; what logins give back is theirs again.
TEST(AccountTest, TrustedPeersLeaveTheLoginsPart) {
  AccountLimits l = SmallLimits();
  l.bytes_per_address = 0;
  l.bytes_login_reserve = 20;
  Account a(l);
  EXPECT_FALSE(a.TakeBytes("t", 81, Standing::kTrusted));
  EXPECT_TRUE(a.TakeBytes("t", 80, Standing::kTrusted));
  EXPECT_FALSE(a.TakeBytes("t", 1, Standing::kTrusted));
  EXPECT_FALSE(a.TakeBytes("x", 1, Standing::kAnonymous));
  ByteCharge login;
  EXPECT_FALSE(login.GrowTo(&a, "l", 21, Standing::kLogin, {}));
  EXPECT_TRUE(login.GrowTo(&a, "l", 15, Standing::kLogin, {}));
  EXPECT_TRUE(a.TakeBytes("l", 5, Standing::kLogin));
  EXPECT_FALSE(a.TakeBytes("l", 1, Standing::kLogin));
  a.ReleaseBytes("l", 5, Standing::kLogin);
  login.Reset();
  EXPECT_EQ(a.bytes(), 80u);
  EXPECT_FALSE(a.TakeBytes("t", 1, Standing::kTrusted));  // the logins' part is free again
  EXPECT_TRUE(a.TakeBytes("l", 20, Standing::kLogin));
}

TEST(AccountTest, SessionCapsPerUserPerAddressAndNodeWide) {
  AccountLimits l;
  l.sessions = 4;
  l.sessions_per_user = 2;
  l.sessions_per_address = 2;
  Account a(l);
  struct Case {
    const char* user;
    const char* host;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ann", "10.0.0.1", true},  {"ann", "10.0.0.2", true},
      {"ann", "10.0.0.3", false},                              // her two, from whatever address
      {"bob", "10.0.0.1", true},  {"cy", "10.0.0.1", false},   // 10.0.0.1's two
      {"cy", "10.0.0.4", true},   {"dee", "10.0.0.5", false},  // the node's four
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " from " + c.host);
    EXPECT_EQ(a.TakeSession(c.user, c.host), c.want);
  }
  EXPECT_EQ(a.counters().refused_sessions, 3u);
  {
    SessionCharge held;
    a.ReleaseSession("ann", "10.0.0.1");
    const char* why = nullptr;
    EXPECT_TRUE(held.Take(&a, "dee", "10.0.0.5", &why));
    EXPECT_FALSE(SessionCharge().Take(&a, "eve", "10.0.0.6", &why));
    EXPECT_STREQ(why, "too many sessions");
  }
  // The charge went with its holder.
  EXPECT_EQ(a.sessions(), 3u);
  EXPECT_TRUE(a.TakeSession("ann", "10.0.0.1"));
}

TEST(AccountTest, OneOwnersMailboxesLeaveTheNodesLastQuarterToOthers) {
  AccountLimits l;
  l.sessions = 8;
  Account a(l);
  const char* why = nullptr;
  int held = 0;
  while (a.TakeSession("box" + std::to_string(held), "10.0.0.1", &why, "owner-a")) ++held;
  EXPECT_EQ(held, 6);
  EXPECT_STREQ(why, "too many sessions of this owner's mailboxes");
  {
    SessionCharge other;
    EXPECT_TRUE(other.Take(&a, "b1", "10.0.0.2", &why, "owner-b"));
    // One that owner-a gives back lies in the last quarter now: it goes to owner-b, below its
    // fair four, and not back to owner-a.
    a.ReleaseSession("box0", "10.0.0.1", "owner-a");
    EXPECT_FALSE(a.TakeSession("box0", "10.0.0.1", &why, "owner-a"));
    EXPECT_TRUE(a.TakeSession("b2", "10.0.0.2", &why, "owner-b"));
    EXPECT_EQ(a.sessions(), 7u);
  }
  EXPECT_EQ(a.sessions(), 6u);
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

// Which bound each deadline comes from: the idle wait, the line's head, the handshake or the
// login, with the login's own end running from the connection's start.
// A release of what was not taken would free a place or room another peer holds: both releases
// check it.
TEST(AccountTest, ReleasingWhatWasNotTakenIsABrokenInvariant) {
  Account a(SmallLimits());
  ASSERT_TRUE(a.TakeConnection("10.0.0.1", 0));
  a.ReleaseConnection("10.0.0.1");
  EXPECT_BROKEN_INVARIANT(a.ReleaseConnection("10.0.0.1"), "account connection released twice");
  EXPECT_BROKEN_INVARIANT(a.ReleaseConnection("10.0.0.9"), "account connection released twice");
  ASSERT_TRUE(a.TakeBytes("a", 10, Standing::kTrusted));
  EXPECT_BROKEN_INVARIANT(a.ReleaseBytes("a", 11), "account bytes released twice");
}

TEST(PeerDeadlinesTest, EachWaitEndsAtItsNearestBound) {
  using namespace std::chrono_literals;
  using Clock = Account::Clock;
  AccountLimits limits;
  limits.head = 10s;
  limits.handshake = 5s;
  limits.login = 60s;
  Account account(limits);
  struct Case {
    const char* name;
    Clock::duration since_start;  // how long ago the connection began
    bool logged_in;
    bool line_begun;
    bool handshake;
    Clock::duration want;  // from now, within a second
    std::optional<Unit> unit;
  };
  const std::vector<Case> cases = {
      {"idle wait", 0s, false, false, false, 30s, std::nullopt},
      {"line begun", 0s, false, true, false, 10s, Unit::kHead},
      {"handshake", 0s, false, false, true, 5s, Unit::kHandshake},
      {"login ends first", 57s, false, false, false, 3s, Unit::kLogin},
      {"login ends before the head", 55s, false, true, false, 5s, Unit::kLogin},
      {"logged in: the idle wait", 57s, true, false, false, 30s, std::nullopt},
      {"logged in: the head", 57s, true, true, false, 10s, Unit::kHead},
      {"login over", 61s, false, false, false, -1s, Unit::kLogin},
  };
  uint64_t expired = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerDeadlines d(&account, 30s, Clock::now() - c.since_start);
    if (c.logged_in) d.LoggedIn();
    const auto now = Clock::now();
    const auto got = c.handshake ? d.Handshake() : d.NextWait(c.line_begun);
    EXPECT_GE(got - now, c.want - 1s);
    EXPECT_LE(got - now, c.want + 1s);
    EXPECT_EQ(d.CountExpiry(), c.unit);
    if (c.unit == Unit::kLogin) ++expired;
  }
  EXPECT_EQ(account.counters().expired_logins, expired);
  EXPECT_EQ(account.counters().expired_heads, 2u);
  EXPECT_EQ(account.counters().expired_handshakes, 1u);
}

// A command line's head deadline runs from the wait that first saw part of it and starts anew
// with the next line; a probation shortens the login deadline; without an account only the idle
// wait applies.
TEST(PeerDeadlinesTest, HeadRunsPerLineAndProbationShortensTheLogin) {
  using namespace std::chrono_literals;
  using Clock = Account::Clock;
  AccountLimits limits;
  limits.head = 10s;
  Account account(limits);
  PeerDeadlines d(&account, 30s);
  const auto first = d.NextWait(true);
  EXPECT_EQ(d.NextWait(true), first);  // the same line: the same end
  d.LineDone();
  EXPECT_GE(d.NextWait(true), first);
  d.LoginBy(Clock::now() + 2s);
  EXPECT_LE(d.NextWait(false), Clock::now() + 2s);
  EXPECT_EQ(d.CountExpiry(), Unit::kLogin);

  PeerDeadlines bare(nullptr, 30s, Clock::now() - 1h);
  EXPECT_GE(bare.NextWait(true), Clock::now() + 29s);
  EXPECT_GE(bare.Handshake(), Clock::now() + 29s);
  EXPECT_EQ(bare.CountExpiry(), std::nullopt);
}

}  // namespace
}  // namespace vt::net
