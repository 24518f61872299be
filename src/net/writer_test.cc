#include "net/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "net/conn.h"
#include "testing/assert_ok.h"
#include "testing/invariant.h"
#include "testing/socket_pair.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

class WriterTest : public ::testing::Test {
 protected:
  vt::testing::SocketPair pair_;
  Conn* conn_ = &pair_.conn();
};

// A write that failed (here: its deadline passed while the peer did not read) is the one every
// later write reports, and those writes never reach the socket, even once it could take them.
TEST_F(WriterTest, TheFirstErrorIsKeptAndLaterWritesStayOffTheSocket) {
  Writer w(*conn_);
  ASSERT_TRUE(w.Write("hello "));
  EXPECT_FALSE(w.failed());
  conn_->SetWriteDeadline(Conn::Clock::now() + 20ms);
  const std::string flood(8 << 20, 'x');
  ASSERT_FALSE(w.Write(flood)) << "the peer took 8 MiB unread";
  EXPECT_TRUE(w.failed());

  // Once the peer has read what the failed write sent, the socket would take these; they fail
  // all the same, and the check still reports the first failure, not one of theirs.
  auto reader = std::async(std::launch::async, [&] { return pair_.ReadThrough("probe"); });
  ASSERT_TRUE(pair_.Drained());
  conn_->SetWriteDeadline(Conn::kNoDeadline);
  EXPECT_FALSE(w.Write("lost"));
  const std::string_view parts[] = {"lost", "too"};
  EXPECT_FALSE(w.WriteV(parts));
  auto checked = w.Check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(IsTimeout(checked.error())) << checked.error().message();

  // Bytes written on the connection itself come next in the stream: nothing of the writer's
  // later writes went before them.
  ASSERT_OK(conn_->Write("probe"));
  const std::string got = reader.get();
  ASSERT_TRUE(got.starts_with("hello ")) << got.substr(0, 16);
  ASSERT_TRUE(got.ends_with("probe"));
  const std::string_view middle(got.data() + 6, got.size() - 6 - 5);
  EXPECT_LT(middle.size(), flood.size());
  EXPECT_EQ(middle.find_first_not_of('x'), std::string_view::npos)
      << "a write after the failure reached the socket";

  // Writes after the check fail as before, and the next check reports the same error.
  EXPECT_FALSE(w.Write("after the check"));
  auto again = w.Check();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), checked.error().message());
}

TEST_F(WriterTest, TheCheckReportsSuccessOnlyWhenEverythingWasSent) {
  {
    Writer w(*conn_);
    ASSERT_TRUE(w.Write("one "));
    const std::string_view parts[] = {"two ", "three"};
    ASSERT_TRUE(w.WriteV(parts));
    EXPECT_OK(w.Check());
  }
  EXPECT_EQ(pair_.ReadThrough("three"), "one two three");
  { Writer unused(*conn_); }  // no write, nothing to check
  conn_->Abort();
  Writer w(*conn_);
  EXPECT_FALSE(w.Write("after the abort"));
  EXPECT_FALSE(w.Check().has_value());
}

// A writer that wrote and is dropped unchecked loses its failure unseen: test builds stop there.
TEST_F(WriterTest, DestroyedUncheckedBreaksTheInvariant) {
  EXPECT_BROKEN_INVARIANT(
      {
        Writer w(*conn_);
        w.Write("never checked");
      },
      "connection writes never checked");
  EXPECT_BROKEN_INVARIANT(
      {
        Writer w(*conn_);
        w.Write("checked");
        EXPECT_OK(w.Check());
        w.Write("written after the check");
      },
      "connection writes never checked");
}

// Only a reply that failed is counted, under its own kind.
TEST(UndeliveredTest, OnlyFailedRepliesAreCountedByKind) {
  auto count = [](std::string_view what) -> uint64_t {
    for (const auto& [w, n] : UndeliveredCounts()) {
      if (w == what) return n;
    }
    return 0;
  };
  CountUndelivered("test reply", base::Ok());
  EXPECT_EQ(count("test reply"), 0u);
  CountUndelivered("test reply", base::Unavailable("peer gone"));
  CountUndelivered("test reply", base::Unavailable("peer gone"));
  CountUndelivered("test refusal");
  EXPECT_EQ(count("test reply"), 2u);
  EXPECT_EQ(count("test refusal"), 1u);
}

}  // namespace
}  // namespace vt::net
