/*
 * Sends HTTP requests to the login, logout, current-user and password-change routes and checks
 * status, message, cookies and audit records. The tests get the server, store, auth service, clock
 * and user helpers from AccessTest, while Login and NextAddr below build the login requests. The
 * clock stands still until a test advances it, so limits and lock times can be checked exactly.
 * The login budget belongs to a client address and the lockout to a user name, so a test picks its
 * addresses by which of the two it wants to meet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "config/config.h"
#include "server/access_fixture.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class AuthRoutesTest : public AccessTest {
 protected:
  // Encodes the fields with the JSON writer, so names and passwords with special characters arrive
  // unchanged. The default address is the same for each call: a test with more than five attempts
  // in a minute needs NextAddr.
  Reply Login(const std::string& user, const std::string& password,
              std::string remote = "127.0.0.1:40000", std::string path = "/api/v1/auth/login") {
    base::Json body = base::Json::object();
    body["username"] = user;
    body["password"] = password;
    return Send({.method = "POST",
                 .target = std::move(path),
                 .body = *base::WriteJSON(body),
                 .content_type = "application/json",
                 .remote = std::move(remote)});
  }
  // A client address of its own for each attempt, so the login limiter stays out of the way.
  std::string NextAddr() { return "198.51.100." + std::to_string(++addr_) + ":5000"; }
  // Starts at 0 for each test, since gtest builds a fresh fixture, so the first address is
  // 198.51.100.1. The count becomes the last octet: past 255 calls in one test the text is no
  // longer an IPv4 address.
  int addr_ = 0;
};

TEST_F(AuthRoutesTest, LoginSetsBothCookiesAndAnswersWhoIsThere) {
  const std::string id = AddUser("alice", "operator");
  // Both paths must lead to the same handler; each pass opens a session of its own.
  for (const char* path : {"/api/v1/auth/login", "/api/v1/login"}) {
    SCOPED_TRACE(path);
    auto reply = Login("alice", kFixturePassword, NextAddr(), path);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"data":{"user_id":")" + id +
                              R"(","username":"alice","role":"operator"}})" + "\n");
    const auto cookies = reply.headers.Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    // MatchesRegex has to match the entire text, so these patterns also prove that no Secure
    // attribute is sent over plain HTTP with this configuration, and that just the first cookie is
    // HttpOnly.
    EXPECT_THAT(cookies[0], MatchesRegex("auth_token=[0-9a-f]{64}; Path=/; Max-Age=86400; "
                                         "HttpOnly; SameSite=Strict"));
    EXPECT_THAT(cookies[1],
                MatchesRegex("csrf_token=[0-9a-f]{64}; Path=/; Max-Age=86400; SameSite=Strict"));

    // The cookies are the session: the token authenticates, the CSRF token allows mutations.
    const std::string token = cookies[0].substr(11, 64);
    // "auth_token=" and "csrf_token=" are both 11 characters long, so position 11 is the first of
    // the 64 hex digits in either cookie.
    const std::string csrf = cookies[1].substr(11, 64);
    EXPECT_EQ(Send({.target = "/api/v1/auth/me", .cookie_token = token}).status, 200);
    auto changed = Send({.method = "POST",
                         .target = "/api/v1/change-password",
                         .body = "{}",
                         .content_type = "application/json",
                         .cookie_token = token,
                         .csrf = csrf});
    // This text comes from the handler itself, so the empty object got past the session and CSRF
    // links: both cookie values work.
    EXPECT_EQ(changed.message(), "old_password is required");
  }
  // One record for each pass of the loop; both name /api/v1/auth/login although the second login
  // used /api/v1/login.
  auto records = AuditRecords("login");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec["result"], "ok");
    EXPECT_EQ(rec["user_id"], id);
    EXPECT_EQ(rec["username"], "alice");
    EXPECT_EQ(rec["resource"], "/api/v1/auth/login");
    EXPECT_EQ(rec["detail"], "successful authentication");
    EXPECT_EQ(rec["protocol"], "http");
    EXPECT_FALSE(rec.contains("request_id"));
  }
}

// Signing in with the password the node generated, while its file is kept, is said in the
// reply so the page can ask for a new one; another password, or the file gone, is not.
TEST_F(AuthRoutesTest, LoginSaysWhenThePasswordIsTheGeneratedOne) {
  const std::string data_dir = server_->cfg()->data_dir;
  const std::string file = data_dir + "/" + std::string(config::kInitialPasswordFile);
  ASSERT_OK(base::MakeDirs(data_dir, 0750));
  ASSERT_OK(base::WriteFileAtomic(file, std::string(kFixturePassword) + "\n", 0600));
  AddUser("first", "admin");
  AddUser("other", "operator", true, "Other-Pass-4567");
  auto generated = Login("first", kFixturePassword, NextAddr());
  ASSERT_EQ(generated.status, 200) << generated.body;
  EXPECT_EQ(generated.json["data"]["password_generated"], true);
  auto other = Login("other", "Other-Pass-4567", NextAddr());
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_FALSE(other.json["data"].contains("password_generated"));
  ASSERT_EQ(unlink(file.c_str()), 0);
  auto later = Login("first", kFixturePassword, NextAddr());
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_FALSE(later.json["data"].contains("password_generated"));
}

TEST_F(AuthRoutesTest, CookiesAreSecureOverTLSOrWhenConfigured) {
  AddUser("alice", "viewer");
  struct Case {
    bool cookie_secure;
    bool tls;
    bool secure;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cookie_secure) + std::to_string(c.tls));
    // Works on a copy that is then swapped in whole, so the configuration the server already holds
    // is not altered in place.
    auto cfg = std::make_shared<config::Config>(*server_->cfg());
    cfg->cookie_secure = c.cookie_secure;
    server_->SetConfig(cfg);
    auto reply =
        Send({.method = "POST",
              .target = "/api/v1/login",
              .body = R"({"username":"alice","password":")" + std::string(kFixturePassword) + "\"}",
              .content_type = "application/json",
              .remote = NextAddr(),
              .tls = c.tls});
    auto logout = Send({.method = "POST", .target = "/api/v1/logout", .tls = c.tls});
    for (const auto* r : {&reply, &logout}) {
      for (const auto& cookie : r->headers.Values("Set-Cookie")) {
        EXPECT_EQ(base::Contains(cookie, "; Secure"), c.secure) << cookie;
      }
    }
  }
}

TEST_F(AuthRoutesTest, LoginRefusalsInOrder) {
  AddUser("alice", "viewer");
  // One address throughout, so the counted attempts share one budget.
  const std::string addr = "203.0.113.5:1";
  // A wrong content type is refused before the limiter counts the attempt.
  for (int i = 0; i < 3; ++i) {
    auto r = Send({.method = "POST",
                   .target = "/api/v1/login",
                   .body = "{}",
                   .content_type = "text/plain",
                   .remote = addr});
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.message(), "Content-Type must be application/json");
  }
  // Attempt one. The budget then goes on broken JSON, a username of the wrong type, a 73 byte
  // password and a 72 byte one, which makes five; requests that fail to parse count as well.
  EXPECT_EQ(Login("alice", "wrong", addr).message(), "invalid credentials");
  EXPECT_EQ(Send({.method = "POST",
                  .target = "/api/v1/login",
                  .body = "{not json",
                  .content_type = "application/json",
                  .remote = addr})
                .message(),
            "invalid JSON");
  EXPECT_EQ(Send({.method = "POST",
                  .target = "/api/v1/login",
                  .body = R"({"username":5})",
                  .content_type = "application/json",
                  .remote = addr})
                .message(),
            "invalid JSON");
  // 73 bytes never reach the lockout; 72 bytes are an ordinary wrong password.
  auto too_long = Login("alice", std::string(73, 'a'), addr);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.message(), "password exceeds 72 byte limit");
  EXPECT_EQ(server_->account_lockout().EntryCount(), 1u);
  EXPECT_EQ(Login("alice", std::string(72, 'a'), addr).status, 401);
  EXPECT_EQ(server_->account_lockout().EntryCount(), 1u);

  // That was five attempts: the sixth is refused whatever it holds.
  auto limited = Login("alice", kFixturePassword, addr);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  EXPECT_EQ(limited.message(), "too many login attempts, try again later");
  // The first attempt leaves the minute a minute after it was made: the test clock stands still.
  EXPECT_EQ(limited.headers.Get("Retry-After"), "60");
  auto records = AuditRecords("login_rate_limit");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "denied");
  EXPECT_EQ(records[0]["client_ip"], "203.0.113.5");
  EXPECT_EQ(records[0]["detail"], "rate limit exceeded");
  // The limiter refuses before the body is read, so there is no name to record.
  EXPECT_FALSE(records[0].contains("username"));

  // 61 seconds put all five attempts outside the minute. Two wrong passwords are far from the ten
  // that lock a name, so alice gets in.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Login("alice", kFixturePassword, addr).status, 200);
}

TEST_F(AuthRoutesTest, TenFailuresLockTheNameForFifteenMinutes) {
  AddUser("bob", "viewer");
  // Ten failures each for a name that exists and for one that does not: both must lock alike, or
  // the replies would tell which accounts exist. New addresses keep the limiter, which allows five
  // a minute, from answering first.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Login("bob", "wrong", NextAddr()).status, 401);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Login("ghost", "wrong", NextAddr()).status, 401);
  // The lock then has 14 minutes 30 seconds left, which the handler's cast turns into the 14
  // expected below.
  clock_.Advance(std::chrono::seconds(30));
  for (const char* name : {"bob", "ghost"}) {
    SCOPED_TRACE(name);
    auto locked = Login(name, kFixturePassword, NextAddr());
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.code(), "ACCOUNT_LOCKED");
    EXPECT_EQ(locked.message(),
              "account locked due to too many failed attempts, try again in 14 minutes");
  }
  auto records = AuditRecords("login");
  // Ten failures for bob, ten for ghost and the two locked attempts make 22, so index 20 is the
  // first locked one.
  ASSERT_EQ(records.size(), 22u);
  EXPECT_EQ(records[0]["detail"], "invalid credentials");
  EXPECT_EQ(records[0]["result"], "denied");
  EXPECT_EQ(records[0]["username"], "bob");
  EXPECT_EQ(records[20]["detail"], "account locked, 14 minutes remaining");

  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(Login("bob", kFixturePassword, NextAddr()).status, 200);
}

TEST_F(AuthRoutesTest, SuccessfulLoginForgetsEarlierFailures) {
  AddUser("bob", "viewer");
  // Nine is one short of the lock. Had the success in between not cleared the count, the first
  // failure of the second round would be the tenth, and the loop would then meet 429.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Login("bob", "wrong", NextAddr()).status, 401);
  ASSERT_EQ(Login("bob", kFixturePassword, NextAddr()).status, 200);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Login("bob", "wrong", NextAddr()).status, 401);
  EXPECT_EQ(Login("bob", kFixturePassword, NextAddr()).status, 200);
}

TEST_F(AuthRoutesTest, StoreFailureIsAServerFaultNotAFailedAttempt) {
  AddUser("bob", "viewer");
  // With the store closed, Login fails for a reason other than the password. The twelve tries
  // below are more than the ten that would lock the name if such failures counted.
  ASSERT_OK(store_->Close());
  for (int i = 0; i < 12; ++i) {
    auto r = Login("bob", "wrong", NextAddr());
    ASSERT_EQ(r.status, 500);
    EXPECT_EQ(r.code(), "INTERNAL_ERROR");
    EXPECT_EQ(r.message(), "login failed");  // the store's detail goes to the log only
  }
  EXPECT_FALSE(server_->account_lockout().IsLocked("bob"));
  EXPECT_EQ(server_->account_lockout().EntryCount(), 0u);
}

TEST_F(AuthRoutesTest, AuditRecordsCutLongUserNames) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xc3\xa9";  // 600 bytes of two-byte characters
  ASSERT_EQ(Login(name, "wrong", NextAddr()).status, 401);
  auto records = AuditRecords("login");
  ASSERT_EQ(records.size(), 1u);
  // The limit is 256 bytes, not characters: 128 two-byte characters fit exactly, so the cut splits
  // none.
  EXPECT_EQ(records[0]["username"].get<std::string>(), name.substr(0, 256));
}

TEST_F(AuthRoutesTest, LogoutEndsACookieSessionAndAlwaysClearsTheCookies) {
  // Two separate sessions: one is presented as a cookie and must end, the other as a bearer token
  // and must survive.
  const auto viewer = SessionOf("viewer");
  const auto bearer_only = SessionOf("operator");

  auto plain = Send({.method = "POST", .target = "/api/v1/auth/logout"});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"data":{"status":"logged out"}})"
                        "\n");
  EXPECT_THAT(plain.headers.Values("Set-Cookie"),
              ElementsAre("auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict",
                          "csrf_token=; Path=/; Max-Age=0; SameSite=Strict"));
  EXPECT_TRUE(AuditRecords("logout").empty());

  // A token sent only as a bearer header is not ended.
  EXPECT_EQ(
      Send({.method = "POST", .target = "/api/v1/logout", .bearer = bearer_only.token}).status,
      200);
  EXPECT_EQ(SendAs(bearer_only, "GET", "/api/v1/auth/me").status, 200);
  EXPECT_TRUE(AuditRecords("logout").empty());

  EXPECT_EQ(
      Send({.method = "POST", .target = "/api/v1/logout", .cookie_token = viewer.token}).status,
      200);
  auto after = SendAs(viewer, "GET", "/api/v1/auth/me");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.message(), "invalid session");
  auto records = AuditRecords("logout");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["user_id"], viewer.user_id);
  EXPECT_EQ(records[0]["resource"], "/api/v1/auth/logout");
  EXPECT_EQ(records[0]["detail"], "session terminated");
}

TEST_F(AuthRoutesTest, MeShowsTheRoleAsStoredNow) {
  const auto s = SessionOf("viewer");
  EXPECT_EQ(SendAs(s, "GET", "/api/v1/auth/me").StrAt("/data/role"), "viewer");
  // The role is changed while the session runs; the same token must show the new one on the next
  // request, without another login.
  ASSERT_OK(store::UpdateUser(*store_, s.user_id, {{"role", "operator"}}));
  auto reply = SendAs(s, "GET", "/api/v1/auth/me");
  EXPECT_EQ(reply.StrAt("/data/role"), "operator");
  EXPECT_EQ(reply.StrAt("/data/username"), "viewer-user");
}

TEST_F(AuthRoutesTest, PasswordChangeChecksItsInput) {
  const auto s = SessionOf("viewer");
  const std::string old = kFixturePassword;
  // Each body gets past the checks before the one it is meant to fail. The first is valid JSON but
  // not an object; 73 letters plus "a1!" make 76 bytes; the escaped NUL becomes a real one only in
  // the parser, after twelve characters, so that text is not too short.
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"[1]", "invalid JSON"},
      {"{}", "old_password is required"},
      {R"({"old_password":"x"})", "new_password is required"},
      {R"({"old_password":"x","new_password":"x"})", "new password must be different"},
      {R"({"old_password":"x","new_password":")" + std::string(73, 'A') + "a1!\"}",
       "password exceeds 72 byte limit"},
      {R"({"old_password":"x","new_password":"Abcdefghij1!\u0000"})",
       "password must not contain a NUL byte"},
      {R"({"old_password":"x","new_password":"Short1!"})",
       "password must be at least 12 characters"},
      {R"({"old_password":"x","new_password":"alllowercase1!"})",
       "password must contain at least one uppercase letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All eight bodies come from one address, more than the five password attempts it may make in
    // a minute, and none gets 429: they are refused before the current password is tried, which is
    // also why the wrong "x" draws no 401.
    auto r = SendAs(s, "POST", "/api/v1/auth/change-password", c.body, "192.0.2.50:1");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.message(), c.message);
  }
  // The chain: JSON body and the CSRF token.
  EXPECT_EQ(Send({.method = "POST",
                  .target = "/api/v1/change-password",
                  .body = "{}",
                  .content_type = "text/plain",
                  .bearer = s.token,
                  .csrf = s.csrf_token})
                .status,
            415);
  // The reverse: right content type, no CSRF header. A session sent as a bearer token needs the
  // CSRF token too.
  EXPECT_EQ(Send({.method = "POST",
                  .target = "/api/v1/change-password",
                  .body = "{}",
                  .content_type = "application/json",
                  .bearer = s.token})
                .code(),
            "CSRF_REQUIRED");
}

TEST_F(AuthRoutesTest, PasswordChangeEndsEverySessionOfTheUser) {
  const auto s = SessionOf("operator");
  auto second = auth_->Login("operator-user", kFixturePassword);
  ASSERT_OK(second);
  const std::string fresh = "NewPassword-456";
  auto wrong = SendAs(s, "POST", "/api/v1/change-password",
                      R"({"old_password":"nope","new_password":")" + fresh + "\"}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.message(), "invalid credentials");

  auto ok = SendAs(s, "POST", "/api/v1/change-password",
                   R"({"old_password":")" + std::string(kFixturePassword) +
                       R"(","new_password":")" + fresh + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"data":{"status":"password changed"}})"
                     "\n");
  EXPECT_EQ(SendAs(s, "GET", "/api/v1/auth/me").message(), "invalid session");
  EXPECT_EQ(SendAs(*second, "GET", "/api/v1/auth/me").message(), "invalid session");
  EXPECT_FALSE(auth_->Login("operator-user", kFixturePassword).has_value());
  EXPECT_OK(auth_->Login("operator-user", fresh));
}

// A stolen session must not let anyone test passwords faster than the login route allows.
TEST_F(AuthRoutesTest, PasswordChangeAttemptsSpendTheLoginBudget) {
  const auto s = SessionOf("viewer");
  const std::string addr = "192.0.2.60:1";
  // The new password meets the rules, so each request gets as far as checking the old one and
  // counts as an attempt.
  const std::string guess = R"({"old_password":"guess","new_password":"NewPassword-456"})";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(SendAs(s, "POST", "/api/v1/change-password", guess, addr).status, 401) << i;
  }
  auto limited = SendAs(s, "POST", "/api/v1/change-password",
                        R"({"old_password":")" + std::string(kFixturePassword) +
                            R"(","new_password":"NewPassword-456"})",
                        addr);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  // The login route refuses the same address, so the two routes draw on one budget.
  EXPECT_EQ(Login("viewer-user", kFixturePassword, addr).status, 429);
  // Another address still has its budget.
  EXPECT_EQ(SendAs(s, "POST", "/api/v1/change-password", guess, "192.0.2.61:1").status, 401);
}

}  // namespace
}  // namespace vt::server
