#include "outbound/smtp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

namespace vt::outbound {
namespace {

// A client whose peer has sent `replies` and then closed its side.
std::unique_ptr<Client> ClientAfter(const std::string& replies) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::write(fds[1], replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  ::shutdown(fds[1], SHUT_WR);
  std::thread([fd = fds[1]] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
  return std::make_unique<Client>(
      std::make_unique<net::Conn>(fds[0], "127.0.0.1:40000", "127.0.0.9:25"),
      std::chrono::seconds(10));
}

// A refusal reaches the queue's error and the log as one line, whichever step it answers and
// however the peer broke its text.
TEST(ClientTest, RefusalsAreOneLine) {
  struct Case {
    const char* name;
    std::string replies;
    int steps;  // greeting, then EHLO
    std::string want;
  };
  const Case cases[] = {
      {"multi-line greeting", "554-no service\r\n554 go away\r\n", 1, "554 no service go away"},
      {"CR inside the greeting", "421 busy\rnow\r\n", 1, "421 busy now"},
      {"multi-line EHLO refusal", "220 ok\r\n451-4.3.0 one\r\n451 two\r\n", 2, "451 4.3.0 one two"},
      {"malformed line quoted", "220 ok\r\n5\r25 x\r\n", 2, "malformed reply: 5 25 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ClientAfter(c.replies);
    base::Status st = client->Greeting();
    if (c.steps == 2) {
      ASSERT_TRUE(st);
      st = client->Hello("node.example");
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    client->Close();
  }
}

// The extensions are the EHLO reply's lines after its first, whatever the first holds.
TEST(ClientTest, ExtensionsAfterAnEmptyFirstLine) {
  auto client = ClientAfter("220 ok\r\n250-\r\n250-SIZE 1000\r\n250 STARTTLS\r\n");
  ASSERT_TRUE(client->Greeting());
  ASSERT_TRUE(client->Hello("node.example"));
  EXPECT_TRUE(client->HasExtension("SIZE"));
  EXPECT_TRUE(client->HasExtension("STARTTLS"));
  client->Close();
}

}  // namespace
}  // namespace vt::outbound
