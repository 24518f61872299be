/*
 * Exercises the user endpoints by calling the captured route handlers directly against a fresh
 * store, with a session placed in the request context. The tests cover refused input, what a
 * stored account and its replies contain, and the protection of the last active administrator.
 * They compare exact status codes, messages and audit records, so rewording a reply or an audit
 * line in the handlers breaks them. A separate table test covers CheckSettablePassword without the
 * store.
 */
#include "accounts/users.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/password_change.h"
#include "base/json.h"
#include "module/caller.h"
#include "module/captured_routes.h"
#include "module/handler_fixture.h"
#include "store/store_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::accounts {
namespace {

using module::JSONReply;
using module::RecordingAudit;

constexpr char kPassword[] = "Correct-Horse-9";

// The users endpoints on a fresh store, called as the administrator "root" would call them
// once the chain has let the request through.
class UsersPartTest : public store::StoreFixture {
 protected:
  // The base fixture goes first because it provides the store that the service, the part and the
  // root account need. Root is the only active administrator at the start of each test, which the
  // last-administrator cases depend on.
  void SetUp() override {
    StoreFixture::SetUp();
    auth_ = std::make_unique<auth::Service>(db(), clock_);
    part_ = std::make_unique<UsersPart>(db(), *auth_, audit_);
    part_->RegisterRoutes(routes_);
    // The caller, stored directly: its password hash is never compared here.
    store::User root{.id = "root-id", .username = "root", .password_hash = "x", .role = "admin"};
    root.active = true;
    ASSERT_OK(store::CreateUser(db(), root));
  }
  void TearDown() override {
    // Released in reverse order of creation: the part holds references to the service and the
    // store, so it must go before both.
    part_.reset();
    auth_.reset();
    StoreFixture::TearDown();
  }

  // Runs one handler without the route's chain, so permissions are not tested here. `caller`
  // becomes the session's user id, which Delete compares with the target; the session role stays
  // "admin" whoever is named.
  JSONReply Call(const std::string& pattern, std::string id = "", std::string body = "",
                 std::string caller = "root-id") {
    http::Request r;
    r.body = std::move(body);
    if (!id.empty()) r.path_params["id"] = std::move(id);
    auto session = std::make_shared<auth::Session>();
    session->user_id = std::move(caller);
    session->role = "admin";
    r.ctx = module::ContextWithSession(r.ctx, session);
    return module::CallJSON(routes_[pattern], r);
  }

  // A stored account made without the endpoint (no bcrypt round per account).
  std::string Add(const std::string& name, const std::string& role, bool active = true) {
    // The id is derived from the name, so "dormant" can be addressed as "dormant-id". The hash "x"
    // is a marker: a test can tell that a password was left alone by finding it unchanged.
    store::User u{.id = name + "-id", .username = name, .password_hash = "x", .role = role};
    u.active = active;
    EXPECT_OK(store::CreateUser(db(), u));
    return u.id;
  }

  RecordingAudit audit_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<UsersPart> part_;
  module::CapturedRoutes routes_;
};

TEST_F(UsersPartTest, CreateRefusals) {
  Add("taken", "viewer");
  // `change` holds the members that replace or extend a valid body, so each refusal comes from the
  // one member named in the case.
  struct Case {
    base::Json change;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{{"username", 5}}, 400, "invalid JSON"},
      {{{"max_services", "3"}}, 400, "invalid JSON"},
      {{{"username", "ab"}}, 400, "username must be 3-64 characters"},
      {{{"username", std::string(65, 'a')}}, 400, "username must be 3-64 characters"},
      {{{"username", "a/bc"}}, 400, "Username contains invalid character: /"},
      {{{"role", "root"}}, 400, "role must be admin, operator, or viewer"},
      {{{"password", std::string(73, 'A') + "a1!"}}, 400, "password exceeds 72 byte limit"},
      {{{"email", "no-at-sign"}}, 400, "invalid email format: must contain exactly one @ symbol"},
      {{{"max_disk_mb", -1}}, 400, "quota values must be >= 0 (0 = unlimited)"},
      {{{"username", "taken"}}, 409, "username already exists"},
      {{{"username", "  taken "}}, 409, "username already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.dump());
    base::Json body = {{"username", "newcomer"}, {"password", kPassword}, {"role", "operator"}};
    // Overwrites the valid default with the member under test, for example the role "operator"
    // with "root", and leaves the others valid.
    for (const auto& [k, v] : c.change.items()) body[k] = v;
    JSONReply rep = Call("POST /api/v1/users", "", body.dump());
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.message(), c.message);
  }
  // A weak password is refused by the shared password rules, whatever their words.
  JSONReply weak = Call("POST /api/v1/users", "", R"({"username":"newcomer","password":"abc"})");
  EXPECT_EQ(weak.status, 400);
  // Root and "taken" are the two accounts; a third would mean that a refused request had still
  // stored something.
  EXPECT_EQ(store::ListUsers(db())->size(), 2u);
  EXPECT_TRUE(audit_.records.empty());
}

TEST_F(UsersPartTest, CreateStoresAHashAndShowsNoSecret) {
  // The padded name shows that trimming happens before storing, and the missing role shows that
  // the default is applied.
  JSONReply rep = Call("POST /api/v1/users", "",
                       base::Json{{"username", " alice "}, {"password", kPassword}}.dump());
  ASSERT_EQ(rep.status, 201) << rep.body.dump();
  const base::Json& d = rep.data();
  EXPECT_EQ(d.at("username"), "alice");
  EXPECT_EQ(d.at("role"), "viewer");  // the default role
  EXPECT_EQ(d.at("active"), true);
  EXPECT_FALSE(d.contains("password"));
  EXPECT_FALSE(d.contains("password_hash"));
  const std::string id = d.at("id").get<std::string>();
  auto stored = store::GetUserByID(db(), id);
  ASSERT_OK(stored);
  EXPECT_NE(stored->password_hash, kPassword);
  // rfind with position 0 matches only at the start, so this checks that the stored value begins
  // with a bcrypt prefix.
  EXPECT_EQ(stored->password_hash.rfind("$2a$", 0), 0u) << stored->password_hash;
  EXPECT_EQ(audit_.records, std::vector<std::string>{"user_create user:" + id +
                                                     " ok user created: alice role=viewer"});
  // Neither the list nor the read shows a hash.
  for (const JSONReply& r : {Call("GET /api/v1/users"), Call("GET /api/v1/users/{id}", id)}) {
    EXPECT_EQ(r.status, 200);
    // Searches the whole serialised reply, so a hash is caught under any member name.
    EXPECT_EQ(r.body.dump().find("$2a$"), std::string::npos) << r.body.dump();
  }
  EXPECT_EQ(Call("GET /api/v1/users/{id}", "missing").status, 404);
}

// The last active administrator can be neither demoted, deactivated nor deleted; a second one
// lifts the guard; nobody deletes their own account.
TEST_F(UsersPartTest, TheLastActiveAdministratorStays) {
  // An inactive administrator does not count for the guard, so root is still the last active one
  // although two accounts hold the role.
  const std::string inactive_admin = Add("dormant", "admin", /*active=*/false);
  struct Case {
    const char* pattern;
    std::string body;
    std::string message;
  };
  const Case refusals[] = {
      {"PUT /api/v1/users/{id}", R"({"role":"operator"})", "cannot demote the last active admin"},
      {"PUT /api/v1/users/{id}", R"({"active":false})", "cannot deactivate the last active admin"},
      {"DELETE /api/v1/users/{id}", "", "cannot delete the last active admin"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    // The caller is the dormant account rather than root, because a deletion by root itself would
    // be answered by the own-account check and never reach the guard.
    JSONReply rep = Call(c.pattern, "root-id", c.body, /*caller=*/inactive_admin);
    EXPECT_EQ(rep.status, 409);
    EXPECT_EQ(rep.message(), c.message);
  }
  auto root = store::GetUserByID(db(), "root-id");
  ASSERT_OK(root);
  EXPECT_EQ(root->role, "admin");
  EXPECT_TRUE(root->active);

  // Root is the default caller here, so target and caller match. The message proves that the
  // own-account check answers before the guard for the last administrator.
  JSONReply own = Call("DELETE /api/v1/users/{id}", "root-id");
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(own.message(), "cannot delete your own account");

  const std::string second = Add("second", "admin");
  // With two active administrators the count is 2 and the guard lets root be demoted, which leaves
  // `second` as the only one.
  JSONReply demoted = Call("PUT /api/v1/users/{id}", "root-id", R"({"role":"operator"})", second);
  ASSERT_EQ(demoted.status, 200) << demoted.body.dump();
  EXPECT_EQ(demoted.data().at("role"), "operator");
  // Now `second` is the last one.
  EXPECT_EQ(Call("DELETE /api/v1/users/{id}", second, "", "root-id").status, 409);
  // The target has the admin role but is inactive, so the guard lets it go even though only one
  // active administrator exists.
  JSONReply deleted = Call("DELETE /api/v1/users/{id}", "dormant-id");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.data(), base::Json({{"status", "deleted"}}));
  EXPECT_EQ(Call("DELETE /api/v1/users/{id}", "dormant-id").status, 404);
  // Exactly two records: the refusals above and the repeated deletion that ended in 404 leave no
  // trace in the audit list.
  EXPECT_EQ(audit_.records,
            (std::vector<std::string>{
                "user_update user:root-id ok user root updated: role admin → operator",
                "user_delete user:dormant-id ok user deleted: dormant"}));
}

TEST_F(UsersPartTest, UpdateRefusalsChangeNothing) {
  const std::string id = Add("bob", "viewer");
  Add("carol", "viewer");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The cases run in turn against the same account, so a refused change that was stored anyway
  // would show up in the checks after the loop. The long password is 4 + 70 = 74 bytes, two over
  // the limit.
  const Case cases[] = {
      {R"({"role":5})", 400, "invalid JSON"},
      {R"({"active":"no"})", 400, "invalid JSON"},
      {R"({"max_services":1.5})", 400, "invalid JSON"},
      {R"({"role":"superuser"})", 400, "role must be admin, operator, or viewer"},
      {R"({"username":"x"})", 400, "username must be 3-64 characters"},
      {R"({"username":" carol "})", 409, "username already exists"},
      {R"({"email":"no-at-sign"})", 400, "invalid email format: must contain exactly one @ symbol"},
      {R"({"max_databases":-2})", 400, "max_databases must be >= 0"},
      {R"({"password":"Aa1!)" + std::string(70, 'x') + R"("})", 400,
       "password exceeds 72 byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JSONReply rep = Call("PUT /api/v1/users/{id}", id, c.body);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.message(), c.message);
  }
  auto bob = store::GetUserByID(db(), id);
  ASSERT_OK(bob);
  EXPECT_EQ(bob->username, "bob");
  EXPECT_EQ(bob->role, "viewer");
  // Still the marker set by Add, so the refused password did not replace it.
  EXPECT_EQ(bob->password_hash, "x");
  EXPECT_TRUE(audit_.records.empty());

  // Its own name, nulls and an empty password change nothing they name.
  JSONReply same = Call("PUT /api/v1/users/{id}", id,
                        R"({"username":"bob","email":null,"password":"","max_services":3})");
  // Sending its own name must not count as a conflict, which is what the id comparison in Update
  // is for.
  ASSERT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(same.data().at("max_services"), 3);
  EXPECT_EQ(store::GetUserByID(db(), id)->password_hash, "x");
}

TEST(SettablePasswordTest, WhatBcryptCanStoreWhole) {
  struct Case {
    std::string password;
    const char* message;  // "" when accepted
  };
  // 72 and 73 bytes sit on either side of the limit. The NUL case passes its length of 5
  // explicitly, since a string built from the bare literal would end at "ab". An empty password is
  // accepted at this level.
  const Case cases[] = {
      {std::string(72, 'a'), ""},
      {std::string(73, 'a'), "password exceeds 72 byte limit"},
      {std::string("ab\0cd", 5), "password must not contain a NUL byte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Traces the size rather than the text, as one of the passwords contains a NUL byte.
    SCOPED_TRACE(c.password.size());
    const base::Status st = CheckSettablePassword(c.password);
    if (*c.message == '\0') {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vt::accounts
