#include "base/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "testing/fake_clock.h"

namespace vt::base {
namespace {

using std::chrono::minutes;

TEST(PeriodicTaskTest, SchedulesUnderTheFakeClock) {
  struct Case {
    const char* name;
    PeriodicTask::FirstRun first;
    int runs_at_start;
  } cases[] = {
      {"at start", PeriodicTask::FirstRun::kAtStart, 1},
      {"after one interval", PeriodicTask::FirstRun::kAfterInterval, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    std::atomic<int> runs = 0;
    PeriodicTask task("[test] task", clock, minutes(10), c.first, [&](std::stop_token) { ++runs; });
    const auto t0 = clock.Monotonic();
    task.Start();
    task.Start();  // Running already: no second thread.
    ASSERT_TRUE(clock.AwaitSleeps(1));
    EXPECT_EQ(runs, c.runs_at_start);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(10));

    clock.Advance(minutes(10) - std::chrono::nanoseconds(1));
    EXPECT_EQ(runs, c.runs_at_start);  // One nanosecond early wakes nothing.
    clock.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock.AwaitSleeps(2));
    EXPECT_EQ(runs, c.runs_at_start + 1);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(20));

    // A late wake-up (at 45 minutes) runs one pass, not one for each tick it missed (20, 30 and
    // 40), and keeps to the grid of ticks.
    clock.Advance(minutes(35));
    ASSERT_TRUE(clock.AwaitSleeps(3));
    EXPECT_EQ(runs, c.runs_at_start + 2);
    EXPECT_EQ(clock.LastSleepDeadline(), t0 + minutes(50));

    EXPECT_TRUE(task.running());
    task.Stop();  // Wakes the sleeper without advancing the clock.
    EXPECT_FALSE(task.running());
    task.Stop();
    EXPECT_EQ(runs, c.runs_at_start + 2);
  }
}

TEST(PeriodicTaskTest, PassSeesTheStopRequest) {
  testing::FakeClock clock;
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> in_pass = false;
  PeriodicTask task("[test] task", clock, minutes(1), PeriodicTask::FirstRun::kAtStart,
                    [&](std::stop_token stop) {
                      in_pass = true;
                      in_pass.notify_all();
                      // A long pass that ends at the stop request.
                      std::mutex mu;
                      std::condition_variable_any cv;
                      std::unique_lock lock(mu);
                      cv.wait(lock, stop, [] { return false; });
                      saw_stop = stop.stop_requested();
                    });
  task.Start();
  in_pass.wait(false);
  task.Stop();
  EXPECT_TRUE(saw_stop);
}

TEST(PeriodicTaskTest, AFaultEndsTheTaskWithALogLineAndStartBeginsAgain) {
  std::string log;
  std::mutex log_mu;
  SetLogSink([&](LogStream, std::string_view line) {
    std::lock_guard lock(log_mu);
    log += line;
  });
  testing::FakeClock clock;
  std::atomic<int> runs = 0;
  PeriodicTask task("[test] task", clock, minutes(1), PeriodicTask::FirstRun::kAtStart,
                    [&](std::stop_token) {
                      if (++runs == 1) throw std::runtime_error("boom");
                    });
  task.Start();
  // The first pass throws and ends the task.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (task.running() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_FALSE(task.running());
  {
    std::lock_guard lock(log_mu);
    EXPECT_NE(log.find("[test] task panic recovered: boom"), std::string::npos) << log;
  }
  task.Start();
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_EQ(runs, 2);
  task.Stop();
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace vt::base
