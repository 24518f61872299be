/*
 * Runs the user queries against a real SQLite database from the fixture, where each test starts
 * without users. Rows are made through the public functions, and raw SQL sets up states those
 * functions do not produce, such as fixed stamps, a NULL email or rows in other tables. Several
 * checks compare whole error messages, so a changed step name or wrap order fails here. The last
 * test needs no database and covers only the conversion to the client form.
 */
#include "store/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::HasSubstr;

// The two limits not set here stay 0, active stays true and created_at stays empty. The hash is a
// fixed marker text that later checks look for.
User MakeUser(std::string id, std::string name) {
  User u;
  u.id = std::move(id);
  u.username = std::move(name);
  u.password_hash = "$2a$12$hash";
  u.role = "operator";
  u.email = "ops@example.com";
  u.max_services = 3;
  u.max_disk_mb = 1024;
  return u;
}

class UsersTest : public StoreFixture {};

TEST_F(UsersTest, CreateAndReadBack) {
  const User in = MakeUser("u1", "Alice");
  ASSERT_OK(CreateUser(db(), in));
  // The insert does not hand the stamp back to the caller; it appears only on a read.
  EXPECT_EQ(in.created_at, "");
  auto got = GetUserByID(db(), "u1");
  ASSERT_OK(got);
  EXPECT_EQ(got->username, "Alice");
  EXPECT_EQ(got->password_hash, "$2a$12$hash");
  EXPECT_EQ(got->role, "operator");
  EXPECT_EQ(got->email, "ops@example.com");
  EXPECT_EQ(got->max_services, 3);
  EXPECT_EQ(got->max_disk_mb, 1024);
  EXPECT_TRUE(got->active);
  auto stamp = base::ParseRFC3339(got->created_at);  // whole seconds, UTC: "...T16:12:02Z"
  ASSERT_OK(stamp) << got->created_at;
  // Parsing and formatting again must give the same text, which rules out a stamp that parses but
  // is written in another form.
  EXPECT_EQ(base::FormatRFC3339(*stamp), got->created_at);

  // The id is new, so only the username can collide.
  auto dup = CreateUser(db(), MakeUser("u2", "Alice"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "create user: UNIQUE constraint failed: users.username");

  // Names are compared exactly.
  ASSERT_OK(CreateUser(db(), MakeUser("u3", "alice")));
  // "alice" could be inserted next to "Alice", and the lookup must pick u3, not u1. "ALICE"
  // matches neither.
  EXPECT_EQ(GetUserByUsername(db(), "alice")->id, "u3");
  auto missing = GetUserByUsername(db(), "ALICE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get user by username: sql: no rows in result set");
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(GetUserByID(db(), "nope").error().message(), "get user: sql: no rows in result set");
}

TEST_F(UsersTest, ActiveFlagReads) {
  ASSERT_OK(CreateUser(db(), MakeUser("u1", "bob")));
  // The boolean is bound as the integer 0, which the strict and the loose reads both take as
  // false.
  ASSERT_OK(UpdateUser(db(), "u1", {{"active", false}}));
  EXPECT_FALSE(GetUserByID(db(), "u1")->active);
  EXPECT_FALSE(GetUserByUsername(db(), "bob")->active);
  EXPECT_FALSE(ListUsers(db())->at(0).active);

  // A stored 2 is true for the reads by name and in the list, and fails the read by id.
  ASSERT_OK(UpdateUser(db(), "u1", {{"active", 2}}));
  // UpdateUser stores the 2 without a range check, which is how the row gets a flag that the reads
  // judge differently.
  EXPECT_TRUE(GetUserByUsername(db(), "bob")->active);
  EXPECT_TRUE(ListUsers(db())->at(0).active);
  auto by_id = GetUserByID(db(), "u1");
  ASSERT_FALSE(by_id);
  EXPECT_THAT(by_id.error().message(), HasSubstr("get user: "));
}

// The reads behind logins, sessions and role checks take only a stored 1 as active, unlike the
// full-row reads by name; the password read for a change may ask for any user.
TEST_F(UsersTest, NarrowReadsTakeOnlyOneAsActive) {
  ASSERT_TRUE(CreateUser(db(), MakeUser("u1", "erin")));
  struct Case {
    int64_t active;
    bool found;
  };
  // The 2 is the telling case: a filter written as "not 0" would pass the other two and fail here.
  for (const Case& c : {Case{1, true}, Case{0, false}, Case{2, false}}) {
    SCOPED_TRACE(c.active);
    ASSERT_TRUE(UpdateUser(db(), "u1", {{"active", c.active}}));
    auto login = GetActiveUserLogin(db(), "erin");
    EXPECT_EQ(login.has_value(), c.found);
    if (login) {
      EXPECT_EQ(login->id, "u1");
      EXPECT_EQ(login->password_hash, "$2a$12$hash");
      EXPECT_EQ(login->role, "operator");
    } else {
      EXPECT_TRUE(IsNoRows(login.error()));
    }
    auto role = GetActiveUserRole(db(), "u1");
    EXPECT_EQ(role.has_value(), c.found);
    if (!role) {
      EXPECT_TRUE(IsNoRows(role.error()));
    }
    // The fallback is the opposite of the expected answer, so a database error cannot pass as a
    // correct result.
    EXPECT_EQ(IsActiveUser(db(), "u1").value_or(!c.found), c.found);
    EXPECT_EQ(GetUserPasswordHash(db(), "u1", true).has_value(), c.found);
    // Without the active filter the hash is found in all three cases, including the disabled ones.
    EXPECT_EQ(GetUserPasswordHash(db(), "u1", false).value_or(""), "$2a$12$hash");
  }
  EXPECT_FALSE(IsActiveUser(db(), "nope").value_or(true));
  EXPECT_TRUE(IsNoRows(GetUserPasswordHash(db(), "nope", false).error()));
}

TEST_F(UsersTest, AdminCreatedOnceByName) {
  EXPECT_EQ(CountAdmins(db()).value_or(-1), 0);
  EXPECT_TRUE(CreateAdminUnlessTaken(db(), "a1", "root", "$2a$12$h").value_or(false));
  // The id differs from the first call, so the name alone causes the refusal. The fallback true
  // makes an error fail the check too.
  EXPECT_FALSE(CreateAdminUnlessTaken(db(), "a2", "root", "$2a$12$h").value_or(true));
  ASSERT_TRUE(CreateUser(db(), MakeUser("u1", "ops")));
  // The count stays at 1 after a second user is added, because MakeUser gives the role operator.
  EXPECT_EQ(CountAdmins(db()).value_or(-1), 1);
  auto admin = GetUserByID(db(), "a1");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->role, "admin");
  // The insert sets no email, and the column yields an empty string; a NULL would make the
  // full-row read fail.
  EXPECT_EQ(admin->email, "");
}

TEST_F(UsersTest, UpdateOutcomes) {
  ASSERT_OK(CreateUser(db(), MakeUser("u1", "carol")));
  ASSERT_OK(CreateUser(db(), MakeUser("u2", "dave")));
  struct Case {
    const char* name;
    std::string id;
    ChangeTable changes;
    const char* error;  // "" for success
  };
  // The cases run in order on the same two rows. The failing ones must leave u1 untouched, and the
  // one success comes last.
  const Case cases[] = {
      {"empty table", "u1", {}, "no valid fields to update"},
      {"only id", "u1", {{"id", "x"}}, "no valid fields to update"},
      {"created_at is not updatable",
       "u1",
       {{"created_at", "2020-01-01"}},
       "no valid fields to update"},
      {"unknown id", "zz", {{"email", "a@b.c"}}, "user not found"},
      {"taken name",
       "u1",
       {{"username", "dave"}},
       "update user: UNIQUE constraint failed: users.username"},
      {"email and id", "u1", {{"email", "new@example.com"}, {"id", "hijack"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateUser(db(), c.id, c.changes);
    if (*c.error == '\0') {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  auto u = GetUserByID(db(), "u1");
  ASSERT_OK(u);
  EXPECT_EQ(u->email, "new@example.com");
  // Still carol: the refused rename to dave changed nothing.
  EXPECT_EQ(u->username, "carol");
  // The id key was passed over while the email next to it was written, so no row moved to the new
  // id.
  EXPECT_FALSE(GetUserByID(db(), "hijack"));

  ASSERT_OK(UpdateUserPassword(db(), "u1", "$2a$12$other"));
  EXPECT_EQ(GetUserByID(db(), "u1")->password_hash, "$2a$12$other");
  EXPECT_OK(UpdateUserPassword(db(), "zz", "$2a$12$other"));  // no such user: no error
}

TEST_F(UsersTest, ListIsOldestFirst) {
  // An empty table is a successful read with no entries, not a no-rows error.
  EXPECT_TRUE(ListUsers(db())->empty());
  for (const char* id : {"a", "b", "c"}) ASSERT_OK(CreateUser(db(), MakeUser(id, id)));
  // Stamps in SQLite's own form, as the column default writes them.
  ASSERT_OK(db().Exec("UPDATE users SET created_at = '2026-12-14 16:12:03' WHERE id = 'a'"));
  // With b at second 1, c at 2 and a at 3, the expected order b, c, a differs from both insertion
  // and id order, so only sorting by stamp can produce it.
  ASSERT_OK(db().Exec("UPDATE users SET created_at = '2026-12-14 16:12:01' WHERE id = 'b'"));
  ASSERT_OK(db().Exec("UPDATE users SET created_at = '2026-12-14 16:12:02' WHERE id = 'c'"));
  auto list = ListUsers(db());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "b");
  // The stored text has a space and no zone; the read returns it in RFC 3339 form.
  EXPECT_EQ((*list)[0].created_at, "2026-12-14T16:12:01Z");
  EXPECT_EQ((*list)[1].id, "c");
  EXPECT_EQ((*list)[2].id, "a");

  // Row c sorts between two good rows, so this also shows that the list fails as a whole and does
  // not skip the bad row.
  ASSERT_OK(db().Exec("UPDATE users SET email = NULL WHERE id = 'c'"));
  auto broken = ListUsers(db());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("scan user: "));
}

TEST_F(UsersTest, DeleteRemovesWhatTheUserOwns) {
  ASSERT_OK(CreateUser(db(), MakeUser("u1", "erin")));
  ASSERT_OK(CreateUser(db(), MakeUser("u2", "frank")));
  // Parents come before children, since foreign keys are enforced: the domain needs u1, the
  // service and mailbox need the domain, and the queued mail needs both mailbox and domain.
  for (const char* sql : {
           "INSERT INTO domains (id, name, type, owner_id) VALUES ('d1', 'a.test', 'site', 'u1')",
           "INSERT INTO services (id, name, domain_id, type) VALUES ('s1', 'web', 'd1', 'proc')",
           "INSERT INTO email_accounts (id, domain_id, user_id, local_part, password_hash) "
           "VALUES ('m1', 'd1', 'u1', 'info', 'h')",
           "INSERT INTO email_groups (id, domain_id, name) VALUES ('g1', 'd1', 'team')",
           "INSERT INTO ftp_users (user_id, home_dir) VALUES ('u1', '/srv/a')",
           "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('t', 'u1', 'x')",
           "INSERT INTO outbound_queue (id, env_from, env_to, raw_message, size_bytes, "
           "from_account_id, domain_id) VALUES ('q1', 'info@a.test', 'x@y.test', x'00', 1, "
           "'m1', 'd1')",
       }) {
    ASSERT_OK(db().Exec(sql)) << sql;
  }
  ASSERT_OK(DeleteUser(db(), "u1"));
  // The second user owns nothing, so these tables must end up entirely empty.
  for (const char* table :
       {"domains", "services", "email_accounts", "email_groups", "ftp_users", "sessions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(*db().QueryInt(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  // Queued mail outlives its sender: the row stays and both of its links become NULL.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM outbound_queue WHERE from_account_id IS NULL "
                           "AND domain_id IS NULL"),
            1);
  EXPECT_EQ(ListUsers(db())->size(), 1u);
  auto again = DeleteUser(db(), "u1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "user not found");

  // Shows that the connection enforces foreign keys: an owner that does not exist is refused.
  auto orphan = db().Exec(
      "INSERT INTO domains (id, name, type, owner_id) VALUES ('d2', 'b', "
      "'site', 'nobody')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(UsersTest, SafeUserCarriesNoPasswordHash) {
  User u = MakeUser("u1", "gina");
  u.created_at = "2026-12-14T16:12:02Z";
  const auto json = ToJSON(u.ToSafe());
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "role", "email", "max_services",
                                            "max_disk_mb", "max_databases", "max_email_accounts",
                                            "active", "created_at"}));
  // The marker hash itself contains "hash", so this search catches a leaked value as well as a
  // leaked key.
  EXPECT_EQ(json.dump().find("hash"), std::string::npos);
}

}  // namespace
}  // namespace vt::store
