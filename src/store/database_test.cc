/*
 * Checks database requests, data paths and stored records. The first two tests are tables of cases
 * run against pure functions; the others use a real store from StoreFixture, filled with two users
 * because each record needs an existing owner. Records come from one helper that also advances the
 * fake clock, so the order of creation fixes the order of the lists.
 */
#include "store/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::HasSubstr;

TEST(DatabaseConfigTest, ValidateChecksInOrder) {
  // The valid starting point for the cases: each one changes just what it tests, so a failure can
  // only come from that change. Redis is used because it passes without a user name.
  const DatabaseConfig redis{.name = "cache", .type = "redis", .method = "docker", .port = 6379};
  struct Case {
    const char* name;
    DatabaseConfig config;
    std::string want;  // empty: valid
  };
  // Works on a copy, so the changes of one case do not leak into the next.
  auto with = [&](auto change) {
    DatabaseConfig c = redis;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"redis needs no user", redis, ""},
      {"postgresql needs a user", with([](auto& c) { c.type = "postgresql"; }),
       "username is required for postgresql databases"},
      {"postgresql with a user", with([](auto& c) {
         c.type = "postgresql";
         c.username = "app";
       }),
       ""},
      {"type is case-sensitive", with([](auto& c) { c.type = "Redis"; }),
       "unsupported database type: Redis (supported: postgresql, mysql, mariadb, redis, mongodb)"},
      {"no method", with([](auto& c) { c.method = ""; }), "method must be 'docker' or 'native'"},
      {"native", with([](auto& c) { c.method = "native"; }), ""},
      {"port 0", with([](auto& c) { c.port = 0; }), "port must be between 1 and 65535"},
      {"port 65536", with([](auto& c) { c.port = 65536; }), "port must be between 1 and 65535"},
      {"port 65535", with([](auto& c) { c.port = 65535; }), ""},
      {"first check wins", with([](auto& c) {
         // Both fields are wrong here, and the expected message shows that the name is looked at
         // before the type.
         c.name = "";
         c.type = "";
       }),
       "database name is required"},
      {"no type", with([](auto& c) { c.type = ""; }), "database type is required"},
      {"name with blanks", with([](auto& c) { c.name = "my shop db"; }),
       "database name may hold only letters, digits, '.', '-' and '_'"},
      {"name with a slash", with([](auto& c) { c.name = "a/b"; }),
       "database name may hold only letters, digits, '.', '-' and '_'"},
      {"name before type", with([](auto& c) {
         // These two bytes are the UTF-8 form of an accented letter. They lie outside the ASCII
         // ranges, so the name is refused, and before the empty type is noticed.
         c.name = "caf\xC3\xA9";
         c.type = "";
       }),
       "database name may hold only letters, digits, '.', '-' and '_'"},
      {"dots, dashes and underscores", with([](auto& c) { c.name = "Shop_2.db-x"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.config.Validate();
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      // Compares the whole text, since these messages are meant for the client; a change of
      // wording has to be made here too.
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(DatabaseDataDirTest, DerivesUnderTheNodeDataDirectory) {
  struct Case {
    std::string root, id, want;  // want empty: refused
  };
  for (const Case& c :
       {Case{"/var/lib/vantrell", "ab12", "/var/lib/vantrell/databases/ab12"},
        Case{"/var/lib/vantrell/", "ab_1-2", "/var/lib/vantrell/databases/ab_1-2"},
        Case{"/", "ab", "/databases/ab"}, Case{"", "ab", ""}, Case{"/data", "", ""},
        Case{"/data", "..", ""}, Case{"/data", "../etc", ""}, Case{"/data", "a/b", ""}}) {
    SCOPED_TRACE(c.root + " " + c.id);
    auto dir = DatabaseDataDir(c.root, c.id);
    // An empty `want` stands for a refusal, so success and expectation must agree before the path
    // itself is compared.
    EXPECT_EQ(dir.has_value(), !c.want.empty());
    if (dir) {
      EXPECT_EQ(*dir, c.want);
    }
  }
}

class DatabaseStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The owners have to exist before a database is inserted, or the foreign key on owner_id
    // refuses the row.
    for (const char* id : {"u1", "u2"}) {
      User u{.id = id, .username = id, .password_hash = "h", .role = "operator"};
      ASSERT_OK(CreateUser(db(), u));
    }
  }
  // Gives a record that is ready to insert. Each call moves the clock on by one second after
  // taking the time, so later records are strictly newer and "newest first" has just one right
  // answer.
  DatabaseRecord Make(std::string id, std::string owner) {
    DatabaseRecord r{.id = std::move(id),
                     .name = "app",
                     .type = "postgresql",
                     .method = "docker",
                     .image = "postgres:16",
                     .port = 5432,
                     .username = "app",
                     .password_hash = "$2a$12$x",
                     .owner_id = std::move(owner),
                     .status = "stopped",
                     .created_at = clock_.Now()};
    r.data_dir = *DatabaseDataDir("/var/lib/vantrell", r.id);
    clock_.Advance(std::chrono::seconds(1));
    return r;
  }
};

TEST_F(DatabaseStoreTest, CreateReadUpdateDelete) {
  ASSERT_OK(CreateDatabase(db(), Make("db1", "u1")));
  // An empty owner is bound as text and not as NULL, so the foreign key looks for a user with that
  // id and finds none.
  auto st = CreateDatabase(db(), Make("db2", ""));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("create database: FOREIGN KEY"));
  EXPECT_EQ(*CountDatabases(db()), 1);

  auto before = GetDatabase(db(), "db1");
  ASSERT_OK(before);
  EXPECT_EQ(before->data_dir, "/var/lib/vantrell/databases/db1");
  // db1 was the first record made, so it carries the clock's starting time; the second call to
  // Make only moved the clock on afterwards.
  EXPECT_EQ(before->created_at, base::Time::FromUnix(1'800'000'000));

  struct Case {
    const char* name;
    ChangeTable changes;
    std::string want_error;
    std::string want_status;
  };
  // The order counts, because both cases change the same record: the first must leave "stopped" in
  // place, and the second then turns it to "running".
  const Case cases[] = {
      {"only a passed-over key", {{"name", "other"}}, "no valid fields to update", "stopped"},
      {"status, name passed over", {{"status", "running"}, {"name", "other"}}, "", "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = UpdateDatabase(db(), "db1", c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(up);
    } else {
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().message(), c.want_error);
    }
    EXPECT_EQ(GetDatabase(db(), "db1")->status, c.want_status);
  }
  auto after = GetDatabase(db(), "db1");
  ASSERT_OK(after);
  // The name was in both change tables and still has its old value, so it was passed over and not
  // written.
  EXPECT_EQ(after->name, before->name);
  EXPECT_EQ(after->port, before->port);
  EXPECT_EQ(after->image, before->image);
  EXPECT_EQ(after->password_hash, before->password_hash);
  EXPECT_EQ(after->data_dir, before->data_dir);

  // An update that matches no row is a success, unlike the get and the delete of an unknown id
  // below.
  EXPECT_OK(UpdateDatabase(db(), "nope", {{"status", "running"}}));

  auto missing = GetDatabase(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database not found");
  ASSERT_OK(DeleteDatabase(db(), "db1"));
  // The second delete finds the row already gone, which shows that the first one removed it.
  st = DeleteDatabase(db(), "db1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database not found");
}

TEST_F(DatabaseStoreTest, ListsAndTheCap) {
  // Makes db0 to db104, five more than the cap of 100. The first three belong to u2, the other 102
  // to u1.
  for (int i = 0; i < 105; ++i) {
    ASSERT_OK(CreateDatabase(db(), Make("db" + std::to_string(i), i < 3 ? "u2" : "u1")));
  }
  struct Page {
    int64_t offset, limit;
    size_t want;
  };
  // In turn: 500 is cut to 100; 0 gives all 105; without a limit the offset of 20 has no effect;
  // and after skipping 100 rows only 5 of the 10 asked for are left.
  for (const Page& p : {Page{0, 500, 100}, Page{0, 0, 105}, Page{20, 0, 105}, Page{100, 10, 5}}) {
    SCOPED_TRACE(std::to_string(p.offset) + " " + std::to_string(p.limit));
    auto list = ListDatabasesPaged(db(), p.offset, p.limit);
    ASSERT_OK(list);
    EXPECT_EQ(list->size(), p.want);
  }
  auto mine = ListDatabasesByOwner(db(), "u2");
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ(mine->at(0).id, "db2");  // newest first
  EXPECT_TRUE(ListDatabasesByOwner(db(), "nobody")->empty());

  // A row that cannot be read fails the whole list.
  ASSERT_OK(db().Exec("UPDATE databases SET port = 'many' WHERE id = 'db50'"));
  // The limit of 0 makes the list long enough to reach db50. It lies behind 54 newer rows, so the
  // error comes after good rows have been read and still replaces them all.
  auto broken = ListDatabasesPaged(db(), 0, 0);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("scan database: "));
}

}  // namespace
}  // namespace vt::store
