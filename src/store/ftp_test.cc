/*
 * Checks FTP accounts against a fixture database with three panel users, u1 to u3. The tests cover
 * the life of an account, the outcomes of an update, and the login lookup with its two active
 * flags. The raw active column is read with SQL where the boolean in FTPUser would hide the stored
 * number.
 */
#include "store/ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

class FTPTest : public StoreFixture {
 protected:
  // The user names differ from the ids ("Useru1" for u1), so a lookup that confused the two would
  // fail.
  void SetUp() override {
    StoreFixture::SetUp();
    for (const char* id : {"u1", "u2", "u3"}) {
      User u{
          .id = id, .username = std::string("User") + id, .password_hash = "h", .role = "viewer"};
      ASSERT_OK(CreateUser(db(), u));
    }
  }
};

TEST_F(FTPTest, CreateReadListDelete) {
  auto st = CreateFTPUser(db(), FTPUser{.user_id = "u1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "home_dir is required");
  // The refusal must come before the insert, so the table is still empty.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM ftp_users"), 0);

  ASSERT_OK(CreateFTPUser(
      db(),
      FTPUser{
          .user_id = "u1", .home_dir = "/srv/ftp/u1", .max_bandwidth = 512, .max_disk_mb = 100}));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_OK(
      CreateFTPUser(db(), FTPUser{.user_id = "u2", .home_dir = "/srv/ftp/u2", .active = false}));
  // user_id is unique in the table, so a second account is refused even with another home
  // directory.
  st = CreateFTPUser(db(), FTPUser{.user_id = "u1", .home_dir = "/elsewhere"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsUniqueViolation(st.error())) << st.error().message();

  auto got = GetFTPUser(db(), "u1");
  ASSERT_OK(got);
  EXPECT_EQ(got->home_dir, "/srv/ftp/u1");
  EXPECT_EQ(got->max_bandwidth, 512);
  EXPECT_TRUE(got->active);
  EXPECT_EQ(got->created_at, base::Time::FromUnix(1'800'000'000));
  EXPECT_FALSE(GetFTPUser(db(), "u2")->active);

  // u3 is a real panel user without an account, which is what the error reports.
  auto missing = GetFTPUser(db(), "u3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsFTPUserNotFound(missing.error()));

  auto list = ListFTPUsers(db());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).user_id, "u2");  // newest first

  ASSERT_OK(DeleteFTPUser(db(), "u2"));
  st = DeleteFTPUser(db(), "u2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ftp user not found");
}

TEST_F(FTPTest, UpdateOutcomes) {
  ASSERT_OK(CreateFTPUser(db(), FTPUser{.user_id = "u1", .home_dir = "/srv/a"}));
  struct Case {
    const char* name;
    std::string user;
    ChangeTable changes;
    std::string want_error;
    std::string want_home;
    int64_t want_active;
  };
  // The cases run in order on one account, so the expected values carry over: "/srv/b" from the
  // fourth case still stands in the fifth. The first case pairs a refused key with an allowed one
  // to show that neither is applied.
  const Case cases[] = {
      {"key column refused",
       "u1",
       {{"user_id", "u2"}, {"home_dir", "/x"}},
       "disallowed columns: user_id",
       "/srv/a",
       1},
      {"empty table", "u1", {}, "no valid fields to update", "/srv/a", 1},
      {"no account", "u3", {{"home_dir", "/x"}}, "ftp user not found", "/srv/a", 1},
      {"boolean false stores 0",
       "u1",
       {{"active", false}, {"home_dir", "/srv/b"}},
       "",
       "/srv/b",
       0},
      {"a stored 2 reads inactive", "u1", {{"active", 2}}, "", "/srv/b", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateFTPUser(db(), c.user, c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Looks at u1 even when the case updates u3, to show that a miss changes no other account.
    EXPECT_EQ(GetFTPUser(db(), "u1")->home_dir, c.want_home);
    // Reads the number itself: after storing 2 the column holds 2, while FTPUser.active is false
    // because it is true for 1 alone.
    EXPECT_EQ(*db().QueryInt("SELECT active FROM ftp_users WHERE user_id = 'u1'"), c.want_active);
    EXPECT_EQ(GetFTPUser(db(), "u1")->active, c.want_active == 1);
  }
  auto st = UpdateFTPUser(db(), "u3", {{"active", true}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsFTPUserNotFound(st.error()));
}

TEST_F(FTPTest, LoginLookupAndActiveUserCheck) {
  ASSERT_OK(CreateFTPUser(db(), FTPUser{.user_id = "u1", .home_dir = "/srv/a"}));
  ASSERT_OK(CreateFTPUser(db(), FTPUser{.user_id = "u2", .home_dir = "/srv/b", .active = false}));
  ASSERT_OK(CreateFTPUser(db(), FTPUser{.user_id = "u3", .home_dir = "/srv/c"}));
  // Switches off the panel user and leaves the FTP account active, the reverse of u2, so each flag
  // is tested alone.
  ASSERT_OK(UpdateUser(db(), "u3", {{"active", false}}));

  auto ok = GetFTPUserByUsername(db(), "Useru1");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->home_dir, "/srv/a");
  // In turn: wrong letter case, inactive account, inactive panel user, and no such user.
  for (const char* name : {"useru1", "Useru2", "Useru3", "nobody"}) {
    SCOPED_TRACE(name);
    auto miss = GetFTPUserByUsername(db(), name);
    ASSERT_FALSE(miss);
    EXPECT_TRUE(IsFTPUserNotFound(miss.error()));
  }

  EXPECT_OK(UserExists(db(), "u1"));
  // An inactive user gives the same error as an unknown id.
  for (const char* id : {"u3", "nobody"}) {
    SCOPED_TRACE(id);
    auto st = UserExists(db(), id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsUserNotFound(st.error()));
    EXPECT_EQ(st.error().message(), "user not found");
  }
}

}  // namespace
}  // namespace vt::store
