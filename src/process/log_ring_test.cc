/*
 * Exercises the ring through its public calls and CaptureLogs through a real pipe. The ring tests
 * write numbered lines and compare what arrives in the backlog with what arrives through Pop,
 * using a zero timeout so that no test waits for a line. The capture tests go through Capture,
 * which feeds a pipe from a second thread and reads the result back as the backlog of a fresh
 * subscription.
 */
#include "process/log_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"

namespace vt::process {
namespace {

using std::chrono::milliseconds;

// The text of each line is its own number, so the tests can tell from a line where it stood in the
// ring.
std::shared_ptr<LogRing> RingWith(int lines) {
  auto ring = LogRing::New();
  for (int i = 1; i <= lines; ++i) ring->Write(std::to_string(i));
  return ring;
}

TEST(LogRingTest, BacklogFromSince) {
  auto ring = RingWith(2500);
  struct Case {
    int64_t since;
    size_t count;
    std::string first;
  };
  // Of 2500 lines the last 2000 are stored, so 501 is the oldest. A `since` of 1000 gives 1001 to
  // 2500, while 100 asks for 2400 and gets the 2000 there are.
  const Case cases[] = {{0, 2000, "501"},     {-5, 2000, "501"},  {2490, 10, "2491"},
                        {1000, 1500, "1001"}, {100, 2000, "501"}, {2500, 0, ""},
                        {9999, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    auto sub = ring->Subscribe(c.since);
    ASSERT_EQ(sub->backlog().size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(sub->backlog().front(), c.first);
      EXPECT_EQ(sub->backlog().back(), "2500");
    }
  }
  EXPECT_EQ(ring->TotalWritten(), 2500);
}

TEST(LogRingTest, LiveLinesFollowTheBacklogWithoutOverlap) {
  auto ring = RingWith(3);
  auto sub = ring->Subscribe(1);
  ring->Write("4");
  EXPECT_EQ(sub->backlog(), (std::vector<std::string>{"2", "3"}));
  std::string line;
  ASSERT_EQ(sub->Pop(&line, milliseconds(0)), LogSubscription::Next::kLine);
  EXPECT_EQ(line, "4");
  EXPECT_EQ(sub->Pop(&line, milliseconds(0)), LogSubscription::Next::kTimeout);
  sub->Cancel();
  sub->Cancel();
  EXPECT_EQ(sub->Pop(&line, milliseconds(0)), LogSubscription::Next::kClosed);
  ring->Write("5");  // no subscriber left
}

TEST(LogRingTest, SlowSubscriberIsDroppedAfterItsQueueFills) {
  std::vector<std::string> logged;
  base::SetLogSink([&](base::LogStream, std::string_view l) { logged.emplace_back(l); });
  auto ring = LogRing::New();
  auto slow = ring->Subscribe(0);
  auto other = ring->Subscribe(0);
  // One write more than a queue holds: the 65th finds 64 untaken lines in `slow` and closes it,
  // while `other` has been emptied after each earlier write.
  for (size_t i = 1; i <= LogRing::kQueueLines + 1; ++i) {
    ring->Write(std::to_string(i));
    std::string l;
    if (i <= LogRing::kQueueLines) {
      ASSERT_EQ(other->Pop(&l, milliseconds(0)), LogSubscription::Next::kLine);
    }
  }
  // The sink refers to the local `logged`, so it must be removed before that vector goes away.
  base::SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[process] dropping slow subscriber to service logs"),
            std::string::npos);
  std::string line;
  for (size_t i = 1; i <= LogRing::kQueueLines; ++i) {
    ASSERT_EQ(slow->Pop(&line, milliseconds(0)), LogSubscription::Next::kLine);
    EXPECT_EQ(line, std::to_string(i));
  }
  EXPECT_EQ(slow->Pop(&line, milliseconds(0)), LogSubscription::Next::kClosed);
  slow->Cancel();  // after the drop: nothing further
  // The reader that kept up still gets the 65th line.
  ASSERT_EQ(other->Pop(&line, milliseconds(0)), LogSubscription::Next::kLine);
  EXPECT_EQ(line, "65");
}

TEST(LogRingTest, SubscribersBeyondTheLimitGetAClosedQueue) {
  auto ring = RingWith(5);
  std::vector<std::unique_ptr<LogSubscription>> subs;
  for (size_t i = 0; i < LogRing::kMaxSubscribers; ++i) subs.push_back(ring->Subscribe(0));
  auto extra = ring->Subscribe(0);
  EXPECT_TRUE(extra->backlog().empty());
  std::string line;
  EXPECT_EQ(extra->Pop(&line, milliseconds(0)), LogSubscription::Next::kClosed);
  extra->Cancel();
  // Destroying the subscription cancels it, which takes it off the ring's list.
  subs.pop_back();  // a freed place can be taken again
  EXPECT_EQ(ring->Subscribe(0)->backlog().size(), 5u);
}

// Feeds `data` through a pipe into CaptureLogs; the lines of the ring.
std::vector<std::string> Capture(const std::string& data) {
  auto ring = LogRing::New();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Written from a second thread because a pipe holds far less than the largest input; writing it
  // all before reading would block for good.
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = write(fds[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Gives CaptureLogs its end of stream, which it needs to return here, as it has no wake_fd.
    close(fds[1]);
  });
  CaptureLogs(*ring, "web", "[out]", fds[0], -1);
  writer.join();
  close(fds[0]);
  auto sub = ring->Subscribe(0);
  return sub->backlog();
}

TEST(CaptureLogsTest, Lines) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  };
  // The cases cover a carriage return before the line feed, a last line without one, an empty line
  // against an empty stream, and a line longer than one 64 KiB read, which has to be pieced
  // together.
  const Case cases[] = {
      {"a\r\nb", {"[web] [out] a", "[web] [out] b"}},
      {"one\n\ntwo\n", {"[web] [out] one", "[web] [out] ", "[web] [out] two"}},
      {"", {}},
      {std::string(100000, 'x') + "\n", {"[web] [out] " + std::string(100000, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    EXPECT_EQ(Capture(c.data), c.want);
  }
}

TEST(CaptureLogsTest, OverlongLineEndsTheCaptureButTheStreamIsStillDrained) {
  // Reading stops keeping lines, but the writer must be able to write everything.
  const std::string data =
      "before\n" + std::string(2 << 20, 'y') + "\nafter\n" + std::string(1 << 20, 'z');
  // Capture joins the writer, so its return shows that all 3 MiB were taken from the pipe.
  const std::vector<std::string> lines = Capture(data);
  // The 2 MiB line leaves the one error; "after" and the closing 1 MiB are read while discarding
  // and add nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[web] [out] before");
  EXPECT_EQ(lines[1].rfind("[web] [out] log capture error: ", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace vt::process
