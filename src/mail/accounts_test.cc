#include "mail/accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "auth/lockout.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/bcrypt.h"
#include "imap/backend.h"
#include "imap/session.h"
#include "maildir/maildir.h"
#include "net/addr.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "smtp/engine.h"
#include "smtp/submission.h"
#include "testing/fake_clock.h"
#include "testing/line_client.h"
#include "testing/temp_dir.h"

namespace vt::mail {
namespace {

using namespace std::chrono_literals;
using Connection = ::vt::testing::LineClient;

constexpr std::string_view kPassword = "Secret-Pass-2026!";

// One protocol as its clients see the login rules: the replies to a login that succeeds, fails
// (a wrong password, an unknown user) or is refused while the address is locked out, the reply
// to the failure that uses up the connection and what the server says after it, and the audit
// texts.
struct ProtocolCase {
  const char* name;
  Protocol protocol;
  std::string ok, wrong_password, unknown_user, locked;
  std::string last_failure, then;
  std::string event, success_detail;
};

const std::vector<ProtocolCase>& Protocols() {
  static const std::vector<ProtocolCase> cases = {
      {"smtp", Protocol::kSMTP, "235 2.0.0 Authentication succeeded",
       "535 5.7.8 Authentication credentials invalid",
       "535 5.7.8 Authentication credentials invalid",
       "454 4.7.0 too many failed login attempts, try again later",
       "421 4.7.0 Too many authentication failures, closing connection", "", "smtp_auth",
       "SMTP login"},
      {"imap", Protocol::kIMAP, "t OK LOGIN completed\r\n",
       "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n",
       "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n",
       "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n",
       "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n", "* BYE Too many authentication failures\r\n",
       "imap_login", "IMAP login"},
  };
  return cases;
}

// The account directory with its lockout and audit log, and the two protocol servers over it,
// each session on a socket pair: SMTP submission after STARTTLS, IMAP with passwords allowed.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest()
      : md_(dir_.Join("mail")),
        lockout_(nullptr, 10, 15min, clock_),
        audit_(dir_.Join("audit.log"), clock_),
        accounts_(&lockout_, &audit_),
        submission_(md_, clock_, accounts_.smtp(), dir_.Join("spool")),
        imap_(md_, clock_, accounts_.imap()) {}

  void SetUp() override {
    ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki_));
    ASSERT_TRUE(submission_.SweepSpool().has_value());
    smtp_options_.tls = *net::TLSContext::NewServer({pki_.server_cert, pki_.server_key});
    client_tls_ = *net::TLSContext::NewClient({*base::ReadFile(pki_.ca_cert)});
    imap_options_.allow_passwords = true;
    accounts_.Set("Alice@Local.test", *crypto::HashPasswordWithCost(kPassword, 4), 0);
  }

  // A connection from `ip`, ready for a login.
  std::unique_ptr<Connection> Open(Protocol p, const std::string& ip) {
    if (p == Protocol::kSMTP) {
      auto c = std::make_unique<Connection>(
          [this](net::Conn& conn) { smtp::ServeConn(conn, smtp_options_, submission_); },
          ip + ":40000");
      c->Reply();
      c->Command("EHLO client.test");
      EXPECT_TRUE(c->SMTPStartTLS(*client_tls_));
      c->Command("EHLO client.test");
      return c;
    }
    auto c = std::make_unique<Connection>(
        [this](net::Conn& conn) {
          imap::ServeSession(conn, imap_, imap_options_, net::HostOf(conn.remote_addr()));
        },
        ip + ":40000");
    c->Line();
    return c;
  }

  static std::string Login(Connection& c, Protocol p, std::string_view user,
                           std::string_view password) {
    if (p == Protocol::kSMTP) {
      return c.Command("AUTH PLAIN " + base::Base64Encode(std::string(1, '\0') + std::string(user) +
                                                          '\0' + std::string(password)));
    }
    return c.Command("t", "LOGIN " + std::string(user) + " \"" + std::string(password) + "\"");
  }

  // Everything the server sends until it closes the connection.
  static std::string Rest(Connection& c) {
    std::string out;
    for (std::string line = c.Line(); !line.empty(); line = c.Line()) out += line;
    return out;
  }

  // The audit records of `event` from `ip`, as "result detail" texts.
  std::vector<std::string> Audited(const std::string& event, const std::string& ip) {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(*base::ReadFile(dir_.Join("audit.log")), '\n')) {
      if (line.empty()) continue;
      auto rec = base::ParseJSON(line);
      EXPECT_TRUE(rec.has_value()) << line;
      if (!rec || (*rec)["event"] != event || (*rec)["client_ip"] != ip) continue;
      EXPECT_EQ((*rec)["protocol"], (*rec)["resource"]);
      out.push_back((*rec)["result"].get<std::string>() + " " +
                    (*rec)["detail"].get<std::string>());
    }
    return out;
  }

  ::vt::testing::TempDir dir_;
  ::vt::testing::FakeClock clock_;
  maildir::Maildir md_;
  auth::AccountLockout lockout_;
  audit::AuditLogger audit_;
  AccountDirectory accounts_;
  smtp::SubmissionBackend submission_;
  imap::Backend imap_;
  net::testing::TestPKI pki_;
  smtp::Options smtp_options_;
  imap::SessionOptions imap_options_;
  std::shared_ptr<const net::TLSContext> client_tls_;
};

TEST_F(AccountsTest, LoginRulesAreTheSameForBothProtocols) {
  int n = 0;
  for (const ProtocolCase& pc : Protocols()) {
    SCOPED_TRACE(pc.name);
    const std::string ip = "127.0.0." + std::to_string(20 + n++);
    // A login succeeds without regard to the address's case, and is audited.
    EXPECT_EQ(Login(*Open(pc.protocol, ip), pc.protocol, "ALICE@local.TEST", kPassword), pc.ok);

    // The third failure on one connection ends it.
    auto c = Open(pc.protocol, ip);
    EXPECT_EQ(Login(*c, pc.protocol, "alice@local.test", "wrong"), pc.wrong_password);
    EXPECT_EQ(Login(*c, pc.protocol, "bob@local.test", kPassword), pc.unknown_user);
    EXPECT_EQ(Login(*c, pc.protocol, "alice@local.test", "wrong"), pc.last_failure);
    EXPECT_EQ(Rest(*c), pc.then);
    EXPECT_TRUE(c->Closed());

    // Ten failures, over several connections, lock the client address for 15 minutes, for the
    // right password too; another address still logs in.
    for (int i = 3; i < 10; ++i) {
      EXPECT_EQ(Login(*Open(pc.protocol, ip), pc.protocol, "alice@local.test", "wrong"),
                pc.wrong_password);
    }
    EXPECT_EQ(Login(*Open(pc.protocol, ip), pc.protocol, "alice@local.test", kPassword), pc.locked);
    EXPECT_EQ(Login(*Open(pc.protocol, "127.0.0.99"), pc.protocol, "alice@local.test", kPassword),
              pc.ok);
    clock_.Advance(15min + 1s);
    EXPECT_EQ(Login(*Open(pc.protocol, ip), pc.protocol, "alice@local.test", kPassword), pc.ok);

    std::vector<std::string> want = {"ok " + pc.success_detail};
    want.insert(want.end(), 10, "denied invalid credentials");
    want.push_back("denied client address locked after failed logins");
    want.push_back("ok " + pc.success_detail);
    EXPECT_EQ(Audited(pc.event, ip), want);
  }
  EXPECT_EQ(base::ReadFile(dir_.Join("audit.log"))->find(kPassword), std::string::npos);
}

TEST_F(AccountsTest, OneLockoutForBothProtocols) {
  for (int i = 0; i < 10; ++i) {
    const Protocol p = i % 2 == 0 ? Protocol::kSMTP : Protocol::kIMAP;
    (void)Login(*Open(p, "127.0.0.30"), p, "alice@local.test", "wrong");
  }
  for (const ProtocolCase& pc : Protocols()) {
    SCOPED_TRACE(pc.name);
    EXPECT_EQ(Login(*Open(pc.protocol, "127.0.0.30"), pc.protocol, "alice@local.test", kPassword),
              pc.locked);
  }
}

TEST_F(AccountsTest, TheTableFollowsTheMailboxEndpoints) {
  auto login = [this](std::string_view user, std::string_view password) {
    int failures = 0;
    return accounts_.Authenticate(Protocol::kIMAP, user, password, "10.0.0.1", failures);
  };
  auto error = [&](std::string_view user, std::string_view password) {
    auto r = login(user, password);
    return r ? "ok" : r.error().message();
  };
  // The 72nd byte of the password is the last one compared.
  const std::string long_pass(72, 'p');
  accounts_.Set("Bob@Local.test", *crypto::HashPasswordWithCost(long_pass, 4), 5);
  EXPECT_EQ(login("bob@local.test", long_pass + "extra").value_or(""), "bob@local.test");
  EXPECT_TRUE(accounts_.Has("BOB@local.test"));
  EXPECT_EQ(accounts_.QuotaOf("bob@LOCAL.test"), 5);
  // A replaced hash takes over at the next login.
  accounts_.Set("bob@local.test", *crypto::HashPasswordWithCost("new pass", 4), 5);
  EXPECT_EQ(error("BOB@local.test", long_pass), "invalid password");
  EXPECT_EQ(error("bob@local.test", "new pass"), "ok");
  // A removed mailbox is unknown, and its quota went with it.
  accounts_.Remove("BOB@LOCAL.TEST");
  EXPECT_EQ(error("bob@local.test", "new pass"), "unknown user");
  EXPECT_FALSE(accounts_.Has("bob@local.test"));
  EXPECT_EQ(accounts_.QuotaOf("bob@local.test"), 0);

  // Stored mailboxes: an active one is set, a suspended one removed, one without a domain
  // passed over.
  store::EmailAccount carol{.local_part = "Carol",
                            .password_hash = *crypto::HashPasswordWithCost(kPassword, 4),
                            .quota_mb = 7,
                            .domain_name = "Local.test"};
  accounts_.Update(carol);
  EXPECT_EQ(accounts_.QuotaOf("carol@local.test"), 7);
  carol.status = "suspended";
  accounts_.Update(carol);
  EXPECT_FALSE(accounts_.Has("carol@local.test"));
  carol.status = "";
  accounts_.Update(carol);
  accounts_.Forget(carol);
  EXPECT_FALSE(accounts_.Has("carol@local.test"));
  accounts_.Update({.local_part = "dave", .password_hash = carol.password_hash});
  EXPECT_FALSE(accounts_.Has("dave@"));

  // A stored address whose halves are no directory names does not log in.
  accounts_.Set("../x@local.test", carol.password_hash, 0);
  EXPECT_EQ(error("../x@local.test", kPassword), "invalid email format");
}

// A login of an address that has no mailbox takes about as long as a wrong password: both pay
// for one bcrypt comparison at the hashing cost, so the timing does not tell which exist.
TEST_F(AccountsTest, AnUnknownAddressCostsAComparisonToo) {
  accounts_.Set("slow@local.test", *crypto::HashPassword(kPassword), 0);
  auto time_login = [this](std::string_view user) {
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    auto r = accounts_.Authenticate(Protocol::kSMTP, user, "wrong", "10.0.0.9", failures);
    EXPECT_FALSE(r.has_value());
    return std::chrono::steady_clock::now() - start;
  };
  const auto wrong = time_login("slow@local.test");
  const auto unknown = time_login("nobody@local.test");
  // A comparison at cost 12 takes a good part of a second; without one the check returns in
  // microseconds. The margin leaves room for a busy machine.
  EXPECT_GE(unknown * 5, wrong) << "unknown " << (unknown / 1ms) << " ms, wrong password "
                                << (wrong / 1ms) << " ms";
}

// Client addresses that fail once and never come back are forgotten once the lockout tracks more
// than the limit, whichever protocol they used.
TEST_F(AccountsTest, TheLockoutForgetsIdleAddresses) {
  for (const ProtocolCase& pc : Protocols()) {
    SCOPED_TRACE(pc.name);
    auth::AccountLockout lockout(nullptr, 10, 15min, clock_);
    AccountDirectory accounts(&lockout, nullptr, {.tracked_addresses = 5});
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
      (void)accounts.Authenticate(pc.protocol, "x@local.test", "x", "10.0.1." + std::to_string(i),
                                  failures);
    }
    EXPECT_EQ(lockout.EntryCount(), 5u);
    clock_.Advance(15min + 1s);
    (void)accounts.Authenticate(pc.protocol, "x@local.test", "x", "10.0.2.1", failures);
    EXPECT_EQ(lockout.EntryCount(), 1u);
  }
}

}  // namespace
}  // namespace vt::mail
