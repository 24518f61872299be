/*
 * Runs the Server on loopback sockets and checks what a client sees of it: greeting and
 * capabilities over TLS, the health check before and after Close, a bad key pair, and a connection
 * over the per-address limit. Servers bind port 0 and clients dial what addr() reports, so no
 * fixed port has to be free.
 */
#include "imap/server.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "maildir/login_policy_fixture.h"
#include "net/dial.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::imap {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : md_(dir_.Join("mail")), backend_(md_, base::RealClock::Get(), accounts_) {}

  // A line from the server side of `conn`, or "" at the end of the stream.
  static std::string ReadSome(net::Conn& conn) {
    // The deadline keeps a silent server from hanging the test; a read that times out gives ""
    // just as the end of the stream does.
    conn.SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    char buf[256];
    auto n = conn.Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : "";
  }

  // The order matters: md_ lies inside dir_, and backend_ is built from md_ and accounts_.
  // Destruction runs the other way, so the directory goes last.
  vt::testing::TempDir dir_;
  maildir::Maildir md_;
  maildir::FakeLoginPolicy accounts_{"unused"};
  Backend backend_;
};

TEST_F(ServerTest, ServesTLSAndReportsHealth) {
  net::testing::TestPKI pki;
  ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki));
  auto server = Server::New("127.0.0.1:0", backend_, pki.server_cert, pki.server_key);
  ASSERT_OK(server);
  Server& s = **server;
  EXPECT_TRUE(s.tls());
  ASSERT_OK(s.Listen());
  ASSERT_OK(s.Start());

  EXPECT_OK(s.HealthCheck());
  auto conn = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_OK(conn);
  auto ctx = net::TLSContext::NewClient({.ca_pem = *base::ReadFile(pki.ca_cert)});
  ASSERT_OK(ctx);
  (*conn)->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_OK((*conn)->StartClientTLS(**ctx, "127.0.0.1"));
  EXPECT_EQ(ReadSome(**conn), "* OK IMAP4rev1 ready\r\n");
  ASSERT_OK((*conn)->Write("a CAPABILITY\r\n"));
  // Both lines are expected from one read, since the session buffers them and flushes once the
  // command is done.
  EXPECT_EQ(ReadSome(**conn), "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na OK CAPABILITY completed\r\n");

  s.Close();
  EXPECT_FALSE(s.HealthCheck().has_value());
  EXPECT_EQ(s.HealthCheck().error().message().rfind("imap health check failed: ", 0), 0u);
}

TEST_F(ServerTest, RefusesBadKeyPairsAndConnectionsOverTheLimit) {
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("bad.pem"), "not a certificate", 0600));
  // The failure comes from New itself, before anything listens.
  auto bad = Server::New("127.0.0.1:0", backend_, dir_.Join("bad.pem"), dir_.Join("bad.pem"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("invalid TLS certificate: ", 0), 0u);

  Backend limited(md_, base::RealClock::Get(), accounts_, BackendLimits{.connections_per_ip = 1});
  auto server = Server::New("127.0.0.1:0", limited, "", "");
  ASSERT_OK(server);
  Server& s = **server;
  EXPECT_FALSE(s.tls());
  ASSERT_OK(s.Listen());
  ASSERT_OK(s.Start());
  auto first = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_OK(first);
  EXPECT_EQ(ReadSome(**first), "* OK IMAP4rev1 ready\r\n");
  // The second connection from the address is closed before any greeting.
  auto second = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  // The dial still succeeds, because the Backend is asked after the connection is accepted; the
  // refusal shows only as an end of stream.
  ASSERT_OK(second);
  EXPECT_EQ(ReadSome(**second), "");
  s.Close();
}

}  // namespace
}  // namespace vt::imap
