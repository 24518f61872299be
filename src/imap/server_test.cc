#include "imap/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "maildir/accounts_fixture.h"
#include "net/dial.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "testing/temp_dir.h"

namespace vt::imap {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : md_(dir_.Join("mail")), backend_(md_, base::RealClock::Get(), accounts_) {}

  // A line from the server side of `conn`, or "" at the end of the stream.
  static std::string ReadSome(net::Conn& conn) {
    conn.SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
    char buf[256];
    auto n = conn.Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : "";
  }

  vt::testing::TempDir dir_;
  maildir::Maildir md_;
  maildir::FakeAccounts accounts_{"unused"};
  Backend backend_;
};

TEST_F(ServerTest, ServesTLSAndReportsHealth) {
  net::testing::TestPKI pki;
  ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki));
  auto server = Server::New("127.0.0.1:0", backend_, pki.server_cert, pki.server_key);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  Server& s = **server;
  EXPECT_TRUE(s.tls());
  ASSERT_TRUE(s.Listen().has_value());
  std::thread serving([&s] { EXPECT_TRUE(s.Serve().has_value()); });

  EXPECT_TRUE(s.HealthCheck().has_value());
  auto conn = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(conn.has_value());
  auto ctx = net::TLSContext::NewClient({.ca_pem = *base::ReadFile(pki.ca_cert)});
  ASSERT_TRUE(ctx.has_value());
  (*conn)->SetDeadline(net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE((*conn)->StartClientTLS(**ctx, "127.0.0.1").has_value());
  EXPECT_EQ(ReadSome(**conn), "* OK IMAP4rev1 ready\r\n");
  ASSERT_TRUE((*conn)->Write("a CAPABILITY\r\n").has_value());
  EXPECT_EQ(ReadSome(**conn), "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na OK CAPABILITY completed\r\n");

  s.Close();
  serving.join();
  EXPECT_FALSE(s.HealthCheck().has_value());
  EXPECT_EQ(s.HealthCheck().error().message().rfind("imap health check failed: ", 0), 0u);
}

TEST_F(ServerTest, RefusesBadKeyPairsAndConnectionsOverTheLimit) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bad.pem"), "not a certificate", 0600).has_value());
  auto bad = Server::New("127.0.0.1:0", backend_, dir_.Join("bad.pem"), dir_.Join("bad.pem"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("invalid TLS certificate: ", 0), 0u);

  Backend limited(md_, base::RealClock::Get(), accounts_, BackendLimits{.connections_per_ip = 1});
  auto server = Server::New("127.0.0.1:0", limited, "", "");
  ASSERT_TRUE(server.has_value());
  Server& s = **server;
  EXPECT_FALSE(s.tls());
  ASSERT_TRUE(s.Listen().has_value());
  std::thread serving([&s] { (void)s.Serve(); });
  auto first = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ReadSome(**first), "* OK IMAP4rev1 ready\r\n");
  // The second connection from the address is closed before any greeting.
  auto second = net::Dial(s.addr(), net::Conn::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(ReadSome(**second), "");
  s.Close();
  serving.join();
}

}  // namespace
}  // namespace vt::imap
