/*
 * Drives the SMTP engine as a client would and checks both the exact reply text and what reaches
 * the backend. The fixture builds a test certificate setup, small limits and a FakeBackend; a
 * LineClient then runs ServeConn over one connection, while the last test goes through a real
 * listening Server. The engine asks the backend for a session, and the session for a SASL server
 * or a message sink; these write into one Record guarded by a mutex, which the tests read as a
 * copy. Options are read when a connection is served, so a test changes opts_ before it opens one.
 */
#include "smtp/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/dial.h"
#include "net/test_certs.h"
#include "smtp/sasl.h"
#include "smtp/sink_fixture.h"
#include "testing/assert_ok.h"
#include "testing/line_client.h"
#include "testing/temp_dir.h"

namespace vt::smtp {
namespace {

using namespace std::chrono_literals;
using Connection = ::vt::testing::LineClient;

// Accepts user "u" with password "p" (the third failure of a session ends its connection);
// refuses recipients by name; keeps what it was given.
class FakeBackend final : public Backend {
 public:
  // Events keep the order of the calls across all sessions of the backend. Messages hold complete
  // bodies only, so a message refused part way leaves PIECE events here but no entry in messages.
  struct Record {
    std::vector<std::string> events;
    std::vector<std::string> messages;
  };

  class FakeSession final : public Session {
   public:
    explicit FakeSession(FakeBackend& b) : b_(b) {}
    std::vector<std::string> AuthMechanisms() const override { return {"PLAIN", "LOGIN"}; }
    // The returned SASL server holds a callback that points at this session, so it must not be
    // used after the session is gone. The kind of error picks the reply: Unauthenticated becomes
    // 535, ResourceExhausted becomes 421 and a closed connection, and the unsupported mechanism
    // comes back as 454 with its text.
    base::Result<std::unique_ptr<SASLServer>> Auth(std::string_view mech) override {
      auto check = [this](std::string_view user, std::string_view pass) -> base::Status {
        if (user == "u" && pass == "p") return base::Ok();
        // Counts failures over the whole session, across mechanisms, and a success does not reset
        // it. Two wrong passwords give Unauthenticated and the third gives ResourceExhausted.
        // STARTTLS creates a new session, so the count starts again from zero there.
        if (++failures_ >= 3) return base::ResourceExhausted("too many failures");
        return base::Unauthenticated("invalid password");
      };
      // The comparison is case-sensitive, yet the "auth login" case succeeds, so the engine has to
      // pass the mechanism name in upper case.
      if (mech == "PLAIN") return NewPlainServer(check);
      if (mech == "LOGIN") return NewLoginServer(check);
      return base::InvalidArgument("unsupported mechanism: " + std::string(mech));
    }
    HookResult Mail(std::string_view from) override {
      b_.Add("MAIL " + std::string(from));
      return std::nullopt;
    }
    HookResult Rcpt(std::string_view to) override {
      // Both refusals return before Add, so a refused recipient leaves no RCPT event. This form
      // sets code, enhanced status and text itself.
      if (to == "unknown@local.test") return Refuse(550, "5.1.1", "mailbox unavailable");
      // With text alone the engine picks the code by the stage: 451 4.0.0 for a recipient here,
      // but 554 5.0.0 with a "transaction failed" prefix when the sink's End refuses.
      if (to == "soft@x.test") return Refuse("try later");
      b_.Add("RCPT " + std::string(to));
      return std::nullopt;
    }
    // Records the size of each piece, refuses a piece holding "REFUSE", and records the whole
    // message at its end.
    class Sink final : public MessageSink {
     public:
      explicit Sink(FakeBackend& b) : b_(b) {}
      // The size is recorded before the check, so a refused piece is counted too. The search sees
      // one piece at a time: a "REFUSE" split across two pieces would pass unnoticed.
      HookResult Write(std::string_view bytes) override {
        b_.Add("PIECE " + std::to_string(bytes.size()));
        if (bytes.find("REFUSE") != std::string_view::npos) {
          return Refuse(452, "4.3.1", "no room");
        }
        return gather_.Write(bytes);
      }
      HookResult End() override { return gather_.End(); }

     private:
      FakeBackend& b_;
      // Runs when End completes the gathered message. It takes the backend's mutex itself because
      // it writes to messages, not through Add. The message is stored before the "FAIL" check, so
      // a message whose delivery is refused still appears in the record.
      GatheringSink gather_{[this](std::string msg) -> HookResult {
        base::MutexLock lock(b_.mu_);
        b_.record_.messages.push_back(msg);
        if (msg.find("FAIL") != std::string::npos) return Refuse("delivery failed: x");
        return std::nullopt;
      }};
    };
    std::unique_ptr<MessageSink> Data() override { return std::make_unique<Sink>(b_); }
    void Reset() override { b_.Add("RESET"); }
    void Logout() override { b_.Add("LOGOUT"); }

   private:
    FakeBackend& b_;
    int failures_ = 0;
  };

  // The event shows when a session starts and whether it runs over TLS, which is how a test sees
  // the session being replaced after STARTTLS. The session keeps a reference to this backend,
  // which must outlive it.
  std::unique_ptr<Session> NewSession(const ConnInfo& conn) override {
    Add("SESSION " + conn.remote_ip + (conn.tls ? " tls" : ""));
    return std::make_unique<FakeSession>(*this);
  }
  void Add(std::string e) {
    base::MutexLock lock(mu_);
    record_.events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, because the engine may still be adding events while a test
  // looks at them.
  Record record() {
    base::MutexLock lock(mu_);
    return record_;
  }

 private:
  base::Mutex mu_;
  Record record_;
};

// Connections hold references to opts_ and backend_ through the fixture. Tests keep their
// connections in local variables, so these are destroyed before the fixture's members.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a missing
    // certificate or TLS context.
    ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki_));
    auto server_tls = net::TLSContext::NewServer({pki_.server_cert, pki_.server_key});
    ASSERT_OK(server_tls);
    // The client is given the test CA's certificate, which lets it verify the server certificate
    // made above.
    auto client_tls = net::TLSContext::NewClient({*base::ReadFile(pki_.ca_cert)});
    ASSERT_OK(client_tls);
    client_tls_ = *client_tls;
    opts_.domain = "mail.test";
    opts_.tls = *server_tls;
    // These limits are small so that tests can cross them cheaply: a body of 1001 bytes, a fourth
    // recipient, or a command line of 205 characters.
    opts_.max_message_bytes = 1000;
    opts_.max_recipients = 3;
    opts_.max_line_length = 200;
  }

  // The server side of one connection.
  std::function<void(net::Conn&)> Serve() {
    return [this](net::Conn& c) { ServeConn(c, opts_, backend_); };
  }

  // A connection greeted, upgraded with STARTTLS and authenticated.
  std::unique_ptr<Connection> Authenticated() {
    // Uses EXPECT and not ASSERT because GoogleTest's fatal assertions need a function returning
    // void. A failed step is reported, but the connection is still returned.
    auto c = std::make_unique<Connection>(Serve());
    EXPECT_EQ(c->Reply(), "220 mail.test ESMTP Service Ready");
    c->Command("EHLO client.test");
    EXPECT_TRUE(c->SMTPStartTLS(*client_tls_));
    // The handshake discards the earlier greeting along with its session, so AUTH would be refused
    // without this second EHLO.
    c->Command("EHLO client.test");
    // The length 4 is needed because the credentials begin with a NUL: built from the literal
    // alone, the string would be empty. The bytes are NUL, "u", NUL, "p", meaning an empty
    // identity, then user and password.
    EXPECT_EQ(c->Command("AUTH PLAIN " + base::Base64Encode(std::string("\0u\0p", 4))),
              "235 2.0.0 Authentication succeeded");
    return c;
  }

  ::vt::testing::TempDir dir_;
  net::testing::TestPKI pki_;
  std::shared_ptr<const net::TLSContext> client_tls_;
  Options opts_;
  FakeBackend backend_;
};

TEST_F(EngineTest, EhloKeywordsBeforeAndAfterStartTLS) {
  Connection c(Serve());
  EXPECT_EQ(c.Reply(), "220 mail.test ESMTP Service Ready");
  EXPECT_EQ(c.Command("EHLO client.test"),
            "250-mail.test Hello client.test\n250-PIPELINING\n250-8BITMIME\n"
            "250-ENHANCEDSTATUSCODES\n250-CHUNKING\n250-STARTTLS\n250-SIZE 1000\n"
            "250 LIMITS RCPTMAX=3");
  // AUTH is missing from the keywords above, and a client that sends it anyway is refused before
  // its correct credentials are looked at.
  EXPECT_EQ(c.Command("AUTH PLAIN AHUAcA=="), "523 5.7.10 TLS is required");
  // Plain text pipelined behind STARTTLS is dropped, not run after the handshake.
  c.Send("STARTTLS\r\nNOOP\r\n");
  EXPECT_EQ(c.Reply(), "220 2.0.0 Ready to start TLS");
  // The empty result also covers the pipelined NOOP: had the engine run it in plain text, its
  // "250" would be read here.
  ASSERT_EQ(c.Command("STARTTLS"), "");  // the peer is speaking TLS now
}

TEST_F(EngineTest, StartTLSGivesAFreshSessionWithAuth) {
  Connection c(Serve());
  c.Reply();
  c.Command("EHLO client.test");
  ASSERT_TRUE(c.SMTPStartTLS(*client_tls_));
  // The EHLO sent before the handshake no longer counts, so the engine refuses this MAIL itself
  // and the session never sees it.
  EXPECT_EQ(c.Command("MAIL FROM:<a@b.test>"), "503 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c.Command("EHLO client.test"),
            "250-mail.test Hello client.test\n250-PIPELINING\n250-8BITMIME\n"
            "250-ENHANCEDSTATUSCODES\n250-CHUNKING\n250-AUTH PLAIN LOGIN\n250-SIZE 1000\n"
            "250 LIMITS RCPTMAX=3");
  EXPECT_EQ(c.Command("STARTTLS"), "502 5.5.1 Already running in TLS");
  // The old session is logged out before the new one is made. No MAIL event appears because that
  // command was refused earlier, and there is no final LOGOUT because the connection is still
  // open.
  const auto events = backend_.record().events;
  EXPECT_EQ(events,
            (std::vector<std::string>{"SESSION 127.0.0.9", "LOGOUT", "SESSION 127.0.0.9 tls"}));
}

TEST_F(EngineTest, AuthExchanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> transcript;  // line sent, reply
  } cases[] = {
      {"PLAIN with initial response",
       {{"AUTH PLAIN " + base::Base64Encode(std::string("u\0u\0p", 5)),
         "235 2.0.0 Authentication succeeded"},
        {"AUTH PLAIN", "503 5.5.1 Already authenticated"}}},
      {"PLAIN with a challenge",
       {{"AUTH PLAIN", "334 "},
        {base::Base64Encode(std::string("\0u\0p", 4)), "235 2.0.0 Authentication succeeded"}}},
      {"PLAIN identity differs",
       {{"AUTH PLAIN " + base::Base64Encode(std::string("x\0u\0p", 5)),
         "454 4.7.0 identity not equal to username"}}},
      {"LOGIN challenges",
       {{"auth login", "334 VXNlcm5hbWU6"},
        {base::Base64Encode("u"), "334 UGFzc3dvcmQ6"},
        {base::Base64Encode("p"), "235 2.0.0 Authentication succeeded"}}},
      {"LOGIN initial response is the user name",
       {{"AUTH LOGIN " + base::Base64Encode("u"), "334 UGFzc3dvcmQ6"},
        {base::Base64Encode("wrong"), "535 5.7.8 Authentication credentials invalid"}}},
      {"LOGIN empty user name", {{"AUTH LOGIN =", "454 4.7.0 unexpected client response"}}},
      {"cancelled", {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"*", "501 5.0.0 Negotiation cancelled"}}},
      {"bad base64", {{"AUTH PLAIN !!!", "501 5.5.2 Invalid base64 data"}}},
      {"unknown mechanism", {{"AUTH CRAM-MD5", "454 4.7.0 unsupported mechanism: CRAM-MD5"}}},
  };
  // A new connection for each case keeps a login or a failure count from carrying over into the
  // next one.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c(Serve());
    c.Reply();
    c.Command("EHLO client.test");
    ASSERT_TRUE(c.SMTPStartTLS(*client_tls_));
    c.Command("EHLO client.test");
    for (const auto& [send, want] : tc.transcript) EXPECT_EQ(c.Command(send), want) << send;
  }
}

TEST_F(EngineTest, ThirdAuthFailureClosesTheConnection) {
  Connection c(Serve());
  c.Reply();
  c.Command("EHLO client.test");
  ASSERT_TRUE(c.SMTPStartTLS(*client_tls_));
  c.Command("EHLO client.test");
  // The user is right and the password "x" is wrong, so the exchange is well formed and the
  // failure comes from the credential check.
  const std::string bad = "AUTH PLAIN " + base::Base64Encode(std::string("\0u\0x", 4));
  EXPECT_EQ(c.Command(bad), "535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(c.Command(bad), "535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(c.Command(bad), "421 4.7.0 Too many authentication failures, closing connection");
  EXPECT_TRUE(c.Closed());
}

TEST_F(EngineTest, TransactionWithPipeliningAndDotUnstuffing) {
  auto c = Authenticated();
  // The whole transaction in one write; the replies come back in order.
  c->Send(
      "MAIL FROM:<s@x.test> BODY=8BITMIME SIZE=100\r\nRCPT TO:<r@x.test>\r\n"
      "RCPT TO:<unknown@local.test>\r\nRCPT TO:<soft@x.test>\r\nDATA\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 Roger, accepting mail from <s@x.test>");
  EXPECT_EQ(c->Reply(), "250 2.0.0 I'll make sure <r@x.test> gets this");
  EXPECT_EQ(c->Reply(), "550 5.1.1 mailbox unavailable");
  EXPECT_EQ(c->Reply(), "451 4.0.0 try later");
  EXPECT_EQ(c->Reply(), "354 Go ahead. End your data with <CR><LF>.<CR><LF>");
  // A line starting with a dot loses one dot: "..stuffed" is stored as ".stuffed" and ".." as ".".
  // The bare LF stays as sent. The CR LF before the final dot belongs to the message, so the
  // stored text ends with it.
  c->Send("Subject: t\r\n\r\n..stuffed\r\n\r\nbare\nline\r\n..\r\n.\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(backend_.record().messages.back(),
            "Subject: t\r\n\r\n.stuffed\r\n\r\nbare\nline\r\n.\r\n");
  // The transaction ended: a new MAIL is needed.
  EXPECT_EQ(c->Command("RCPT TO:<r@x.test>"), "503 5.5.1 Missing MAIL FROM command.");
  // A refused MAIL opens no transaction, which is why the next MAIL is accepted instead of being
  // called nested.
  EXPECT_EQ(c->Command("MAIL FROM:<s@x.test> FOO=1"), "555 5.5.4 Unsupported MAIL parameter: FOO");
  EXPECT_EQ(c->Command("MAIL FROM:<s@x.test>"), "250 2.0.0 Roger, accepting mail from <s@x.test>");
  // This refusal leaves the transaction open, so adding a recipient is enough to make the next
  // DATA succeed.
  EXPECT_EQ(c->Command("DATA"), "503 5.5.1 Missing RCPT TO command.");
  c->Command("RCPT TO:<r@x.test>");
  EXPECT_EQ(c->Command("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>");
  // Command adds the line ending, which completes the final dot line. The session gets "FAIL" and
  // CR LF, and its refusal at the end becomes the reply.
  EXPECT_EQ(c->Command("FAIL\r\n."), "554 5.0.0 Error: transaction failed: delivery failed: x");
  EXPECT_EQ(c->Command("QUIT"), "221 2.0.0 Bye");
  EXPECT_TRUE(c->Closed());
}

TEST_F(EngineTest, OnlyCrLfDotCrLfEndsData) {
  struct Case {
    std::string body;    // sent after 354, before the real end
    std::string stored;  // what the session is given
  };
  // If one of the bodies below ended the data early, these lines would run as commands and start a
  // second transaction from another sender.
  const std::string smuggled = "MAIL FROM:<other@x.test>\r\nRCPT TO:<r@x.test>\r\nDATA\r\n";
  const Case cases[] = {
      {"a\n.\n" + smuggled, "a\n.\n" + smuggled},
      {"a\r\n.\n" + smuggled, "a\r\n\n" + smuggled},  // a line of CR LF starting with a dot
      {"a\n.\r\n" + smuggled, "a\n.\r\n" + smuggled},
      {"a\r.\r\n" + smuggled, "a\r.\r\n" + smuggled},
      {"a\r\n.\r" + smuggled, "a\r\n\r" + smuggled},
  };
  auto c = Authenticated();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    c->Command("MAIL FROM:<s@x.test>");
    c->Command("RCPT TO:<r@x.test>");
    EXPECT_EQ(c->Command("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>");
    // The CR and the LF of the real end arrive in separate writes as well.
    c->Send(tc.body + "\r");
    // The NOOP travels right behind the real end, so exactly two replies must follow: one for the
    // message and one for the NOOP. Any command taken from the body would put its own reply in
    // between.
    c->Send("\n.\r\nNOOP\r\n");
    EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
    EXPECT_EQ(c->Reply(), "250 2.0.0 OK");  // the NOOP, not a reply to a smuggled command
    EXPECT_EQ(backend_.record().messages.back(), tc.stored + "\r\n");
  }
  // The sender in the smuggled text would show up as a MAIL event had it ever run as a command.
  for (const auto& e : backend_.record().events) EXPECT_EQ(e.find("other@"), std::string::npos);
}

TEST_F(EngineTest, ChunkingWithBdat) {
  auto c = Authenticated();
  // A chunk without a transaction is read whole and refused; the stream stays in step.
  c->Send("BDAT 4\r\nQUIT");
  EXPECT_EQ(c->Reply(), "503 5.5.1 Missing MAIL FROM command.");
  c->Command("MAIL FROM:<s@x.test>");
  c->Command("RCPT TO:<r@x.test>");
  c->Send("BDAT 7\r\nhello\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 7 bytes received");
  // The refused DATA does not disturb the open transfer: the next chunk still joins the first.
  EXPECT_EQ(c->Command("DATA"), "503 5.5.1 DATA not allowed during message transfer");
  // The 8 bytes are ".world" and CR LF. Chunks are counted, not scanned for an end, so the leading
  // dot is kept, unlike in DATA.
  c->Send("BDAT 8 LAST\r\n.world\r\n");
  EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
  EXPECT_EQ(backend_.record().messages.back(), "hello\r\n.world\r\n");
  // Without a readable size the engine cannot tell where the chunk ends and the next command
  // begins, so it closes the connection.
  EXPECT_EQ(c->Command("BDAT x"), "501 5.5.4 Malformed BDAT command, closing connection");
  EXPECT_TRUE(c->Closed());
}

TEST_F(EngineTest, MessagesReachTheSinkInPiecesAndItsRefusalDrainsTheRest) {
  // Must come before Authenticated, which opens the connection; the fixture's limit of 1000 would
  // refuse these bodies.
  opts_.max_message_bytes = 400 * 1024;
  auto c = Authenticated();
  std::string body;
  while (body.size() < 200 * 1024) body += std::string(98, 'a') + "\r\n";
  for (const bool bdat : {false, true}) {
    SCOPED_TRACE(bdat);
    c->Command("MAIL FROM:<s@x.test>");
    c->Command("RCPT TO:<r@x.test>");
    if (bdat) {
      c->Send(fmt::format("BDAT {} LAST\r\n", body.size()) + body);
      EXPECT_EQ(c->Reply(), "250 2.0.0 OK: queued");
    } else {
      c->Command("DATA");
      // The body ends with CR LF, so a single dot plus the line ending added by Command terminates
      // it. It comes to 204800 bytes, 2048 lines of 100.
      EXPECT_EQ(c->Command(body + "."), "250 2.0.0 OK: queued");
    }
    EXPECT_EQ(backend_.record().messages.back(), body);
  }
  const std::string piece = "PIECE " + std::to_string(kMessagePieceBytes);
  auto events = backend_.record().events;
  // The shorter remainder of each body is also recorded, but with another size, so only whole
  // pieces match. Three per body means a piece is longer than 51200 bytes and no longer than
  // 68266.
  EXPECT_EQ(std::count(events.begin(), events.end(), piece), 6);  // 3 whole pieces each
  // A refused piece ends the message: the rest is read and dropped, the session goes on.
  const std::string refused = body.substr(0, 70000) + "REFUSE" + body.substr(70000);
  c->Command("MAIL FROM:<s@x.test>");
  c->Command("RCPT TO:<r@x.test>");
  c->Command("DATA");
  EXPECT_EQ(c->Command(refused + "."), "452 4.3.1 no room");
  EXPECT_EQ(c->Command("NOOP"), "250 2.0.0 OK");
  // Still the two earlier messages: after a refused piece the sink's End does not deliver what was
  // gathered before it.
  EXPECT_EQ(backend_.record().messages.size(), 2u);
}

TEST_F(EngineTest, SizeAndRecipientLimits) {
  auto c = Authenticated();
  // The declared size alone is enough to refuse, before any body is sent, and no transaction is
  // opened.
  EXPECT_EQ(c->Command("MAIL FROM:<s@x.test> SIZE=1001"), "552 5.3.4 Max message size exceeded");
  c->Command("MAIL FROM:<s@x.test>");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->Command("RCPT TO:<r" + std::to_string(i) + "@x.test>").substr(0, 3), "250");
  }
  // Only the extra recipient is refused. The three accepted ones stay, so DATA can go ahead.
  EXPECT_EQ(c->Command("RCPT TO:<r9@x.test>"), "452 4.5.3 Maximum limit of 3 recipients reached");
  // The body that follows is one line of 1200 characters, far over max_line_length. It gets the
  // size refusal and not "Line too long", so that cap applies to command lines and not to message
  // data.
  c->Command("DATA");
  // Over the limit: the body is read to its end and refused; the session goes on.
  EXPECT_EQ(c->Command(std::string(1200, 'a') + "\r\n."),
            "552 5.3.4 Maximum message size exceeded");
  EXPECT_EQ(c->Command("NOOP"), "250 2.0.0 OK");
  // Accepted without RSET, because the oversized message ended its transaction.
  c->Command("MAIL FROM:<s@x.test>");
  c->Command("RCPT TO:<r@x.test>");
  c->Send("BDAT 1001 LAST\r\n" + std::string(1001, 'b'));
  EXPECT_EQ(c->Reply(), "552 5.3.4 Maximum message size exceeded");
  // A command line over the cap ends the connection.
  EXPECT_EQ(c->Command("NOOP " + std::string(200, 'x')),
            "421 4.7.0 Line too long, closing connection");
  EXPECT_TRUE(c->Closed());
}

TEST_F(EngineTest, IdleTimeout) {
  opts_.read_timeout = 50ms;
  Connection c(Serve());
  EXPECT_EQ(c.Reply(), "220 mail.test ESMTP Service Ready");
  // Nothing is sent between the two reads, so this line is the engine's own notice once 50 ms pass
  // without input.
  EXPECT_EQ(c.Reply(), "421 4.4.2 mail.test Idle timeout, closing connection");
  EXPECT_TRUE(c.Closed());
}

// Before AUTH a peer has the account's deadlines: a command line once begun, the STARTTLS
// handshake and the login each end the connection when they pass, and each is counted. A peer
// that has logged in keeps its connection past the login deadline.
TEST_F(EngineTest, DeadlinesBeforeAuthComeFromTheAccount) {
  net::AccountLimits limits;
  // The limits rise in this order so that each block meets its own deadline first: the handshake's
  // 1 s passes before the 1.5 s allowed for login.
  limits.head = 100ms;
  limits.handshake = 1s;
  limits.login = 1500ms;
  auto account = std::make_shared<net::Account>(limits);
  opts_.account = account;
  // Opened first so that it is older than the connection that later waits out the full login
  // limit. Its NOOP at the end therefore comes after its own 1.5 s have passed.
  auto signed_in = Authenticated();
  {
    Connection c(Serve());
    c.Reply();
    // No line ending is sent, so the command has begun but never completes, and the 100 ms limit
    // applies.
    c.Send("EHLO half-a-li");
    EXPECT_EQ(c.Reply(), "421 4.4.2 mail.test Idle timeout, closing connection");
    EXPECT_TRUE(c.Closed());
  }
  {
    Connection c(Serve());
    c.Reply();
    c.Command("EHLO client.test");
    EXPECT_EQ(c.Command("STARTTLS"), "220 2.0.0 Ready to start TLS");
    EXPECT_TRUE(c.Closed());  // no handshake came
  }
  {
    Connection c(Serve());
    c.Reply();
    // This command is complete, so no line is pending afterwards and the head limit does not
    // apply; the connection waits until the login limit ends it.
    EXPECT_EQ(c.Command("EHLO client.test").substr(0, 4), "250-");
    EXPECT_EQ(c.Reply(), "421 4.7.0 mail.test Login time limit reached, closing connection");
    EXPECT_TRUE(c.Closed());
  }
  // The signed-in session began before the one whose login time ran out.
  EXPECT_EQ(signed_in->Command("NOOP"), "250 2.0.0 OK");
  const net::AccountCounters counted = account->counters();
  // All four connections share one account. Exactly one in each counter shows that an expiry is
  // counted once and under its own kind.
  EXPECT_EQ(counted.expired_heads, 1u);
  EXPECT_EQ(counted.expired_handshakes, 1u);
  EXPECT_EQ(counted.expired_logins, 1u);
}

TEST_F(EngineTest, CommandsOutOfOrder) {
  Connection c(Serve());
  c.Reply();
  EXPECT_EQ(c.Command("MAIL FROM:<a@b.test>"), "503 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c.Command("AUTH PLAIN"), "503 5.5.1 Please introduce yourself first.");
  EXPECT_EQ(c.Command("EHLO"), "501 5.5.4 Domain/address argument required");
  EXPECT_EQ(c.Command("HELO client.test"), "250 mail.test Hello client.test");
  // The syntax error leaves no transaction behind, so the corrected MAIL below is accepted as the
  // first.
  EXPECT_EQ(c.Command("MAIL FROM:a@b.test"),
            "501 5.5.2 Was expecting MAIL arg syntax of FROM:<address>");
  EXPECT_EQ(c.Command("MAIL FROM:<a@b.test>"), "250 2.0.0 Roger, accepting mail from <a@b.test>");
  EXPECT_EQ(c.Command("MAIL FROM:<a@b.test>"), "503 5.5.1 Nested MAIL command");
  EXPECT_EQ(c.Command("RSET"), "250 2.0.0 Session reset");
  EXPECT_EQ(c.Command("XYZZY"), "500 5.5.2 Syntax error, command unrecognized");
}

TEST_F(EngineTest, ServerCapsSessionsPerAddressAndDrains) {
  // Both clients dial from the same loopback address, so the second goes over this cap while the
  // first is open.
  opts_.max_sessions_per_ip = 1;
  Server server(opts_, backend_);
  // Port 0 lets the system choose a free port; server.addr() then gives the address to dial.
  ASSERT_OK(server.Listen("127.0.0.1:0"));
  ASSERT_OK(server.Start());
  // Reads one byte at a time so that nothing after the newline is taken from the connection. On an
  // error, a close or the 10 s deadline it returns what it has, so the comparison fails instead of
  // hanging.
  auto read_line = [](net::Conn& c) {
    c.SetDeadline(net::Conn::Clock::now() + 10s);
    std::string out;
    char ch;
    while (out.find('\n') == std::string::npos) {
      auto n = c.Read(&ch, 1);
      if (!n || *n == 0) break;
      out += ch;
    }
    return out;
  };
  auto first = net::Dial(server.addr(), net::Conn::Clock::now() + 5s);
  ASSERT_OK(first);
  // Waiting for the greeting makes sure the first session is already being served before the
  // second client dials.
  EXPECT_EQ(read_line(**first), "220 mail.test ESMTP Service Ready\r\n");
  auto second = net::Dial(server.addr(), net::Conn::Clock::now() + 5s);
  ASSERT_OK(second);
  EXPECT_EQ(read_line(**second), "421 4.7.0 Too many connections from your address\r\n");
  // A shutdown tells the idle session so and ends it.
  server.Shutdown(net::Conn::Clock::now() + 5s);
  EXPECT_EQ(read_line(**first), "421 4.3.2 Service shutting down\r\n");
}

}  // namespace
}  // namespace vt::smtp
