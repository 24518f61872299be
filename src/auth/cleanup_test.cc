/*
 * Runs the cleanup loop against a real store, service and lockout in a temporary directory, on a
 * fake clock that the tests advance by hand. Each test starts with one session that has already
 * expired, so the first pass has something to purge. Results are read from the captured process
 * log and from row counts in the database, and a test that adds a session later checks that a
 * further pass removes it.
 */
#include "auth/cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "auth/lockout.h"
#include "auth/service.h"
#include "base/log.h"
#include "base/mutex.h"
#include "crypto/id.h"
#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::auth {
namespace {

class CleanupLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.Join("vt.db"), {.clock = &clock_});
    ASSERT_OK(opened);
    store_ = std::move(opened).value();
    service_ = std::make_unique<Service>(*store_, clock_);
    lockout_ = std::make_unique<AccountLockout>(store_.get(), 10, std::chrono::minutes(15), clock_);
    ASSERT_OK(
        store_->Exec("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'alice', "
                     "'x', 'admin')"));
    ASSERT_OK(store_->Exec(
        "INSERT INTO sessions (token_hash, user_id, csrf_token_hash, expires_at) VALUES (?, 'u1', "
        "'', ?)",
        {crypto::Sha256Hex("old"), base::FormatRFC3339(clock_.Now() - std::chrono::seconds(5))}));
    // Lines may arrive from the task's thread, so the log is guarded, and each new line wakes
    // WaitForLog.
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      base::MutexLock lock(mu_);
      log_ += line;
      cv_.notify_all();
    });
  }
  // The sink captures this fixture, so it must go before the members it writes to are destroyed.
  void TearDown() override { base::SetLogSink(nullptr); }

  // Waits (bounded) until the log holds `text`.
  bool WaitForLog(const std::string& text) {
    base::MutexLock lock(mu_);
    return cv_.wait_for(lock.native(), std::chrono::seconds(30),
                        [&]() VT_REQUIRES(mu_) { return log_.find(text) != std::string::npos; });
  }

  void ClearLog() {
    base::MutexLock lock(mu_);
    log_.clear();
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  // service_ and lockout_ are built on the store; declared after it, they are destroyed first.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<AccountLockout> lockout_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::string log_ VT_GUARDED_BY(mu_);
};

TEST_F(CleanupLoopTest, FirstPassRunsAtStartAndStopEndsTheWaitAtOnce) {
  // One failure out of 10 sets no lock, so the entry goes by idle time: after exactly 15 minutes
  // it has reached the lockout duration and is pruned.
  lockout_->RecordFailure("random-name");
  clock_.Advance(std::chrono::minutes(15));
  CleanupLoop loop(*service_, lockout_.get(), std::chrono::hours(1), clock_);
  loop.Start();
  loop.Start();  // already running: no second task
  ASSERT_TRUE(WaitForLog("[auth] purged 1 expired session(s)"));

  // The fake clock stands still here, so Stop has to break into the hour's wait; the limit is
  // measured in real time.
  const auto start = std::chrono::steady_clock::now();
  loop.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  loop.Stop();  // harmless twice
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  // The same pass pruned the idle lockout entry, row included.
  EXPECT_EQ(lockout_->EntryCount(), 0u);
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM account_lockouts"), 0);
}

TEST_F(CleanupLoopTest, RestartsAfterStop) {
  CleanupLoop loop(*service_, nullptr, std::chrono::hours(1), clock_);
  loop.Start();
  ASSERT_TRUE(WaitForLog("[auth] purged 1 expired session(s)"));
  loop.Stop();
  // Otherwise the line from the first run would satisfy the second wait.
  ClearLog();
  ASSERT_OK(store_->Exec(
      "INSERT INTO sessions (token_hash, user_id, csrf_token_hash, expires_at) VALUES ('h2', "
      "'u1', '', '2000-01-01T00:00:00Z')"));
  loop.Start();
  ASSERT_TRUE(WaitForLog("[auth] purged 1 expired session(s)"));
  loop.Stop();
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(CleanupLoopTest, LaterPassesComeOncePerPeriod) {
  CleanupLoop loop(*service_, nullptr, std::chrono::hours(1), clock_);
  const auto started = clock_.Monotonic();
  loop.Start();
  ASSERT_TRUE(clock_.AwaitSleeps(1));  // The first pass is done.
  EXPECT_EQ(clock_.LastSleepDeadline(), started + std::chrono::hours(1));
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  ASSERT_OK(store_->Exec(
      "INSERT INTO sessions (token_hash, user_id, csrf_token_hash, expires_at) VALUES ('h2', "
      "'u1', '', '2000-01-01T00:00:00Z')"));
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM sessions"), 1);  // Not yet due.
  clock_.Advance(std::chrono::minutes(1));
  // The second sleep begins after the second pass has ended, so the count below cannot be read too
  // early.
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(clock_.LastSleepDeadline(), started + std::chrono::hours(2));
  loop.Stop();
}

}  // namespace
}  // namespace vt::auth
