/*
 * Drives the password change through the server's whole handler, so that the route's chain, the
 * limiter, the store and the audit trail all take part. The tests cover refused new passwords, a
 * wrong current password, a full change, a store that fails and a spent attempt budget. Several
 * then check what a refusal must leave alone, through the session, a login with the old password
 * or the audit records. Attempts are counted by client address, so the addresses decide which
 * requests share a budget.
 */
#include "accounts/panel_password.h"

#include <gtest/gtest.h>

#include <string>

#include "server/access_fixture.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

// Meets every strength rule with its 15 bytes, so a request carrying it gets past the 400 answers
// to the later checks.
constexpr char kNewPassword[] = "Panel-Pass-2468";

class PanelPasswordTest : public AccessTest {
 protected:
  // The endpoint behind the chain the route table gives it.
  Reply Change(const auth::Session& s, const std::string& body,
               std::string remote = "127.0.0.1:40000") {
    // The session's token and CSRF value travel together, so that the chain lets the request
    // through to the endpoint.
    http::Request r = Build({.method = "POST",
                             .target = "/api/v1/settings/password",
                             .body = body,
                             .content_type = "application/json",
                             .bearer = s.token,
                             .csrf = s.csrf_token,
                             .remote = std::move(remote)});
    return Run(server_->handler(), r);
  }
  static std::string Body(const std::string& old_pw, const std::string& new_pw) {
    base::Json j = base::Json::object();
    j["old_password"] = old_pw;
    j["new_password"] = new_pw;
    return *base::WriteJSON(j);
  }
};

TEST_F(PanelPasswordTest, RefusesWeakOrUnstorablePasswordsFirst) {
  const auto admin = SessionOf("admin");
  // Where a current password is sent it is wrong, so 400 instead of 401 shows that the new one is
  // judged first. Six requests from one address also avoid the 429 that follows five guesses,
  // since these refusals return before the limiter. The lengths pick the rule: 4 + 252 = 256 bytes
  // breaks the 255 limit, 4 + 96 = 100 only the 72 byte one.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"not json", "invalid request body"},
      {R"({"new_password":7})", "invalid request body"},
      {Body("wrong", ""), "password must be at least 12 characters"},
      {Body("wrong", "nouppercase-123"), "password must contain at least one uppercase letter"},
      {Body("wrong", "Aa1!" + std::string(252, 'x')),
       "password exceeds maximum length of 255 characters"},
      // Bcrypt reads 72 bytes: a longer password would be cut without a word.
      {Body("wrong", "Aa1!" + std::string(96, 'x')), "password exceeds 72 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = Change(admin, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_TRUE(AuditRecords("password_change").empty());
}

TEST_F(PanelPasswordTest, WrongCurrentPasswordChangesNothing) {
  const auto admin = SessionOf("admin");
  // An empty current password is compared and refused like a wrong one, not reported as a bad
  // body.
  for (const std::string old : {"", "Not-The-Password-1"}) {
    auto r = Change(admin, Body(old, kNewPassword), "192.0.2.9:1");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.message(), "invalid current password");
  }
  EXPECT_EQ(SendAs(admin, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_OK(auth_->Login("admin-user", kFixturePassword));
}

TEST_F(PanelPasswordTest, ChangeStoresTheHashEndsSessionsAndAudits) {
  const auto admin = SessionOf("admin");
  auto r = Change(admin, Body(kFixturePassword, kNewPassword));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"status":"password_updated"}})"
                    "\n");
  EXPECT_EQ(SendAs(admin, "GET", "/api/v1/auth/me").message(), "invalid session");
  // The change ended the first session, so going on needs a new login, which also proves that the
  // new hash was stored.
  auto fresh = auth_->Login("admin-user", kNewPassword);
  ASSERT_OK(fresh);
  auto records = AuditRecords("password_change");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["resource"], "panel:user:" + admin.user_id);
  EXPECT_EQ(records[0]["result"], "ok");
  EXPECT_EQ(records[0]["detail"], "panel password changed");
  EXPECT_EQ(records[0]["user_id"], admin.user_id);

  // The same password again is allowed and still ends the sessions.
  EXPECT_EQ(Change(*fresh, Body(kNewPassword, kNewPassword)).status, 200);
  EXPECT_EQ(SendAs(*fresh, "GET", "/api/v1/auth/me").status, 401);
}

// A store that refuses the new hash: both own-password endpoints answer their fixed 500 text,
// the store's detail reaches only the log, and the account keeps its password and sessions.
TEST_F(PanelPasswordTest, FailedStoreOfTheHashChangesNothing) {
  const auto admin = SessionOf("admin");
  // The trigger aborts only updates of password_hash, so the current hash can still be read and
  // compared and the request fails at the store step.
  ASSERT_OK(
      store_->Exec("CREATE TRIGGER keep_hashes BEFORE UPDATE OF password_hash ON users "
                   "BEGIN SELECT RAISE(ABORT, 'hashes are kept'); END"));
  struct Case {
    const char* target;
  } cases[] = {{"/api/v1/settings/password"}, {"/api/v1/auth/change-password"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = SendAs(admin, "POST", c.target, Body(kFixturePassword, kNewPassword),
                    "192.0.2." + std::to_string(++n) + ":1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.code(), "INTERNAL_ERROR");
    EXPECT_EQ(r.message(), "failed to update password");
  }
  bool logged = false;
  for (const auto& line : LogLines()) {
    // Both texts must stand in one line, which ties the store's detail to the failed update.
    logged = logged || (line.find("failed to update password") != std::string::npos &&
                        line.find("hashes are kept") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(SendAs(admin, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_OK(auth_->Login("admin-user", kFixturePassword));
  EXPECT_TRUE(AuditRecords("password_change").empty());
}

TEST_F(PanelPasswordTest, GuessesSpendTheLoginBudget) {
  const auto admin = SessionOf("admin");
  // The strong new password carries each guess past the 400 checks to the limiter, and all five
  // come from the default address.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Change(admin, Body("guess-" + std::to_string(i), kNewPassword)).status, 401);
  }
  // Even the right password is refused now: the limiter is asked before the hash is compared.
  auto limited = Change(admin, Body(kFixturePassword, kNewPassword));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
}

}  // namespace
}  // namespace vt::server
