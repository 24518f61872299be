/*
 * Drives the submission service through real SMTP sessions over TLS, with the Maildir and spool in
 * a temporary directory and the clock, login rules and outbound queue replaced by fakes. A test
 * rebuilds the backend if it needs other limits, logs in, sends commands, then compares the exact
 * replies with what ended up in the inbox, the fake queue and the spool directory. Limits, rate
 * windows and spool charges live in the backend, so a rebuild starts them afresh, while mailboxes
 * and recorded queue calls last for the whole test. The first group covers senders, recipients,
 * rates and all-or-nothing delivery; the second adds helpers for message size and covers mail in
 * transit.
 */
#include "smtp/submission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "maildir/login_policy_fixture.h"
#include "net/test_certs.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/line_client.h"
#include "testing/temp_dir.h"

namespace vt::smtp {
namespace {

using namespace std::chrono_literals;
using Connection = ::vt::testing::LineClient;
namespace fs = std::filesystem;

// Plays both the outbound queue and the id lookup, so one object can be passed twice to
// SetOutbound. A test sets a flag to choose the step that fails, then reads what was recorded.
class FakeQueue final : public Enqueuer, public DatabaseLookup {
 public:
  // One message the queue accepted, held as copies because the arguments are views that may not
  // outlive the call.
  struct Call {
    std::string message, from;
    std::vector<std::string> to;
    std::string account_id, domain_id;
  };
  base::Status Enqueue(std::string_view message, std::string_view from,
                       const std::vector<std::string>& to, std::string_view account_id,
                       std::string_view domain_id) override {
    // Both failures return before the push_back, so an empty `calls` proves that nothing was
    // queued.
    if (fail) return base::Internal("boom");
    if (refusal) return *refusal;
    calls.push_back({std::string(message), std::string(from), to, std::string(account_id),
                     std::string(domain_id)});
    return base::Ok();
  }
  // Stages like the queue: the local copies between writing the rows and releasing them.
  base::Status EnqueueWithLocal(std::string_view message, std::string_view from,
                                const std::vector<std::string>& remote,
                                const std::vector<std::string>& local, std::string_view account_id,
                                std::string_view domain_id,
                                const std::function<base::Status(size_t)>& deliver_local) override {
    // Fails before `local_calls` is touched and before any copy is made, as when the rows cannot
    // be written.
    if (fail) return base::Internal("boom");
    // Recorded ahead of the copies, so the list shows that this path was taken even when a copy
    // then fails.
    local_calls.push_back(local);
    // Stops at the first failing copy and returns its error. Copies already made stay in place,
    // since removing them is the caller's duty.
    for (size_t i = 0; i < local.size(); ++i) VT_TRY(deliver_local(i));
    // Fails once every local copy exists, the one point where the caller has a full set of copies
    // to undo.
    if (fail_release) return base::Internal("release failed");
    return Enqueue(message, from, remote, account_id, domain_id);
  }
  base::Result<std::string> GetDomainIDByName(std::string_view name) override {
    return name == "local.test" ? "dom-1" : "";
  }
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) override {
    return address == "alice@local.test" ? "acct-1" : "";
  }
  std::vector<Call> calls;
  std::vector<std::vector<std::string>> local_calls;
  bool fail = false;
  bool fail_release = false;
  std::optional<base::Error> refusal;  // the queue's own refusal of every message
};

// Given to the fake login policy and sent by LoggedIn; the two must agree or every login fails.
constexpr std::string_view kPassword = "Secret-Pass-2026!";

// Sets up certificates, accounts, mailboxes and a backend with default limits for each test. Tests
// that need other limits call Rebuild first.
class SubmissionTest : public ::testing::Test {
 protected:
  SubmissionTest() : md_(dir_.Join("mail")) {}

  void SetUp() override {
    ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki_));
    opts_.domain = "mail.test";
    opts_.tls = *net::TLSContext::NewServer({pki_.server_cert, pki_.server_key});
    // The client trusts the test CA alone, so the handshake succeeds only with the server
    // certificate made beside it.
    client_tls_ = *net::TLSContext::NewClient({*base::ReadFile(pki_.ca_cert)});
    Rebuild({});
  }

  // Replaces the backend, and with it the rate windows, spool charges and domains. Call it before
  // opening a connection, because a running session keeps using the backend it started with. It
  // runs a second time in tests that set limits, so each step must also succeed on mailboxes that
  // already exist.
  void Rebuild(SubmissionLimits limits) {
    backend_ =
        std::make_unique<SubmissionBackend>(md_, clock_, accounts_, dir_.Join("spool"), limits);
    // Creates the spool directory, which must exist before a session can write an arriving
    // message.
    ASSERT_OK(backend_->SweepSpool());
    // Mixed case on purpose: the tests then use local.test in several spellings, which match only
    // because the backend lower-cases its keys.
    backend_->AddDomain("Local.TEST");
    accounts_.Set("Alice@local.test");
    // A quota of 1, used up by the 1 MiB file (1 << 20 bytes) written below, so this mailbox is
    // full from the start.
    accounts_.Set("full@local.test", 1);
    ASSERT_OK(md_.Init("local.test", "alice"));
    ASSERT_OK(md_.Init("local.test", "full"));
    ASSERT_OK(base::WriteFileAtomic(dir_.Join("mail/local.test/full/Maildir/cur/big"),
                                    std::string(1 << 20, 'x'), 0640));
    backend_->SetOutbound(&queue_, &queue_);
  }

  // The server side of one connection.
  std::function<void(net::Conn&)> Serve() {
    // Looks up `backend_` when the connection is served, not when the function is made, so it
    // picks up the backend of the latest Rebuild.
    return [this](net::Conn& c) { ServeConn(c, opts_, *backend_); };
  }
  // Gives a connection that has done STARTTLS but not logged in.
  std::unique_ptr<Connection> Open() {
    auto c = std::make_unique<Connection>(Serve());
    // Takes the greeting off the stream; otherwise every later Command would read the reply to the
    // one before it.
    c->Reply();
    c->Command("EHLO client.test");
    EXPECT_TRUE(c->SMTPStartTLS(*client_tls_));
    // STARTTLS makes the server forget the earlier EHLO, so the client has to greet again inside
    // TLS.
    c->Command("EHLO client.test");
    return c;
  }
  // Builds the PLAIN response: an empty authorization identity, NUL, user, NUL, password. The NULs
  // are made with std::string(1, '\0') because a "\0" literal would be read as an empty string.
  static std::string Plain(std::string_view user, std::string_view pass) {
    return "AUTH PLAIN " + base::Base64Encode(std::string(1, '\0') + std::string(user) +
                                              std::string(1, '\0') + std::string(pass));
  }
  std::unique_ptr<Connection> LoggedIn(std::string_view user = "ALICE@Local.Test") {
    auto c = Open();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(c->Command(Plain(user, kPassword)), "235 2.0.0 Authentication succeeded");
    return c;
  }
  std::vector<std::string> Inbox(const std::string& local) {
    return *md_.ListMessages("local.test", local, "INBOX");
  }

  ::vt::testing::TempDir dir_;
  ::vt::testing::FakeClock clock_;
  // Members are built in this order and destroyed in reverse: `md_` needs the path of `dir_`, and
  // `backend_` stands last so that it goes before the mailboxes, clock, accounts and queue it
  // refers to.
  maildir::Maildir md_;
  maildir::FakeLoginPolicy accounts_{std::string(kPassword)};
  net::testing::TestPKI pki_;
  Options opts_;
  std::shared_ptr<const net::TLSContext> client_tls_;
  FakeQueue queue_;
  std::unique_ptr<SubmissionBackend> backend_;
};

TEST_F(SubmissionTest, MailNeedsAuthentication) {
  auto c = Open();
  EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>"), "530 5.7.0 Authentication required");
  // The refused MAIL opened no transaction, so RCPT fails for want of a sender.
  EXPECT_EQ(c->Command("RCPT TO:<x@remote.test>"), "503 5.5.1 Missing MAIL FROM command.");
}

TEST_F(SubmissionTest, PerMailboxRateWindow) {
  auto c = LoggedIn();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(c->Command("MAIL FROM:<alice@local.test>").substr(0, 3), "250") << i;
    // Ends the transaction so that the next MAIL can start one. It does not give back the sender
    // already counted, which is why 60 resets still fill the window.
    c->Command("RSET");
    clock_.Advance(100ms);
  }
  EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>"),
            "451 4.0.0 rate limit exceeded (60 msg/min per user)");
  // Sixty seconds after the first, one more fits.
  clock_.Advance(60s - 6s + 1ms);
  // The loop took 60 x 100 ms = 6 s, so the time is now 60.001 s. The entry from 0 s has left the
  // window and 59 remain, the next leaving at 60.1 s. One more fits only because the refused
  // attempt at 6 s was not counted.
  EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>").substr(0, 3), "250");
}

TEST_F(SubmissionTest, NodeWideRateWindowStillCountsForTheMailbox) {
  Rebuild({.per_mailbox_per_minute = 3, .node_per_minute = 2});
  auto c = LoggedIn();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>").substr(0, 3), "250");
    c->Command("RSET");
  }
  // The mailbox window is asked first and has room (2 of 3), so this attempt is counted there
  // before the node's window, at 2 of 2, refuses it.
  EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>"),
            "451 4.0.0 system-wide rate limit exceeded (2 msg/min)");
  // The attempt the node refused was the mailbox's third, so now the mailbox's own limit answers.
  EXPECT_EQ(c->Command("MAIL FROM:<alice@local.test>"),
            "451 4.0.0 rate limit exceeded (3 msg/min per user)");
}

TEST_F(SubmissionTest, LocalAndRemoteRecipients) {
  auto c = LoggedIn();
  c->Command("MAIL FROM:<Alice@Local.Test>");
  EXPECT_EQ(c->Command("RCPT TO:<Alice@LOCAL.test>").substr(0, 3), "250");
  EXPECT_EQ(c->Command("RCPT TO:<Bob@Remote.test>").substr(0, 3), "250");
  EXPECT_EQ(c->Command("RCPT TO:<carol@other.test>").substr(0, 3), "250");
  c->Command("DATA");
  EXPECT_EQ(c->Command("From: alice@local.test\r\nSubject: x\r\n\r\nbody\r\n."),
            "250 2.0.0 OK: queued");
  // Both copies must match what was sent byte for byte, without the line holding the final dot.
  const std::string want = "From: alice@local.test\r\nSubject: x\r\n\r\nbody\r\n";
  auto inbox = Inbox("alice");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(*md_.GetMessage("local.test", "alice", "INBOX", inbox[0]), want);
  // A delivery must not leave its temporary file behind.
  EXPECT_TRUE(fs::is_empty(dir_.Join("mail/local.test/alice/Maildir/tmp")));
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].message, want);
  EXPECT_EQ(queue_.calls[0].from, "alice@local.test");  // the authenticated address
  // Remote recipients keep their spelling and order, and the local one is left out.
  EXPECT_EQ(queue_.calls[0].to, (std::vector<std::string>{"Bob@Remote.test", "carol@other.test"}));
  EXPECT_EQ(queue_.calls[0].account_id, "acct-1");
  EXPECT_EQ(queue_.calls[0].domain_id, "dom-1");
}

TEST_F(SubmissionTest, RecipientRefusals) {
  auto c = LoggedIn();
  c->Command("MAIL FROM:<alice@local.test>");
  struct Case {
    std::string rcpt;
    std::string reply;
  } cases[] = {
      {"nobody@local.test", "550 5.1.1 mailbox unavailable: nobody@local.test"},
      {"../alice@local.test", "550 5.1.1 mailbox unavailable: ../alice@local.test"},
      {"a..b@local.test", "550 5.1.1 mailbox unavailable: a..b@local.test"},
      {"full@local.test", "452 4.2.2 mailbox full: full@local.test"},
      {"no-at-sign", "451 4.0.0 invalid recipient: no-at-sign"},
      {"x@", "451 4.0.0 invalid recipient domain"},
  };
  // One transaction serves all cases: a refused RCPT leaves the MAIL before it in force.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rcpt);
    EXPECT_EQ(c->Command("RCPT TO:<" + tc.rcpt + ">"), tc.reply);
  }
  // Joined to the domain's directory, "../alice" would lead to mail/alice, so nothing may have
  // been created there.
  EXPECT_FALSE(fs::exists(dir_.Join("mail/alice")));
}

// Covers a queue failure before the local copies are made and one after. In both the client sees
// 554 and neither side keeps the message.
TEST_F(SubmissionTest, FailedEnqueueLeavesNoLocalCopy) {
  struct Case {
    const char* name;
    bool fail, fail_release;
    std::string reply;
  } cases[] = {
      {"rows not written", true, false,
       "554 5.0.0 Error: transaction failed: delivery failed: bob@remote.test: enqueue: boom"},
      {"rows not released", false, true,
       "554 5.0.0 Error: transaction failed: delivery failed: bob@remote.test: enqueue: "
       "release failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    queue_.fail = tc.fail;
    queue_.fail_release = tc.fail_release;
    auto c = LoggedIn();
    c->Command("MAIL FROM:<alice@local.test>");
    c->Command("RCPT TO:<alice@local.test>");
    c->Command("RCPT TO:<bob@remote.test>");
    c->Command("DATA");
    EXPECT_EQ(c->Command("From: alice@local.test\r\n\r\nhi\r\n."), tc.reply);
    // In the second case alice's copy had been made when the release failed, so an empty inbox
    // shows that it was removed.
    EXPECT_TRUE(Inbox("alice").empty());
    EXPECT_TRUE(queue_.calls.empty());
  }
}

TEST_F(SubmissionTest, AFailedLocalCopyUndoesTheOthersWithoutShowingPaths) {
  // bob has an account but no Maildir: his copy fails after alice's was made.
  accounts_.Set("bob@local.test");
  // Without a remote recipient the backend makes the copies itself; with one, the queue calls back
  // for them. Both paths must undo alice's copy.
  for (const bool with_remote : {false, true}) {
    SCOPED_TRACE(with_remote);
    auto c = LoggedIn();
    c->Command("MAIL FROM:<alice@local.test>");
    c->Command("RCPT TO:<alice@local.test>");
    c->Command("RCPT TO:<bob@local.test>");
    if (with_remote) c->Command("RCPT TO:<carol@remote.test>");
    c->Command("DATA");
    EXPECT_EQ(c->Command("From: alice@local.test\r\n\r\nhi\r\n."),
              "554 5.0.0 Error: transaction failed: delivery failed: bob@local.test: local "
              "delivery failed");
    EXPECT_TRUE(Inbox("alice").empty());
    EXPECT_TRUE(queue_.calls.empty());
  }
  // One entry for two runs: the purely local message never reached the queue.
  EXPECT_EQ(queue_.local_calls,
            (std::vector<std::vector<std::string>>{{"alice@local.test", "bob@local.test"}}));
}

// The cases share one session. The accepted one stands last, so no transaction is open when
// another case sends its MAIL.
TEST_F(SubmissionTest, SenderMustBeTheAuthenticatedAddress) {
  struct Case {
    std::string from;
    std::string reply;
  } cases[] = {
      {"full@local.test", "553 5.7.1 Sender address not owned by the authenticated user"},
      {"", "553 5.7.1 Sender address not owned by the authenticated user"},
      {"alice@remote.test", "553 5.7.1 Sender address not owned by the authenticated user"},
      {"ALICE@local.TEST", "250 2.0.0 Roger, accepting mail from <ALICE@local.TEST>"},
  };
  auto c = LoggedIn();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.from);
    EXPECT_EQ(c->Command("MAIL FROM:<" + tc.from + ">"), tc.reply);
  }
}

// Sends each header section as a full message. Refusals cover another address in a sender field,
// an address shown in the display name, and lines that mail readers might split or read
// differently.
TEST_F(SubmissionTest, SenderHeadersMustNameTheSenderOnly) {
  const std::string from = "550 5.7.1 From header does not name the authenticated sender";
  const std::string shows = "550 5.7.1 From header shows an address in its display name";
  const std::string not_field = "550 5.6.0 Malformed message header: header line is not a field";
  // The length limit is tested on both sides: "X-Long: " is 8 bytes, so 990 more make 998, which
  // passes, and 991 make 999, which is refused. A foreign Reply-To is allowed, but it does not
  // stand in for the missing From. Display names written as encoded words are checked like plain
  // ones.
  struct Case {
    std::string header;
    std::string reply;
  } cases[] = {
      {"From: full@local.test", from},
      {"From: \"Alice\" <alice@local.test>, Full <FULL@Local.Test>", from},
      {"From: Alice <alice@local.test>\r\n (folded) <full@local.test>", from},
      {"from: \"alice@local.test\" <full@local.test.>", from},
      {"From: friend@remote.test", from},
      {"From: alice@local.test\r\nSender: full@local.test",
       "550 5.7.1 Sender header does not name the authenticated sender"},
      {"RESENT-FROM: Full <full@local.test>",
       "550 5.7.1 Resent-From header does not name the authenticated sender"},
      {"From: alice@local.test\rFrom: full@local.test",
       "550 5.6.0 Malformed message header: bare CR in the message header"},
      // Shapes a reader could show as another sender than the one checked.
      {"From\x0b: full@local.test\r\nFrom: alice@local.test", not_field},
      {"\x0b"
       "From: full@local.test\r\nFrom: alice@local.test",
       not_field},
      {"From: alice@local.test\r\nplain text", not_field},
      {"From: \"full@local.test\" <alice@local.test>", shows},
      {"From: full@local.test <alice@local.test>", from},
      {"From: =?utf-8?b?ZnVsbEBsb2NhbC50ZXN0?= <alice@local.test>", shows},
      {"From: =?utf-8?q?full=40local.test?=\r\n <alice@local.test>", shows},
      {"From: alice@local.test\r\nFrom: alice@local.test",
       "550 5.6.0 Malformed message header: more than one From header"},
      {"Reply-To: full@local.test", "550 5.6.0 Malformed message header: no From header"},
      {"From: alice@local.test\r\nX-Long: " + std::string(991, 'x'),
       "550 5.6.0 Malformed message header: header line longer than 998 bytes"},
      {"From: alice@local.test\r\nX-Long: " + std::string(990, 'x'), "250 2.0.0 OK: queued"},
      {"From: \"Alice\" <ALICE@local.test>", "250 2.0.0 OK: queued"},
      {"From: =?utf-8?q?Alice_A.?= <alice@local.test>", "250 2.0.0 OK: queued"},
      {"From: alice@local.test\r\nSender: <alice@local.test> (me)", "250 2.0.0 OK: queued"},
      {"From: alice@local.test\r\nReply-To: full@local.test", "250 2.0.0 OK: queued"},
  };
  size_t accepted = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    auto c = LoggedIn();
    // The clock stands still, so every case counts in the same one-minute window; more than 60
    // cases would run into the default rate limit.
    c->Command("MAIL FROM:<alice@local.test>");
    c->Command("RCPT TO:<alice@local.test>");
    c->Command("DATA");
    // The body starts with a foreign From line, which must not be taken for a header because it
    // follows the blank line.
    EXPECT_EQ(c->Command(tc.header + "\r\nSubject: s\r\n\r\nFrom: full@local.test\r\n."), tc.reply);
    if (tc.reply.starts_with("250")) ++accepted;
  }
  // Each accepted case left one copy and each refused case none.
  EXPECT_EQ(Inbox("alice").size(), accepted);
}

TEST_F(SubmissionTest, RepeatedRecipientsGetOneCopy) {
  auto c = LoggedIn();
  c->Command("MAIL FROM:<alice@local.test>");
  // All four are accepted at RCPT; duplicates are dropped only at delivery, where the first
  // spelling is the one kept.
  for (const char* rcpt :
       {"alice@local.test", "ALICE@local.test", "Bob@Remote.test", "bob@remote.TEST"}) {
    EXPECT_EQ(c->Command(std::string("RCPT TO:<") + rcpt + ">").substr(0, 3), "250") << rcpt;
  }
  c->Command("DATA");
  EXPECT_EQ(c->Command("From: alice@local.test\r\n\r\nhi\r\n."), "250 2.0.0 OK: queued");
  EXPECT_EQ(Inbox("alice").size(), 1u);
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].to, (std::vector<std::string>{"Bob@Remote.test"}));
}

TEST_F(SubmissionTest, WithoutOutboundRemoteRecipientsFail) {
  // Takes away the queue that Rebuild had set, so the remote recipient has nowhere to go.
  backend_->SetOutbound(nullptr, nullptr);
  auto c = LoggedIn();
  c->Command("MAIL FROM:<alice@local.test>");
  c->Command("RCPT TO:<bob@remote.test>");
  c->Command("DATA");
  EXPECT_EQ(c->Command("From: alice@local.test\r\n\r\nhi\r\n.").substr(0, 3), "554");
}

}  // namespace
}  // namespace vt::smtp

namespace vt::smtp {
namespace {

// Adds helpers to send messages of a chosen size and to look into the spool directory.
class SpoolTest : public SubmissionTest {
 protected:
  std::vector<std::string> Spooled() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Join("spool"))) out.push_back(e.path());
    return out;
  }
  // Sends one message in a session of its own and returns the reply to the end of DATA. `from` is
  // both the login and the sender, so it must have an account.
  std::string Send(std::string_view rcpt, size_t body_bytes,
                   const std::string& from = "alice@local.test") {
    auto c = LoggedIn(from);
    c->Command("MAIL FROM:<" + from + ">");
    c->Command("RCPT TO:<" + std::string(rcpt) + ">");
    c->Command("DATA");
    std::string body = "From: " + from + "\r\n\r\n";
    // Lines of 98 bytes plus CRLF, rounded up to whole hundreds: 1000 gives 10 lines, 100 << 10
    // gives 1024. The From header comes on top, so limits in the tests need a little room above
    // the body size.
    for (size_t n = 0; n < body_bytes; n += 100) body += std::string(98, 'x') + "\r\n";
    return c->Command(body + ".");
  }
};

TEST_F(SpoolTest, MailInTransitIsBoundedAndLeavesNothingBehind) {
  // 200 KiB: the 100 KiB message fits, the 300 KiB one is refused part-way, and the 150 KiB one
  // fits only if the bytes of both earlier ones were given back.
  Rebuild({.spool_per_mailbox_bytes = 200 << 10});
  EXPECT_EQ(Send("alice@local.test", 100 << 10), "250 2.0.0 OK: queued");
  EXPECT_EQ(Send("alice@local.test", 300 << 10),
            "452 4.3.1 Too much mail in transit from this mailbox, try again later");
  EXPECT_EQ(Inbox("alice").size(), 1u);
  EXPECT_TRUE(Spooled().empty());
  // What the refused message took was given back.
  EXPECT_EQ(Send("alice@local.test", 150 << 10), "250 2.0.0 OK: queued");
}

TEST_F(SpoolTest, ARefusedChargeGivesBackWhatItsMessageHeldInTheSameStep) {
  Rebuild({.spool_per_mailbox_bytes = 200 << 10});
  // Charges the backend directly, with no session, so that two messages can be in transit at exact
  // sizes. The empty owner leaves only the mailbox's and the node's bounds to test.
  ASSERT_OK(backend_->ChargeSpool("alice@local.test", "", 150 << 10));  // one message's bytes
  ASSERT_OK(backend_->ChargeSpool("alice@local.test", "", 40 << 10));   // another's first piece
  // The second message's next piece does not fit: refused, it gives its 40 KiB back with the
  // refusal, so the first message's next piece fits without waiting for anything.
  EXPECT_FALSE(backend_->ChargeSpool("alice@local.test", "", 64 << 10, 40 << 10));
  // The refusal asked for 190 + 64 = 254 KiB of 200 and released the 40 held, leaving 150. Adding
  // 50 reaches exactly 200, which is still allowed.
  EXPECT_OK(backend_->ChargeSpool("alice@local.test", "", 50 << 10));
  // At the bound even a single byte more is refused.
  EXPECT_FALSE(backend_->ChargeSpool("alice@local.test", "", 1));
}

TEST_F(SpoolTest, OneOwnersMailboxesStopAtTheirShareOfTheNodesBound) {
  // 400 KiB for the node: one owner may hold 300 KiB of it, and the last 100 KiB go only to
  // owners below their fair part.
  Rebuild({.spool_per_mailbox_bytes = 200 << 10, .spool_node_bytes = 400 << 10});
  // alice and carol share the owner op-a, while bob belongs to op-b.
  for (const char* mailbox : {"alice", "carol", "bob"}) {
    accounts_.Set(std::string(mailbox) + "@local.test", 0,
                  std::string_view(mailbox) == "bob" ? "op-b" : "op-a");
    ASSERT_OK(md_.Init("local.test", mailbox));
  }
  // A message of carol's, the same owner's, on its way in.
  ASSERT_OK(backend_->ChargeSpool("carol@local.test", "op-a", 190 << 10));
  // alice is within her own 200 KiB and the node within its 400, but not the owner in its 300.
  EXPECT_EQ(Send("alice@local.test", 150 << 10),
            "452 4.3.1 Too much mail in transit (one owner's share of the node's), try again "
            "later");
  // Another owner's mailbox still spools, and what the refused message took was given back.
  EXPECT_EQ(Send("alice@local.test", 150 << 10, "bob@local.test"), "250 2.0.0 OK: queued");
  // With carol's 190 KiB still held, 100 more make 290, within the owner's 300. The refused 150
  // would have made 340.
  EXPECT_EQ(Send("alice@local.test", 100 << 10), "250 2.0.0 OK: queued");
  EXPECT_TRUE(Spooled().empty());
  // Once carol's message is through, the owner has room again.
  ASSERT_OK(backend_->ChargeSpool("carol@local.test", "op-a", -(190 << 10)));
  {
    // A session of carol's that drops mid-DATA gives back what it took.
    auto c = LoggedIn("carol@local.test");
    c->Command("MAIL FROM:<carol@local.test>");
    c->Command("RCPT TO:<alice@local.test>");
    c->Command("DATA");
    // Sends no final dot, so the message stays unfinished and its bytes stay charged while the
    // connection is open.
    c->Send("From: carol@local.test\r\n\r\n" + std::string(150 << 10, 'x'));
    // Real time, not the fake clock: the server writes the spool file on its own, and the test can
    // only wait for it, for ten seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto spooled = [&] {
      auto files = Spooled();
      return files.empty() ? uintmax_t{0} : fs::file_size(files[0]);
    };
    while (spooled() < (128u << 10) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Makes sure there is a charge to give back; had the connection closed earlier, the checks
    // below would prove nothing.
    ASSERT_GE(spooled(), 128u << 10);  // two whole pieces taken
  }
  // Checked without a wait, so closing the connection must also have ended the server's session
  // and removed its file.
  EXPECT_TRUE(Spooled().empty());
  EXPECT_EQ(Send("alice@local.test", 250 << 10, "carol@local.test"),
            "452 4.3.1 Too much mail in transit from this mailbox, try again later");
  // Fits under 200 KiB only because the dropped session's bytes were returned: with its 128 KiB or
  // more still charged, the sum would be at least 318.
  EXPECT_EQ(Send("alice@local.test", 190 << 10, "carol@local.test"), "250 2.0.0 OK: queued");
  // One message each from bob, alice and carol; the refused and the dropped ones left no copy.
  EXPECT_EQ(Inbox("alice").size(), 3u);
}

TEST_F(SpoolTest, SpoolSweptAtStart) {
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("spool/left-over"), "x", 0600));
  auto swept = backend_->SweepSpool();
  ASSERT_OK(swept);
  // SetUp has already swept the directory, so the file written here is the only one to count.
  EXPECT_EQ(*swept, 1);
  EXPECT_TRUE(Spooled().empty());
}

TEST_F(SpoolTest, RefusalsAtTheEndOfData) {
  // The reply follows the reason attached to the queue's error: kBusy gives a temporary 452 with
  // "try again later" added, kBodyTooLarge a permanent 552. An error with no reason, as in the
  // failed enqueue test, ends in 554.
  struct Case {
    const char* name;
    std::string rcpt;
    std::optional<base::Error> queue_refusal;
    std::string reply;
  } cases[] = {
      {"sender's queue full", "bob@remote.test",
       base::WithReason(base::ResourceExhausted("sender's outbound queue is full"),
                        base::ErrorReason::kBusy),
       "452 4.3.1 sender's outbound queue is full, try again later"},
      {"larger than the sender's bound", "bob@remote.test",
       base::WithReason(base::FailedPrecondition("message larger than the bound"),
                        base::ErrorReason::kBodyTooLarge),
       "552 5.3.4 message larger than the bound"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    queue_.refusal = tc.queue_refusal;
    EXPECT_EQ(Send(tc.rcpt, 1000), tc.reply);
    EXPECT_TRUE(Spooled().empty());
  }
}

TEST_F(SpoolTest, HeaderSectionIsBounded) {
  // Its fields are parsed into memory: many tiny ones must not fill it.
  std::string fields;
  while (fields.size() <= 256 * 1024) fields += "X-A: 1\r\n";
  // Each field is 8 bytes, so the loop stops at 32,769 of them, 262,152 bytes, just over 256 KiB.
  // The second round ends the message with no blank line, so the bound must also hold when the
  // header section is never closed.
  for (const bool with_body : {true, false}) {
    SCOPED_TRACE(with_body);
    auto c = LoggedIn();
    c->Command("MAIL FROM:<alice@local.test>");
    c->Command("RCPT TO:<alice@local.test>");
    c->Command("DATA");
    EXPECT_EQ(c->Command("From: alice@local.test\r\n" + fields + (with_body ? "\r\nhi\r\n." : ".")),
              "552 5.3.4 Message header too large");
  }
  EXPECT_TRUE(Inbox("alice").empty());
}

TEST_F(SpoolTest, MailboxFilledDuringDataIsATemporaryRefusal) {
  // A quota of 1 on an empty mailbox, so RCPT still finds room.
  accounts_.Set("small@local.test", 1);
  ASSERT_OK(md_.Init("local.test", "small"));
  auto c = LoggedIn();
  c->Command("MAIL FROM:<alice@local.test>");
  EXPECT_EQ(c->Command("RCPT TO:<small@local.test>").substr(0, 3), "250");
  c->Command("RCPT TO:<alice@local.test>");
  // Another message fills the mailbox between RCPT and the end of DATA.
  ASSERT_OK(md_.Deliver("local.test", "small", std::string(1 << 20, 'x'), 0));
  c->Command("DATA");
  // RCPT had accepted this mailbox, so the refusal comes from a second look at delivery. It is the
  // temporary 452 rather than 554, and names the full mailbox.
  EXPECT_EQ(c->Command("From: alice@local.test\r\n\r\nhi\r\n."),
            "452 4.2.2 mailbox full: small@local.test");
  EXPECT_TRUE(Inbox("alice").empty());  // all or nothing
}

}  // namespace
}  // namespace vt::smtp
