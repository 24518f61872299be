/*
 * Runs real handshakes over loopback to check both kinds of TLSContext and the connection code
 * that uses them. The server contexts face a client written directly on OpenSSL, so the library is
 * not tested only against itself; the client contexts face the library's own StartTLS. Each
 * TLSTest case gets fresh certificates from SetUp, and the server side runs on an async task whose
 * result is collected before the case ends. Failures are expected as an empty reply or as a
 * fragment of the error message.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "base/files.h"
#include "net/conn.h"
#include "net/conn_server.h"
#include "net/dial.h"
#include "net/listener.h"
#include "net/test_certs.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::net {
namespace {

using namespace std::chrono_literals;

// The certificates (DER) in PEM text, in order.
std::vector<std::string> CertificatesDER(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return out;
}

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int DialLoopback(int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that stays silent makes a read fail after 5 seconds; without this the test would
  // hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A blocking OpenSSL client that trusts `ca_file` and may present a certificate.
class TLSClient {
 public:
  // An empty `cert_file` presents no certificate, and a `max_version` of 0 leaves OpenSSL's own
  // limit in place.
  struct Options {
    std::string ca_file;
    std::string cert_file, key_file;
    int max_version = 0;
  };
  // Takes over `fd`, which the destructor closes.
  explicit TLSClient(int fd, const Options& o) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (o.max_version) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    // OpenSSL 3 does not offer versions below TLS 1.2 at its default security level. Lowering the
    // level and the minimum makes the client really propose TLS 1.1, so that the refusal comes
    // from the server and not from the client itself.
    if (o.max_version && o.max_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, 0);
    }
    if (!o.cert_file.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, o.cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The first call sends the name to the server (SNI); the second makes verification compare it
    // with the certificate. Neither does the other's job.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
  }
  ~TLSClient() {
    // SSL_set_fd leaves the descriptor open when the SSL object is freed, so it is closed
    // separately, after its last user is gone.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Handshake() {
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    // With TLS 1.3 a refused client certificate shows only at the first read.
    return true;
  }
  // Partial writes are not enabled, so a blocking SSL_write reports either the full length or a
  // failure.
  bool Write(std::string_view s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // An alert, a timeout and a closed connection all come back as an empty string, which the tests
  // compare with an expected "".
  std::string Read() {
    char buf[256];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    ERR_clear_error();
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::MakeTestPKI(dir_.path(), &pki_)); }

  // Trusts the test CA for client certificates unless `auth` is kNone. Returns null, with the
  // failure recorded, when the context cannot be built.
  std::shared_ptr<const TLSContext> Context(ClientAuth auth) {
    TLSServerConfig c;
    c.cert_file = pki_.server_cert;
    c.key_file = pki_.server_key;
    c.client_auth = auth;
    if (auth != ClientAuth::kNone) c.client_ca_pem = *base::ReadFile(pki_.ca_cert);
    auto ctx = TLSContext::NewServer(c);
    EXPECT_OK(ctx);
    return ctx ? *ctx : nullptr;
  }

  // Serves with implicit TLS: answers a line with "<tls version> <1 if a client chain came>".
  void Serve(std::shared_ptr<const TLSContext> ctx) {
    // Port 0 lets the kernel pick a free port; the tests read it back with port().
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    listener_ = std::move(*l);
    ConnServerOptions o;
    o.tls = std::move(ctx);
    o.log_tag = "test";
    server_ = std::make_unique<ConnServer>(o);
    serving_ = std::async(std::launch::async, [&] {
      return server_->Serve(*listener_, [this](Conn& c) {
        char buf[64];
        auto n = c.Read(buf, sizeof buf);
        if (!n || *n == 0) return;
        // Written on the handler's thread without a lock; the test reads it only after TearDown
        // has stopped the server and collected the serving task.
        peer_certs_ = c.peer_certificates();
        (void)c.Write(c.tls_version() + (c.peer_certificates().empty() ? " 0" : " 1"));
      });
    });
  }
  // Close comes first because get() waits for Serve to return. It does nothing in tests that never
  // called Serve, or once `server_` has been reset.
  void TearDown() override {
    if (server_) {
      server_->Close();
      EXPECT_OK(serving_.get());
    }
  }

  vt::testing::TempDir dir_;
  testing::TestPKI pki_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<ConnServer> server_;
  // Declared after the listener and the server, so it is destroyed before them; the destructor of
  // a future from std::async waits for its task, which uses both.
  std::future<base::Status> serving_;
  std::vector<std::string> peer_certs_;
};

// Each row starts a new server, makes one connection and compares the whole reply, so "TLSv1.3 1"
// checks the negotiated version and the arrival of a client certificate together.
TEST_F(TLSTest, ImplicitTLSWithAndWithoutClientCertificates) {
  struct Case {
    const char* name;
    ClientAuth auth;
    bool send_client_cert;
    bool use_foreign_cert;
    int max_version;
    std::string want;  // reply, or "" when the connection must fail
  } cases[] = {
      {"plain server auth", ClientAuth::kNone, false, false, 0, "TLSv1.3 0"},
      {"TLS 1.2 still allowed", ClientAuth::kNone, false, false, TLS1_2_VERSION, "TLSv1.2 0"},
      {"TLS 1.1 refused", ClientAuth::kNone, false, false, TLS1_1_VERSION, ""},
      {"optional, none sent", ClientAuth::kVerifyIfGiven, false, false, 0, "TLSv1.3 0"},
      {"optional, valid sent", ClientAuth::kVerifyIfGiven, true, false, 0, "TLSv1.3 1"},
      {"optional, foreign sent", ClientAuth::kVerifyIfGiven, true, true, 0, ""},
      {"required, none sent", ClientAuth::kRequireAndVerify, false, false, 0, ""},
      {"required, valid sent", ClientAuth::kRequireAndVerify, true, false, 0, "TLSv1.3 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(Context(c.auth));
    TLSClient::Options o;
    o.ca_file = pki_.ca_cert;
    o.max_version = c.max_version;
    if (c.send_client_cert) {
      // The foreign certificate is self-signed and so has no path to the CA the server trusts.
      // Even with optional authentication, a certificate that is sent must verify.
      o.cert_file = c.use_foreign_cert ? pki_.self_signed_cert : pki_.client_cert;
      o.key_file = c.use_foreign_cert ? pki_.self_signed_key : pki_.client_key;
    }
    {
      // The inner scope closes the client before the server is stopped.
      TLSClient client(DialLoopback(listener_->port()), o);
      std::string got;
      // Any failing step leaves `got` empty. For "required, none sent" under TLS 1.3, the
      // handshake can succeed on the client's side and the refusal then shows as an empty read.
      if (client.Handshake() && client.Write("hi\n")) got = client.Read();
      EXPECT_EQ(got, c.want);
    }
    // Called by hand because every row needs its own server. The reset then makes the fixture's
    // final TearDown skip a future whose result has already been taken.
    TearDown();
    server_.reset();
    // The size test guards back(), which must not be called on an empty string.
    if (c.want.size() > 0 && c.want.back() == '1') {
      // Leaf first; OpenSSL clients also send the CA they built the chain with.
      ASSERT_GE(peer_certs_.size(), 1u);
      // Comparing the DER bytes shows that the handler saw the very certificate the client
      // presented, not merely some chain.
      const std::vector<std::string> from_file = CertificatesDER(*base::ReadFile(pki_.client_cert));
      ASSERT_FALSE(from_file.empty());
      EXPECT_EQ(peer_certs_[0], from_file[0]);
    }
  }
}

// The same connection carries plain text first and TLS afterwards, with the upgrade started by the
// server once its reply has gone out.
TEST_F(TLSTest, StartTLSUpgradesAPlainConnection) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  auto ctx = Context(ClientAuth::kNone);
  // The task returns an empty string on success and otherwise the step that failed, which the last
  // expectation prints.
  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto c = (*l)->Accept();
    if (!c) return "accept failed";
    Conn& conn = **c;
    // Bounds the server's waits, so a client that gives up early cannot leave the task blocked.
    conn.SetDeadline(Conn::Clock::now() + 5s);
    char buf[64];
    auto n = conn.Read(buf, sizeof buf);
    if (!n || std::string_view(buf, *n) != "STARTTLS\r\n") return "no command";
    if (!conn.Write("220 go ahead\r\n")) return "write failed";
    if (auto st = conn.StartTLS(*ctx); !st) return st.error().message();
    n = conn.Read(buf, sizeof buf);
    if (!n) return n.error().message();
    (void)conn.Write("secure " + std::string(buf, *n));
    return conn.tls() ? "" : "not tls";
  });
  const int fd = DialLoopback((*l)->port());
  ASSERT_EQ(::send(fd, "STARTTLS\r\n", 10, 0), 10);
  char buf[64];
  // "220 go ahead" and its line ending make 14 bytes. The reply must be consumed completely before
  // the handshake, or the TLS client would take its remainder for a TLS record.
  ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 14);
  TLSClient::Options o;
  o.ca_file = pki_.ca_cert;
  TLSClient client(fd, o);
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Write("ping"));
  EXPECT_EQ(client.Read(), "secure ping");
  EXPECT_EQ(server.get(), "");
}

// The client side: Dial, then a handshake that verifies the server's certificate against the
// given roots and the expected name.
TEST_F(TLSTest, ClientHandshakeVerifiesRootsAndName) {
  // The rows vary the name and the root separately, so each of the two checks is seen to fail
  // while the other would pass.
  struct Case {
    const char* name;
    std::string server_name;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"trusted, name matches", "localhost", true, true},
      {"trusted, IP address matches", "127.0.0.1", true, true},
      {"trusted, other name", "mx.example.test", true, false},
      {"untrusted root", "localhost", false, false},
  };
  // One server context serves all rows, as it is shared read-only between connections.
  auto server_ctx = Context(ClientAuth::kNone);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_OK(l);
    auto server = std::async(std::launch::async, [&]() -> bool {
      auto conn = (*l)->Accept();
      if (!conn) return false;
      (*conn)->SetDeadline(Conn::Clock::now() + 5s);
      // In the rows that must fail, the client's rejection can end the task here. Its result is
      // therefore only waited for, not checked.
      if (!(*conn)->StartTLS(*server_ctx)) return false;
      char buf[16];
      auto n = (*conn)->Read(buf, sizeof buf);
      return n && (*conn)->Write(std::string_view(buf, *n)).has_value();
    });
    TLSClientConfig cc;
    // Without this the roots are the system's, which do not include the CA just made for the test.
    if (c.trust_ca) cc.ca_pem = *base::ReadFile(pki_.ca_cert);
    auto client_ctx = TLSContext::NewClient(cc);
    ASSERT_OK(client_ctx);
    auto conn = Dial("127.0.0.1:" + std::to_string((*l)->port()), Conn::Clock::now() + 5s);
    ASSERT_OK(conn);
    (*conn)->SetDeadline(Conn::Clock::now() + 5s);
    auto st = (*conn)->StartClientTLS(**client_ctx, c.server_name);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (st) {
      ASSERT_TRUE((*conn)->Write("ping").has_value());
      char buf[16];
      auto n = (*conn)->Read(buf, sizeof buf);
      ASSERT_OK(n);
      EXPECT_EQ(std::string_view(buf, *n), "ping");
    } else {
      // A wrong name and an unknown root are both reported by OpenSSL as a verification failure,
      // so one text fits both rows.
      EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos)
          << st.error().message();
    }
    (*conn)->Close();
    (void)server.get();
  }
}

TEST(DialTest, RefusedAndBadAddresses) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  // The port is taken while the listener is open and dialed after it has closed, which gives an
  // address where the connection is refused.
  const int port = (*l)->port();
  (*l)->Close();
  auto refused = Dial("127.0.0.1:" + std::to_string(port), Conn::Clock::now() + 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos);
  EXPECT_FALSE(Dial("no-port", Conn::Clock::now() + 5s).has_value());
}

// The rows fill TLSServerConfig by position: certificate file, key file, certificate text, key
// text, client authentication, CA text. A new or moved field there shifts these values.
TEST_F(TLSTest, BadSettingsAreErrors) {
  struct Case {
    const char* name;
    TLSServerConfig config;
    std::string want;
  } cases[] = {
      {"missing certificate file", {dir_.Join("none.pem"), pki_.server_key}, "none.pem"},
      {"key of another certificate",
       {pki_.server_cert, pki_.client_key},
       "tls: private key does not match public key"},
      {"no PEM in certificate", {pki_.server_key, pki_.server_key}, "tls: failed to find any PEM"},
      {"CA text without certificates",
       {pki_.server_cert, pki_.server_key, "", "", ClientAuth::kRequireAndVerify, "junk"},
       "tls: no certificate found in client CA data"},
  };
  // The key file used as a certificate is valid PEM but has no certificate block, so it gives an
  // empty list and the "failed to find" message. The "junk" row has a good key pair and so gets as
  // far as the CA list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = TLSContext::NewServer(c.config);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_NE(ctx.error().message().find(c.want), std::string::npos) << ctx.error().message();
  }
}

}  // namespace
}  // namespace vt::net
