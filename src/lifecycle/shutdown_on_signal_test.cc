// The shutdown on a signal beside the start-up: a signal during the start-up waits for its end,
// one before it skips it, none runs no shutdown, and a later watch is not ended by signals an
// earlier one left behind. The tests signal their own process; the watch's handler takes them.

#include "lifecycle/shutdown_on_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/assert_ok.h"
#include "testing/call_log.h"

namespace vt::lifecycle {
namespace {

using namespace std::chrono_literals;

using Calls = vt::testing::CallLog;

std::unique_ptr<ShutdownOnSignal> WatchInto(Calls& calls) {
  auto watch = ShutdownOnSignal::Watch(
      [&calls](bool started) { calls.Add(started ? "stop after the start" : "stop, no start"); });
  EXPECT_OK(watch);
  return watch ? std::move(watch).value() : nullptr;
}

void SignalSelf() { ASSERT_EQ(kill(getpid(), SIGTERM), 0); }

TEST(ShutdownOnSignalTest, ASignalDuringTheStartUpWaitsForItsEnd) {
  Calls calls;
  int steps = 0;  // touched by both threads without a lock: only their order keeps them apart
  {
    auto watch = ShutdownOnSignal::Watch([&](bool started) {
      ++steps;
      calls.Add(started ? "stop after the start" : "stop, no start");
    });
    ASSERT_OK(watch);
    const bool ran = (*watch)->Start([&] {
      calls.Add("start");
      ++steps;
      SignalSelf();
      // A slow start-up: a shutdown that did not wait for it would run meanwhile.
      EXPECT_FALSE(calls.WaitFor("stop", 300ms));
      ++steps;
      calls.Add("start done");
    });
    EXPECT_TRUE(ran);
    ASSERT_TRUE(calls.WaitFor("stop", 10s));
    EXPECT_TRUE((*watch)->Begun());
  }
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"start", "start done", "stop after the start"}));
}

TEST(ShutdownOnSignalTest, ASignalBeforeTheStartUpSkipsIt) {
  Calls calls;
  auto watch = WatchInto(calls);
  ASSERT_NE(watch, nullptr);
  SignalSelf();
  ASSERT_TRUE(calls.WaitFor("stop", 10s));
  EXPECT_FALSE(watch->Start([&] { calls.Add("start"); }));
  watch.reset();
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"stop, no start"}));
}

TEST(ShutdownOnSignalTest, WithoutASignalTheEndRunsNoShutdown) {
  Calls calls;
  auto watch = WatchInto(calls);
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->Start([&] { calls.Add("start"); }));
  EXPECT_FALSE(watch->Begun());
  watch.reset();  // returns: the thread stops waiting
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"start"}));
}

TEST(ShutdownOnSignalTest, LaterSignalsChangeNothingAndANewWatchDropsThem) {
  Calls first;
  {
    auto watch = WatchInto(first);
    ASSERT_NE(watch, nullptr);
    SignalSelf();
    SignalSelf();
    ASSERT_TRUE(first.WaitFor("stop", 10s));
  }
  // The second signal is still in the pipe; the next watch of the same process drops it.
  Calls second;
  {
    auto watch = WatchInto(second);
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->Start([&] { second.Add("start"); }));
    EXPECT_FALSE(second.WaitFor("stop", 300ms));
  }
  EXPECT_EQ(first.Get(), (std::vector<std::string>{"stop, no start"}));
  EXPECT_EQ(second.Get(), (std::vector<std::string>{"start"}));
}

}  // namespace
}  // namespace vt::lifecycle
