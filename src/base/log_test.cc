#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vt::base {
namespace {

// Standard output turned into the write end of a non-blocking pipe for the test's length, so
// what reached the stream can be read back without waiting.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_);
  }
  // Everything written so far; each read of the pipe returns what one or more writes left.
  std::string Drain() {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
};

TEST(LogBatchTest, LinesWaitForTheFlushAndStayWholeAndInOrder) {
  StdoutPipe out;
  LogBatch batch;
  LogBatch::Hold(&batch);
  PanelRequestLogLine("dir/a.cc", 7, "first");
  PanelRequestLogLine("dir/a.cc", 8, "second");
  EXPECT_EQ(out.Drain(), "");
  // Lines of a thread that holds no batch go out at once.
  std::thread([] { PanelRequestLogLine("b.cc", 1, "unheld"); }).join();
  EXPECT_NE(out.Drain().find(" b.cc:1: unheld\n"), std::string::npos);
  // The flush may come from another thread.
  std::thread([&] { batch.Flush(); }).join();
  std::string text = out.Drain();
  const size_t first = text.find(" a.cc:7: first\n"), second = text.find(" a.cc:8: second\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  // What is kept is written before the line that would take it past the bound, so no write is
  // longer than a pipe keeps whole; a longer line follows the lines kept before it.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 5; ++i) PanelRequestLogLine("a.cc", 10 + i, filler);
  text = out.Drain();
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), LogBatch::kMaxBytes);
  EXPECT_EQ(text.back(), '\n');
  const std::string lines_before = text;
  PanelRequestLogLine("a.cc", 20, std::string(LogBatch::kMaxBytes, 'y'));
  text = lines_before + out.Drain();
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(text.find(" a.cc:" + std::to_string(10 + i) + ": x"), text.find(" a.cc:20: y"));
  }
  EXPECT_NE(text.find(std::string(LogBatch::kMaxBytes, 'y') + "\n"), std::string::npos);

  // Any other line of a holder goes out at once, after the request lines kept before it: what
  // a handler logs is out before its reply.
  PanelRequestLogLine("d.cc", 1, "request");
  EXPECT_EQ(out.Drain(), "");
  Logf("{}", "a process log line");  // to standard error, taking the kept panel line with it
  EXPECT_NE(out.Drain().find(" d.cc:1: request\n"), std::string::npos);
  PanelRequestLogLine("d.cc", 2, "request");
  PanelLogLine("d.cc", 3, "refused");
  text = out.Drain();
  ASSERT_NE(text.find(" d.cc:3: refused\n"), std::string::npos);
  EXPECT_LT(text.find(" d.cc:2: request\n"), text.find(" d.cc:3: refused\n"));

  LogBatch::Hold(nullptr);
  PanelLogLine("c.cc", 1, "after");
  EXPECT_NE(out.Drain().find(" c.cc:1: after\n"), std::string::npos);
}

}  // namespace
}  // namespace vt::base
