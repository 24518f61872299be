#include "auth/lockout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::auth {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kMax = 10;
constexpr base::Duration kLock = minutes(15);

class LockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.Join("vt.db"), {.clock = &clock_});
    ASSERT_OK(opened);
    store_ = std::move(opened).value();
  }

  std::unique_ptr<AccountLockout> Make(store::Store* db,
                                       base::Duration wait = AccountLockout::kAttemptWait) {
    return std::make_unique<AccountLockout>(db, kMax, kLock, clock_, wait);
  }
  // Records n failures and expects none of them to lock.
  void FailUnlocked(AccountLockout& l, const std::string& name, int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(l.RecordFailure(name)) << name << " failure " << i + 1;
  }
  int64_t Rows(const std::string& where = "1") {
    auto n = store_->QueryInt("SELECT COUNT(*) FROM account_lockouts WHERE " + where);
    EXPECT_OK(n);
    return n.value_or(-1);
  }
  std::string LockedUntil(const std::string& name) {
    std::string out = "<none>";
    (void)store_->QueryRow("SELECT locked_until FROM account_lockouts WHERE username = ?", {name},
                           [&](store::Row& row) {
                             out = row.Text(0);
                             return row.status();
                           });
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
};

// The in-memory behaviour is the same with and without the table.
class LockoutBothTest : public LockoutTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Attempts that find no place are refused at once (no wait for one to end).
  std::unique_ptr<AccountLockout> Make() {
    return LockoutTest::Make(GetParam() ? store_.get() : nullptr, base::Duration::zero());
  }
};

TEST_P(LockoutBothTest, TenthFailureLocksForExactlyTheDuration) {
  auto l = Make();
  FailUnlocked(*l, "admin", 9);
  EXPECT_FALSE(l->IsLocked("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"), base::Duration::zero());
  EXPECT_TRUE(l->RecordFailure("admin"));
  EXPECT_TRUE(l->IsLocked("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"), kLock);

  clock_.Advance(kLock - seconds(1));
  EXPECT_TRUE(l->IsLocked("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"), seconds(1));
  clock_.Advance(seconds(1) - nanoseconds(1));
  EXPECT_TRUE(l->IsLocked("admin"));
  clock_.Advance(nanoseconds(1));  // exactly 15 minutes after the tenth failure
  EXPECT_FALSE(l->IsLocked("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"), base::Duration::zero());

  // Unlocked names start again from nothing.
  FailUnlocked(*l, "admin", 9);
  EXPECT_TRUE(l->RecordFailure("admin"));
}

TEST_P(LockoutBothTest, FailureWhileLockedMovesTheEnd) {
  auto l = Make();
  FailUnlocked(*l, "admin", 9);
  ASSERT_TRUE(l->RecordFailure("admin"));
  clock_.Advance(minutes(10));
  EXPECT_TRUE(l->RecordFailure("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"), kLock);
}

TEST_P(LockoutBothTest, NamesAreCountedExactlyAndResetForgetsThem) {
  auto l = Make();
  FailUnlocked(*l, "Admin", 9);
  FailUnlocked(*l, "admin", 9);
  FailUnlocked(*l, "no-such-user", 9);
  EXPECT_TRUE(l->RecordFailure("no-such-user"));
  EXPECT_FALSE(l->IsLocked("Admin"));
  EXPECT_FALSE(l->IsLocked("admin"));

  l->Reset("admin");  // a successful login
  FailUnlocked(*l, "admin", 9);
  l->Reset("no-such-user");
  EXPECT_FALSE(l->IsLocked("no-such-user"));
  EXPECT_TRUE(l->RecordFailure("Admin"));
}

TEST_P(LockoutBothTest, AttemptsInFlightHoldTheirPlaces) {
  auto l = Make();
  std::vector<AccountLockout::Attempt> flying;
  for (int i = 0; i < kMax; ++i) {
    flying.push_back(l->BeginAttempt("admin"));
    ASSERT_TRUE(flying.back().admitted()) << i;
  }
  // Ten guesses are being compared: the eleventh is refused before its comparison, with the
  // full lock duration as the wait, though no lock is in force yet.
  auto eleventh = l->BeginAttempt("admin");
  EXPECT_FALSE(eleventh.admitted());
  EXPECT_EQ(eleventh.locked_for(), kLock);
  EXPECT_FALSE(l->IsLocked("admin"));
  EXPECT_TRUE(l->BeginAttempt("other").admitted());  // Names are counted apart.

  // A server fault frees its place without counting; a right password forgets the failures
  // but not the places of the guesses still in flight.
  flying.pop_back();
  EXPECT_TRUE(l->BeginAttempt("admin").admitted());  // Ended at once, freeing the place again.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(flying[i].Fail());
  flying[5].Succeed();
  auto after_success = l->BeginAttempt("admin");
  EXPECT_TRUE(after_success.admitted());  // 3 in flight + this one, no failures.
  for (int i = 6; i < kMax - 1; ++i) EXPECT_FALSE(flying[i].Fail());
  EXPECT_FALSE(after_success.Fail());
  EXPECT_FALSE(after_success.Fail());  // An ended attempt counts once.
  EXPECT_FALSE(l->IsLocked("admin"));  // 4 failures since the success.

  // The lock comes with the tenth failure, counted or in flight.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l->BeginAttempt("admin").admitted());
  std::vector<AccountLockout::Attempt> last;
  for (int i = 0; i < 6; ++i) last.push_back(l->BeginAttempt("admin"));
  EXPECT_FALSE(l->BeginAttempt("admin").admitted());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(last[i].Fail());
  EXPECT_TRUE(last[5].Fail());
  EXPECT_TRUE(l->IsLocked("admin"));
  auto locked = l->BeginAttempt("admin");
  EXPECT_FALSE(locked.admitted());
  EXPECT_EQ(locked.locked_for(), kLock);
  clock_.Advance(kLock);
  EXPECT_TRUE(l->BeginAttempt("admin").admitted());  // The ended lock is forgotten.
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTable, LockoutBothTest, ::testing::Bool());

TEST_F(LockoutTest, ConcurrentGuessesAreComparedAtMostTheLimit) {
  auto l = Make(store_.get());
  constexpr int kGuesses = 150;
  std::atomic<int> compared = 0, refused = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&] {
      go.wait(false);
      auto attempt = l->BeginAttempt("admin");
      if (!attempt.admitted()) {
        ++refused;
        return;
      }
      ++compared;  // The password comparison would run here; it fails.
      attempt.Fail();
    });
  }
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(compared, kMax);
  EXPECT_EQ(refused, kGuesses - kMax);
  EXPECT_TRUE(l->IsLocked("admin"));
  // The table holds the final state, though the writes ran outside the lockout's lock.
  EXPECT_EQ(Rows("username = 'admin' AND failure_count = 10"), 1);
  EXPECT_NE(LockedUntil("admin"), "");
}

TEST_F(LockoutTest, ConcurrentRightPasswordsAreAllAdmitted) {
  auto l = Make(store_.get());
  constexpr int kLogins = 50;
  std::atomic<int> admitted = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLogins; ++i) {
    threads.emplace_back([&] {
      go.wait(false);
      auto attempt = l->BeginAttempt("admin");
      if (!attempt.admitted()) return;
      ++admitted;
      std::this_thread::yield();  // The comparison would run here; it succeeds.
      attempt.Succeed();
    });
  }
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, kLogins);
  EXPECT_FALSE(l->IsLocked("admin"));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(LockoutTest, AWaitingAttemptTakesThePlaceThatFrees) {
  auto l = Make(nullptr);
  std::vector<AccountLockout::Attempt> flying;
  for (int i = 0; i < kMax; ++i) flying.push_back(l->BeginAttempt("admin"));
  std::atomic<int> outcome = 0;  // 1 admitted, 2 refused
  std::thread waiter([&] { outcome = l->BeginAttempt("admin").admitted() ? 1 : 2; });
  // Nine guesses fail; the last place is still held, so the waiter still waits.
  for (int i = 0; i < kMax - 1; ++i) EXPECT_FALSE(flying[i].Fail());
  EXPECT_EQ(outcome, 0);
  flying[kMax - 1].Succeed();  // The right password frees every place.
  waiter.join();
  EXPECT_EQ(outcome, 1);

  // A waiter that finds the name locked when a place frees is refused with the lock's time.
  std::vector<AccountLockout::Attempt> guesses;
  for (int i = 0; i < kMax; ++i) guesses.push_back(l->BeginAttempt("admin"));
  std::atomic<int64_t> left = -1;
  std::thread refused([&] {
    auto a = l->BeginAttempt("admin");
    left = a.admitted() ? -2 : std::chrono::duration_cast<seconds>(a.locked_for()).count();
  });
  for (int i = 0; i < kMax - 1; ++i) EXPECT_FALSE(guesses[i].Fail());
  EXPECT_TRUE(guesses[kMax - 1].Fail());
  refused.join();
  EXPECT_EQ(left, std::chrono::duration_cast<seconds>(kLock).count());
}

TEST_F(LockoutTest, TableRowsFollowTheLatestStateUnderConcurrency) {
  auto l = Make(store_.get());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "user" + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        if (i % 4 == 3) {
          l->Reset(name);
        } else {
          (void)l->RecordFailure(name);
        }
        if (t == 0 && i % 5 == 0) l->Prune();
      }
      (void)l->RecordFailure(name);  // Ends with one failure after the last reset.
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Rows(), 8);
  EXPECT_EQ(Rows("failure_count = 1"), 8);
}

TEST_F(LockoutTest, LockSurvivesARestartToTheWholeSecond) {
  clock_.Advance(nanoseconds(300'000'000));
  const base::Time start = clock_.Now();
  {
    auto l = Make(store_.get());
    FailUnlocked(*l, "admin", 9);
    ASSERT_TRUE(l->RecordFailure("admin"));
    FailUnlocked(*l, "counting", 4);
  }
  EXPECT_EQ(LockedUntil("admin"), base::FormatRFC3339(start + kLock));
  EXPECT_EQ(LockedUntil("counting"), "");

  clock_.Advance(minutes(5));
  auto l = Make(store_.get());  // the restart
  EXPECT_TRUE(l->IsLocked("admin"));
  EXPECT_EQ(l->GetRemainingLockoutTime("admin"),
            (start + kLock).Truncate(seconds(1)) - clock_.Now());
  // The count came back too: one more failure keeps it locked, from now.
  EXPECT_TRUE(l->RecordFailure("admin"));
  // A name that was only counting starts again from 0.
  FailUnlocked(*l, "counting", 9);
  EXPECT_TRUE(l->RecordFailure("counting"));

  // The lock ends at the restored time.
  auto later = Make(store_.get());
  clock_.Advance(kLock);
  EXPECT_FALSE(later->IsLocked("admin"));
}

TEST_F(LockoutTest, RowsThatAreNotInForceAreNotLoaded) {
  auto now = base::Time::FromCivil(2026, 12, 14, 16, 12, 0);
  ASSERT_OK(now);
  clock_.Set(*now);
  struct Row {
    std::string name, until;
    bool loaded;
  };
  const Row rows[] = {
      {"ended", "2026-12-14T16:11:59Z", false},
      {"now", "2026-12-14T16:12:00Z", false},  // ends this instant
      {"counting", "", false},
      {"garbage", "soon", false},
      {"active", "2026-12-14T16:15:00Z", true},
      // Compared as points in time, not as text.
      {"offset-active", "2026-12-14T18:15:00+02:00", true},
      {"offset-ended", "2026-12-14T17:11:59+01:00", false},
  };
  for (const Row& r : rows) {
    ASSERT_OK(store_->Exec(
        "INSERT INTO account_lockouts (username, failure_count, locked_until) VALUES (?, 10, ?)",
        {r.name, r.until}));
  }
  auto l = Make(store_.get());
  EXPECT_EQ(l->EntryCount(), 2u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(l->IsLocked(r.name), r.loaded);
  }
  EXPECT_EQ(l->GetRemainingLockoutTime("offset-active"), minutes(3));
}

TEST_F(LockoutTest, ResetAndEndedLocksRemoveTheRow) {
  auto l = Make(store_.get());
  FailUnlocked(*l, "alice", 3);
  EXPECT_EQ(Rows("username = 'alice' AND failure_count = 3 AND locked_until = ''"), 1);
  l->Reset("alice");
  EXPECT_EQ(Rows(), 0);
  FailUnlocked(*l, "alice", 9);  // counts from 1 again
  EXPECT_TRUE(l->RecordFailure("alice"));
  EXPECT_EQ(Rows("username = 'alice' AND failure_count = 10 AND locked_until != ''"), 1);

  clock_.Advance(kLock);
  EXPECT_EQ(l->GetRemainingLockoutTime("alice"), base::Duration::zero());
  EXPECT_EQ(Rows(), 0);
}

TEST_F(LockoutTest, PruneForgetsIdleUnlockedNamesButKeepsLocks) {
  auto l = Make(store_.get());
  for (int i = 0; i < 50; ++i) FailUnlocked(*l, "random-" + std::to_string(i), 1);
  // A row of a name this process never saw (a count from before a restart).
  ASSERT_OK(store_->Exec(
      "INSERT INTO account_lockouts (username, failure_count, locked_until) VALUES ('x', 4, '')"));
  EXPECT_EQ(Rows(), 51);

  clock_.Advance(minutes(10));
  FailUnlocked(*l, "admin", 9);
  ASSERT_TRUE(l->RecordFailure("admin"));
  FailUnlocked(*l, "recent", 2);
  l->Prune();  // the random names have been idle for less than a lock duration: kept
  EXPECT_EQ(l->EntryCount(), 52u);
  EXPECT_EQ(Rows(), 52);  // only the stranger's row went

  clock_.Advance(kLock - seconds(1));
  l->Prune();
  EXPECT_EQ(l->EntryCount(), 2u);  // "admin" (locked one more second) and "recent"
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(l->IsLocked("admin"));
  FailUnlocked(*l, "recent", 7);  // its count survived: 2 + 7 = 9
  EXPECT_TRUE(l->RecordFailure("recent"));

  clock_.Advance(kLock);
  l->Prune();
  EXPECT_EQ(l->EntryCount(), 0u);
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
}  // namespace vt::auth
