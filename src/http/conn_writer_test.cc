#include "http/conn_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "net/conn.h"
#include "testing/assert_ok.h"
#include "testing/invariant.h"
#include "testing/socket_pair.h"

namespace vt::http::internal {
namespace {

using namespace std::chrono_literals;

class ConnWriterTest : public ::testing::Test {
 protected:
  vt::testing::SocketPair pair_;
  net::Conn* conn_ = &pair_.conn();
};

// A reply whose client stopped reading: the write that passed its deadline is the one error the
// reply has. The handler's later writes and flushes fail with it without reaching the socket,
// the reply is not ended with a last chunk, and Finish reports that first error.
TEST_F(ConnWriterTest, TheFirstFailedWriteIsKeptAndFinishReportsIt) {
  ConnWriter w(*conn_);
  w.Reset(/*http11=*/true, /*head=*/false, /*close=*/false);
  conn_->SetWriteDeadline(net::Conn::Clock::now() + 20ms);
  const std::string flood(8 << 20, 'x');
  auto first = w.Write(flood);
  ASSERT_FALSE(first.has_value()) << "the client took 8 MiB unread";
  EXPECT_TRUE(net::IsTimeout(first.error())) << first.error().message();
  EXPECT_TRUE(w.ClientGone());

  // Once the client has read what the failed write sent, the socket would take more.
  auto reader = std::async(std::launch::async, [&] { return pair_.ReadThrough("probe"); });
  ASSERT_TRUE(pair_.Drained());
  conn_->SetWriteDeadline(net::Conn::kNoDeadline);
  auto later = w.Write("lost");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), first.error().message());
  auto flushed = w.Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message(), first.error().message());
  w.Append("lost too");
  w.SendBuffered();
  auto finished = w.Finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), first.error().message());
  EXPECT_FALSE(w.keep_alive());

  ASSERT_OK(conn_->Write("probe"));
  const std::string got = reader.get();
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  const size_t data = got.find("\r\n", body + 4);  // past the chunk's size line
  ASSERT_NE(data, std::string::npos);
  const std::string_view rest(got.data() + data + 2, got.size() - data - 2 - 5);
  EXPECT_EQ(rest.find_first_not_of('x'), std::string_view::npos)
      << "a write after the failure reached the socket: ..." << rest.substr(rest.size() - 40);
}

// A line break in a header value cannot start a header or the body: it goes out as a blank.
TEST_F(ConnWriterTest, LineBreaksInAHeaderValueBecomeBlanks) {
  ConnWriter w(*conn_);
  w.Reset(/*http11=*/true, /*head=*/false, /*close=*/false);
  w.header().Set("X-Note", "a\r\nX-Evil: 1\nb\r");
  w.header().Set("X-Plain", "plain value");
  ASSERT_OK(w.Write("end"));
  ASSERT_OK(w.Finish());
  const std::string got = pair_.ReadThrough("end");
  EXPECT_NE(got.find("\r\nX-Note: a  X-Evil: 1 b \r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Plain: plain value\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\nX-Evil"), std::string::npos) << got;
}

// A reply the handler wrote to and nobody finished: whether it reached the client was never
// learnt. Test builds stop there.
TEST_F(ConnWriterTest, DestroyedUnfinishedBreaksTheInvariant) {
  EXPECT_BROKEN_INVARIANT(
      {
        ConnWriter w(*conn_);
        w.Reset(true, false, false);
        w.Append("buffered, never sent");
      },
      "connection writes never checked");
  // Finished, or never written to: nothing is lost.
  ConnWriter w(*conn_);
  w.Reset(true, false, false);
  w.Append("sent");
  EXPECT_OK(w.Finish());
  w.Reset(true, false, false);
  EXPECT_NE(pair_.ReadThrough("sent").find("Content-Length: 4"), std::string::npos);
}

}  // namespace
}  // namespace vt::http::internal
