#include "ftp/login_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/fake_clock.h"

namespace vt::ftp {
namespace {

using namespace std::chrono_literals;

TEST(LoginBudgetTest, FailuresSpendTheNamesBudgetUntilTheyAgeOut) {
  testing::FakeClock clock;
  LoginBudget budget(3, 10min, clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(budget.Begin("alice"));
    budget.End("alice", /*failed=*/true);
    clock.Advance(1min);
  }
  // Spent: the right password is not even checked; other names keep their own budget.
  EXPECT_FALSE(budget.Begin("alice"));
  EXPECT_TRUE(budget.Begin("bob"));
  budget.End("bob", false);
  // The first failure leaves the window: one more check, then spent again.
  clock.Advance(7min + 30s);
  ASSERT_TRUE(budget.Begin("alice"));
  EXPECT_FALSE(budget.Begin("alice", 0ms));
  budget.End("alice", false);
  EXPECT_TRUE(budget.Begin("alice"));
  budget.End("alice", false);
  // Successes never count, and a name with nothing left in the window is forgotten.
  clock.Advance(10min);
  ASSERT_TRUE(budget.Begin("alice"));
  budget.End("alice", false);
  EXPECT_EQ(budget.NameCount(), 0u);
}

TEST(LoginBudgetTest, ChecksUnderWayHoldTheirShare) {
  testing::FakeClock clock;
  LoginBudget budget(2, 10min, clock);
  ASSERT_TRUE(budget.Begin("alice"));
  ASSERT_TRUE(budget.Begin("alice"));
  // Parallel guesses cannot all pass before the first ones are counted: a third waits.
  EXPECT_FALSE(budget.Begin("alice", 0ms));
  std::thread waiter([&] {
    EXPECT_TRUE(budget.Begin("alice", 30s));  // gets the share of the right login below
    budget.End("alice", true);
  });
  budget.End("alice", false);
  waiter.join();
  // One failure counted, one check under way: the budget is full until it ends.
  EXPECT_FALSE(budget.Begin("alice", 0ms));
  budget.End("alice", true);
  // Two failures: refused at once, without waiting.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(budget.Begin("alice", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(LoginBudgetTest, ManyGuessedNamesDoNotPileUp) {
  testing::FakeClock clock;
  LoginBudget budget(5, 1min, clock);
  for (int i = 0; i < 4097; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_TRUE(budget.Begin(name));
    budget.End(name, true);
  }
  clock.Advance(2min);
  ASSERT_TRUE(budget.Begin("late"));
  EXPECT_EQ(budget.NameCount(), 1u);
}

}  // namespace
}  // namespace vt::ftp
