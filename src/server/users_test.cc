/*
 * Drives the user administration API with whole HTTP requests and checks status, message, reply
 * body and audit trail together. The fixture signs in an administrator before each test, and most
 * requests go out in that session. Other accounts come from the base fixture, either as bare users
 * or with a live session, so a test can see what an administrator's change does to someone already
 * signed in. Refused requests are checked for leaving no audit record, accepted ones for leaving
 * exactly the expected one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "server/access_fixture.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

// These 16 characters satisfy the password rules, so a case that appends to them fails for the
// appended part alone.
constexpr char kGoodPassword[] = "Another-Pass-789";

class UsersTest : public AccessTest {
 protected:
  // The base set-up must run first, because opening the session relies on what it prepares. The
  // account behind this session is named "admin-user", which later tests count on.
  void SetUp() override {
    AccessTest::SetUp();
    admin_ = SessionOf("admin");
  }
  Reply As(std::string method, std::string target, std::string body = "") {
    return SendAs(admin_, std::move(method), std::move(target), std::move(body),
                  "192.0.2." + std::to_string(++addr_ % 200) + ":1");
  }
  std::string Create(const std::string& body) {
    auto r = As("POST", "/api/v1/users", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.StrAt("/data/id");
  }
  auth::Session admin_;
  int addr_ = 0;
};

// Each body breaks one rule at the point where checking stops, so the table also pins the order of
// checks: a bad role is reported although the password is missing as well. " ab " is four
// characters long but two after trimming, and is refused as too short. The overlong password has
// 16 + 60 = 76 bytes against the limit of 72. "[]" is well-formed JSON, yet counts as invalid
// because an object is expected.
TEST_F(UsersTest, CreateChecksInputAndDefaultsToViewer) {
  const std::string pw = kGoodPassword;
  struct Case {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"[]", 400, "invalid JSON"},
      {R"({"username":"carol","max_services":1.5})", 400, "invalid JSON"},
      {R"({"username":"carol","max_disk_mb":"10"})", 400, "invalid JSON"},
      {"{}", 400, "Username is required"},
      {R"({"username":"ca/rol"})", 400, "Username contains invalid character: /"},
      {R"({"username":" ab "})", 400, "username must be 3-64 characters"},
      {R"({"username":")" + std::string(65, 'a') + "\"}", 400, "username must be 3-64 characters"},
      {R"({"username":"carol","role":"root"})", 400, "role must be admin, operator, or viewer"},
      {R"({"username":"carol","role":"Admin"})", 400, "role must be admin, operator, or viewer"},
      {R"({"username":"carol","password":"weak"})", 400, "password must be at least 12 characters"},
      {R"({"username":"carol","password":")" + pw + std::string(60, 'x') + "\"}", 400,
       "password exceeds 72 byte limit"},
      {R"({"username":"carol","password":")" + pw + R"(\u0000"})", 400,
       "password must not contain a NUL byte"},
      {R"({"username":"carol","password":")" + pw + R"(","email":"nope"})", 400,
       "invalid email format: must contain exactly one @ symbol"},
      {R"({"username":"carol","password":")" + pw + R"(","max_databases":-1})", 400,
       "quota values must be >= 0 (0 = unlimited)"},
      {R"({"username":"admin-user","password":")" + pw + "\"}", 409, "username already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = As("POST", "/api/v1/users", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message(), c.message);
  }
  // This must come before the successful creation below, which writes a record of its own.
  EXPECT_TRUE(AuditRecords("user_create").empty());

  // The padded name must be stored trimmed, and the role and three of the quotas are left out to
  // show their defaults.
  auto made = As("POST", "/api/v1/users",
                 R"({"username":"  carol ","password":")" + pw +
                     R"(","email":"carol@example.com","max_services":3})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.StrAt("/data/id");
  EXPECT_EQ(id.size(), 64u);
  // Comparing the complete body fixes the member order and the final newline, and shows that no
  // password or hash is returned. `created_at` is empty in this reply, unlike when the user is
  // read back.
  EXPECT_EQ(made.body, R"({"data":{"id":")" + id +
                           R"(","username":"carol","role":"viewer","email":"carol@example.com",)"
                           R"("max_services":3,"max_disk_mb":0,"max_databases":0,)"
                           R"("max_email_accounts":0,"active":true,"created_at":""}})"
                           "\n");
  // A login with the same password proves that it was stored in a usable form.
  EXPECT_OK(auth_->Login("carol", pw));
  auto records = AuditRecords("user_create");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["resource"], "user:" + id);
  EXPECT_EQ(records[0]["detail"], "user created: carol role=viewer");
  // `user_id` is the administrator who acted; the created account appears in `resource`.
  EXPECT_EQ(records[0]["user_id"], admin_.user_id);
}

TEST_F(UsersTest, ListAndGet) {
  const std::string id = AddUser("dave", "operator");
  auto list = As("GET", "/api/v1/users");
  ASSERT_EQ(list.status, 200);
  // The two users are the fixture's administrator and dave, listed in that order.
  EXPECT_EQ(list.json["data"]["total"], 2);
  ASSERT_EQ(list.json["data"]["items"].size(), 2u);
  EXPECT_EQ(list.json["data"]["items"][0]["username"], "admin-user");
  EXPECT_EQ(list.json["data"]["items"][1]["id"], id);
  // Searching the raw text also catches a member such as "password_hash".
  EXPECT_FALSE(base::Contains(list.body, "password"));

  auto one = As("GET", "/api/v1/users/" + id);
  EXPECT_EQ(one.StrAt("/data/username"), "dave");
  EXPECT_FALSE(one.json["data"]["created_at"].get<std::string>().empty());
  auto missing = As("GET", "/api/v1/users/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "user not found");
}

TEST_F(UsersTest, UpdateAppliesOnlyWhatItMaySet) {
  const std::string id = AddUser("erin", "viewer");
  // frank exists only so that renaming erin to that name collides.
  AddUser("frank", "viewer");
  struct Case {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"[]", 400, "invalid JSON"},
      {R"({"active":"yes"})", 400, "invalid JSON"},
      {R"({"max_services":2.5})", 400, "invalid JSON"},
      {R"({"role":"owner"})", 400, "role must be admin, operator, or viewer"},
      {R"({"username":"x"})", 400, "username must be 3-64 characters"},
      {R"({"username":"frank"})", 409, "username already exists"},
      {R"({"email":"bad"})", 400, "invalid email format: must contain exactly one @ symbol"},
      {R"({"password":"weak"})", 400, "password must be at least 12 characters"},
      {R"({"max_email_accounts":-2})", 400, "max_email_accounts must be >= 0"},
      {R"({"password":""})", 500, "no valid fields to update"},
      {R"({"id":"new","created_at":"x","password_hash":"h"})", 500, "no valid fields to update"},
      {R"({"role":null,"unknown":[1]})", 500, "no valid fields to update"},
  };
  // Wrong types and values get 400, a taken name 409. A body with nothing to apply gets 500: an
  // empty password, a null role, unknown members and read-only ones such as `id` are all passed
  // over, which leaves no field to update.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = As("PUT", "/api/v1/users/" + id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_TRUE(AuditRecords("user_update").empty());
  // An unknown user gives 404 even with a body that is otherwise acceptable.
  EXPECT_EQ(As("PUT", "/api/v1/users/nobody", R"({"email":""})").status, 404);

  // One request mixes several outcomes: " erin " trims to the present name, the empty email is
  // accepted rather than refused as malformed, and the foreign `id` is ignored.
  auto ok = As("PUT", "/api/v1/users/" + id,
               R"({"username":" erin ","role":"operator","email":"","max_disk_mb":5,)"
               R"("active":false,"id":"ignored"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.StrAt("/data/id"), id);
  EXPECT_EQ(ok.StrAt("/data/role"), "operator");
  EXPECT_EQ(ok.json["data"]["max_disk_mb"], 5);
  EXPECT_EQ(ok.json["data"]["active"], false);
  auto records = AuditRecords("user_update");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["resource"], "user:" + id);
  // Only real changes are listed as old → new, so the unchanged name is absent from the list, and
  // `active` going false reads "deactivated".
  EXPECT_EQ(records[0]["detail"],
            "user erin updated: role viewer → operator, max_disk_mb 0 → 5, deactivated");
}

TEST_F(UsersTest, PasswordUpdateEndsTheAccountsSessions) {
  const auto other = SessionOf("operator");
  ASSERT_EQ(As("PUT", "/api/v1/users/" + other.user_id,
               std::string(R"({"password":")") + kGoodPassword + "\"}")
                .status,
            200);
  // The session was opened before the reset, so its refusal shows that the old token died with the
  // old password.
  EXPECT_EQ(SendAs(other, "GET", "/api/v1/auth/me").message(), "invalid session");
  EXPECT_OK(auth_->Login("operator-user", kGoodPassword));
  // A role change ends no session.
  const auto viewer = SessionOf("viewer");
  ASSERT_EQ(As("PUT", "/api/v1/users/" + viewer.user_id, R"({"role":"operator"})").status, 200);
  // The session opened as viewer reports the new role at once, without a new login.
  EXPECT_EQ(SendAs(viewer, "GET", "/api/v1/auth/me").StrAt("/data/role"), "operator");
  // The trail names the user and the change, never the password.
  auto records = AuditRecords("user_update");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["detail"], "user operator-user updated: password reset");
  EXPECT_EQ(records[1]["detail"], "user viewer-user updated: role viewer → operator");
}

// With a store that refuses to delete sessions, every step that must end sessions answers 500
// instead of a success that leaves them valid.
TEST_F(UsersTest, FailedRevocationIsAServerFaultNeverASuccess) {
  const auto other = SessionOf("operator");
  // The trigger aborts each delete of a session row, while other writes to the store still work.
  // That isolates the revocation step as the one that fails.
  ASSERT_OK(
      store_->Exec("CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions "
                   "BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END"));
  const std::string pw = kGoodPassword;
  struct Case {
    const char* name;
    // Points at the session that sends the request, since the cases act for different accounts.
    const auth::Session* as;
    std::string method, target, body, message;
  } cases[] = {
      {"user update with a password", &admin_, "PUT", "/api/v1/users/" + other.user_id,
       R"({"password":")" + pw + R"("})", "failed to revoke sessions"},
      // The first case stored the new password although it answered 500.
      {"own password change", &other, "POST", "/api/v1/auth/change-password",
       R"({"old_password":")" + pw + R"(","new_password":"Third-Pass-24680"})",
       "failed to revoke sessions"},
      {"panel password", &admin_, "POST", "/api/v1/settings/password",
       R"({"old_password":")" + std::string(kFixturePassword) + R"(","new_password":")" + pw +
           R"("})",
       "failed to revoke sessions"},
  };
  int n = 0;
  // The cases depend on their order: the second one gives as old password the one the first has
  // just stored. The last uses the administrator's own fixture password, which no earlier case
  // changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendAs(*c.as, c.method, c.target, c.body, "198.51.100." + std::to_string(++n) + ":1");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.code(), "INTERNAL_ERROR");
    EXPECT_EQ(r.message(), c.message);
  }
  // Logout keeps the cookies while the session could not be ended.
  Req out{.method = "POST", .target = "/api/v1/logout", .cookie_token = other.token};
  auto logout = Send(out);
  EXPECT_EQ(logout.status, 500);
  EXPECT_EQ(logout.message(), "logout failed");
  // Clearing the cookies here would make the client look signed out while its token still works,
  // as the next request shows.
  EXPECT_FALSE(logout.headers.Has("Set-Cookie"));
  EXPECT_EQ(SendAs(other, "GET", "/api/v1/auth/me").status, 200);

  ASSERT_OK(store_->Exec("DROP TRIGGER keep_sessions"));
  // Repeating the same logout request once deletes are possible again succeeds, and only then is
  // the token refused.
  EXPECT_EQ(Send(out).status, 200);
  EXPECT_EQ(SendAs(other, "GET", "/api/v1/auth/me").status, 401);
}

TEST_F(UsersTest, TheLastActiveAdminStays) {
  // Alone, the administrator can change everything of their own but the role and the activity.
  EXPECT_EQ(As("PUT", "/api/v1/users/" + admin_.user_id, R"({"email":"a@example.com"})").status,
            200);
  // Sending the role the account already has is no demotion, so the guard must let it through.
  EXPECT_EQ(As("PUT", "/api/v1/users/" + admin_.user_id, R"({"role":"admin"})").status, 200);
  auto demote = As("PUT", "/api/v1/users/" + admin_.user_id, R"({"role":"operator"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.code(), "CONFLICT");
  EXPECT_EQ(demote.message(), "cannot demote the last active admin");
  auto deactivate = As("PUT", "/api/v1/users/" + admin_.user_id, R"({"active":false})");
  EXPECT_EQ(deactivate.status, 409);
  EXPECT_EQ(deactivate.message(), "cannot deactivate the last active admin");
  // Deleting oneself has its own message, separate from the last-admin rule.
  auto self_delete = As("DELETE", "/api/v1/users/" + admin_.user_id);
  EXPECT_EQ(self_delete.status, 409);
  EXPECT_EQ(self_delete.message(), "cannot delete your own account");

  // An inactive administrator does not count, and may be deleted.
  const std::string idle = AddUser("idle-admin", "admin", /*active=*/false);
  // Two administrator accounts exist now but just one is active, so demotion is still refused.
  EXPECT_EQ(As("PUT", "/api/v1/users/" + admin_.user_id, R"({"role":"viewer"})").status, 409);
  EXPECT_EQ(As("DELETE", "/api/v1/users/" + idle).status, 200);

  // With a second active administrator, either may be demoted.
  const auto second = SessionOf("admin", "second-admin");
  // The second administrator demotes the first, which leaves the second as the last active one.
  // Its own deactivation must then be refused by the same rule.
  auto ok = SendAs(second, "PUT", "/api/v1/users/" + admin_.user_id, R"({"role":"operator"})",
                   "192.0.2.250:1");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(SendAs(second, "PUT", "/api/v1/users/" + second.user_id, R"({"active":false})",
                   "192.0.2.250:1")
                .message(),
            "cannot deactivate the last active admin");
}

TEST_F(UsersTest, DeleteRemovesTheAccountAndItsSessions) {
  const auto victim = SessionOf("viewer");
  auto r = As("DELETE", "/api/v1/users/" + victim.user_id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"status":"deleted"}})"
                    "\n");
  // The deleted user's token, valid until then, no longer authenticates.
  EXPECT_EQ(SendAs(victim, "GET", "/api/v1/auth/me").status, 401);
  EXPECT_EQ(As("GET", "/api/v1/users/" + victim.user_id).status, 404);
  // A second delete finds nobody and answers 404. It must add no audit record either, which the
  // count of one below confirms.
  EXPECT_EQ(As("DELETE", "/api/v1/users/" + victim.user_id).status, 404);
  auto records = AuditRecords("user_delete");
  ASSERT_EQ(records.size(), 1u);
  // The trail keeps the user name as well as the id, so the entry stays readable after the account
  // is gone.
  EXPECT_EQ(records[0]["detail"], "user deleted: viewer-user");
  EXPECT_EQ(records[0]["resource"], "user:" + victim.user_id);
}

}  // namespace
}  // namespace vt::server
