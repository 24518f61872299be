/*
 * Checks LineReader over a socket pair: the test writes to one end as the peer, and the reader
 * works on a Conn at the other. A table drives the line rules, the length limit and the three ways
 * reading can stop, looking also at what stays unread. The other tests cover deadlines set by the
 * caller, raw bytes mixed with lines, the hook before a wait, and the TLS upgrade, which runs a
 * real handshake with certificates made for the test.
 */
#include "net/line_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <vector>

#include "base/files.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "testing/temp_dir.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

// A connection whose peer end the test writes to.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn = std::make_unique<Conn>(fds[0], "local", "peer");
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void Send(std::string_view s) const {
    ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  std::unique_ptr<Conn> conn;
  // Minus one means the destructor has nothing to close; a test sets it once another object owns
  // the descriptor.
  int peer = -1;
};

enum class End { kTimeout, kClosed, kTooLong };

// Sorts an error into the three expected ends. One that is neither a timeout nor a closed stream
// must carry kResourceExhausted, or the test fails here with its message.
End EndOf(const base::Error& e) {
  if (IsTimeout(e)) return End::kTimeout;
  if (base::IsClosed(e)) return End::kClosed;
  EXPECT_TRUE(e.Is(base::ErrorCode::kResourceExhausted)) << e.message();
  return End::kTooLong;
}

TEST(LineReaderTest, Lines) {
  struct Case {
    const char* name;
    bool bare_lf;
    std::string first;  // taken by one read before any line is asked for
    std::string rest;   // arrives after it
    bool eof;           // the peer ends the stream after `rest`
    std::vector<std::string> lines;
    End end;
    // Over-long lines and partial last lines are not consumed, so they are still in the buffer.
    std::string left = "";  // unread when the reading stopped
  };
  // In "c\r\r\n" only the CR right before the LF belongs to the line end, so the line is "c\r".
  // With the limit of 6, "1234\r\n" just fits, while "12345\r\n" has 7 bytes and is refused though
  // its end has arrived.
  const Case cases[] = {
      {"crlf", false, "", "A\r\nB C\r\n", true, {"A", "B C"}, End::kClosed},
      {"empty lines", true, "", "\r\n\n", true, {"", ""}, End::kClosed},
      {"bare lf ends a line", true, "", "a\nb\r\nc\r\r\n", true, {"a", "b", "c\r"}, End::kClosed},
      {"bare lf is data", false, "", "a\nb\r\n", true, {"a\nb"}, End::kClosed},
      {"bare cr is data", true, "", "a\rb\r\n", true, {"a\rb"}, End::kClosed},
      {"bare cr is data, crlf only", false, "", "a\rb\r\n", true, {"a\rb"}, End::kClosed},
      {"split cr | lf", false, "ONE\r", "\nTWO\r\n", true, {"ONE", "TWO"}, End::kClosed},
      {"split in a line", true, "PA", "RT\nX", true, {"PART"}, End::kClosed, "X"},
      {"eof mid-line drops the part", true, "", "A\r\nhalf", true, {"A"}, End::kClosed, "half"},
      // The limit is 6 bytes with the line end.
      {"longest", false, "", "1234\r\n12345\r\n", true, {"1234"}, End::kTooLong, "12345\r\n"},
      {"longest lf", true, "", "12345\n123456\n", true, {"12345"}, End::kTooLong, "123456\n"},
      {"over-long, no end", false, "", "1234567", false, {}, End::kTooLong, "1234567"},
      {"over-long across reads", true, "123", "4567\n", false, {}, End::kTooLong, "1234567\n"},
      {"deadline mid-line", true, "", "12345", false, {}, End::kTimeout, "12345"},
      {"deadline", true, "", "", false, {}, End::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The timeout is short because the deadline cases sit through it in full: their peer stays
    // silent and does not end the stream.
    LineReader r(*p.conn, {.max_line_bytes = 6,
                           .bare_lf_ends_line = c.bare_lf,
                           .idle_timeout = std::chrono::milliseconds(50)});
    // Reading the first piece before the second is sent fixes where the split falls; a stream
    // socket could otherwise deliver both in one read.
    if (!c.first.empty()) {
      p.Send(c.first);
      ASSERT_TRUE(r.Fill());
    }
    if (!c.rest.empty()) p.Send(c.rest);
    // Only the sending side is shut, so the reader gets the bytes already sent and then the end of
    // the stream.
    if (c.eof) ::shutdown(p.peer, SHUT_WR);
    std::vector<std::string> got;
    std::optional<End> end;
    // One line more than expected is enough to make the comparison fail, so a reader that kept
    // returning lines could not hold the loop.
    while (!end && got.size() <= c.lines.size()) {
      auto line = r.ReadLine();
      if (line) {
        got.push_back(*line);
      } else {
        end = EndOf(line.error());
      }
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(r.buffered(), c.left);
  }
}

TEST(LineReaderTest, DeadlineComesFromTheCallerWithoutAnIdleTimeout) {
  Pair p;
  // The idle timeout is left at zero, so Fill does not replace the deadline set below.
  LineReader r(*p.conn, {.max_line_bytes = 100, .bare_lf_ends_line = true});
  p.conn->SetReadDeadline(Conn::Clock::now() + 50ms);
  auto line = r.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(IsTimeout(line.error())) << line.error().message();
}

TEST(LineReaderTest, RawBytesBetweenLinesComeFromTheSameBuffer) {
  Pair p;
  LineReader r(*p.conn, {.max_line_bytes = 100, .bare_lf_ends_line = true});
  // The first read ends inside the five-byte literal. ReadExact takes "hel" from the buffer, reads
  // again and takes "lo"; that same read also brings the ")" and "NEXT" lines.
  p.Send("APPEND {5}\r\nhel");
  ASSERT_TRUE(r.Fill());
  p.Send("lo)\r\nNEXT\r\n");
  ASSERT_EQ(r.ReadLine().value_or("?"), "APPEND {5}");
  EXPECT_EQ(r.ReadExact(5).value_or("?"), "hello");
  EXPECT_EQ(r.ReadLine().value_or("?"), ")");
  EXPECT_EQ(r.ReadLine().value_or("?"), "NEXT");
  ::shutdown(p.peer, SHUT_WR);
  // Nothing is buffered and the peer has finished, so even one byte cannot be had and the end of
  // the stream is reported.
  auto short_read = r.ReadExact(1);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(base::IsClosed(short_read.error()));
}

TEST(LineReaderTest, HookRunsOnlyBeforeAWait) {
  Pair p;
  LineReader r(*p.conn, {.max_line_bytes = 100, .bare_lf_ends_line = false});
  int waits = 0;
  bool fail = false;
  r.set_before_wait([&]() -> base::Status {
    ++waits;
    if (fail) return base::Unavailable("reply not sent");
    return base::Ok();
  });
  p.Send("A\r\nB\r\n");
  EXPECT_EQ(r.ReadLine().value_or("?"), "A");
  EXPECT_EQ(r.ReadLine().value_or("?"), "B");
  EXPECT_EQ(waits, 1);  // both lines came with one read
  p.Send("C\r\n");
  // The buffer is empty after "B", so the next ReadLine has to wait and calls the hook, whose
  // error must come back unchanged. "C" stays in the socket for the last read.
  fail = true;
  auto line = r.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "reply not sent");
  EXPECT_EQ(waits, 2);
  fail = false;
  EXPECT_EQ(r.ReadLine().value_or("?"), "C");  // the failed hook read nothing
}

TEST(LineReaderTest, StartTLSDropsPlainTextSentBehindTheRequest) {
  vt::testing::TempDir dir;
  testing::TestPKI pki;
  ASSERT_TRUE(testing::MakeTestPKI(dir.path(), &pki));
  auto server_ctx =
      TLSContext::NewServer({.cert_file = pki.server_cert, .key_file = pki.server_key});
  ASSERT_TRUE(server_ctx) << server_ctx.error().message();
  auto client_ctx = TLSContext::NewClient({.ca_pem = base::ReadFile(pki.ca_cert).value_or("")});
  ASSERT_TRUE(client_ctx) << client_ctx.error().message();

  Pair p;
  Conn client(p.peer, "peer", "local");
  p.peer = -1;  // the client Conn owns it now
  // The deadlines turn a stuck handshake into a failed test instead of a hang.
  client.SetDeadline(Conn::Clock::now() + 10s);
  p.conn->SetDeadline(Conn::Clock::now() + 10s);
  LineReader r(*p.conn, {.max_line_bytes = 100, .bare_lf_ends_line = true});
  // Both lines go out in one write, so the read that finds the request also pulls the plain text
  // behind it into the buffer.
  ASSERT_TRUE(client.Write("STARTTLS\r\nINJECTED\r\n"));
  ASSERT_EQ(r.ReadLine().value_or("?"), "STARTTLS");
  ASSERT_EQ(r.buffered(), "INJECTED\r\n");
  // Each side of the handshake waits for the other's messages, so the server side needs its own
  // thread.
  auto server = std::async(std::launch::async, [&] { return r.StartTLS(**server_ctx); });
  auto st = client.StartClientTLS(**client_ctx, "localhost");
  ASSERT_TRUE(st) << st.error().message();
  auto served = server.get();
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_TRUE(client.Write("PROTECTED\r\n"));
  // Had the buffer been kept, this would return "INJECTED".
  EXPECT_EQ(r.ReadLine().value_or("?"), "PROTECTED");
}

}  // namespace
}  // namespace vt::net
