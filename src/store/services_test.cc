/*
 * Runs the service functions against the fixture's database, with a clock that the tests move by
 * hand so that stamps can be compared exactly. MakeService supplies a record that can be stored
 * without any other row, and each test changes what it needs. Results are read back through the
 * same functions, or through raw SQL where the record form would hide the difference between NULL
 * and empty text.
 */
#include "store/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

// domain_id stays empty, so the record can be stored without creating a domain first. The id is a
// parameter because the table refuses a second row with the same one.
Service MakeService(std::string id) {
  Service s;
  s.id = std::move(id);
  s.name = "web";
  s.type = "process";
  s.command = "/usr/bin/app --port 8081";
  s.working_dir = "/srv/app";
  s.port = 8081;
  s.env = R"({"A":"1"})";
  s.auto_restart = true;
  s.max_restarts = 5;
  s.cpu_limit = 1.5;
  s.memory_limit_mb = 256;
  s.status = "stopped";
  return s;
}

class ServicesTest : public StoreFixture {
 protected:
  // On an error the failure is recorded and a default Service comes back, so the caller's checks
  // go on without reading an empty result.
  Service Get(const std::string& id) {
    auto s = GetService(db(), id);
    EXPECT_OK(s);
    return s ? *s : Service{};
  }
};

TEST_F(ServicesTest, CreateStampsBothTimesAndKeepsValues) {
  Service in = MakeService("s1");
  in.env = "";
  // A stamp the store must ignore: five seconds after the Unix epoch would show up below if the
  // insert used the caller's value.
  in.created_at = base::Time::FromUnix(5);
  ASSERT_OK(CreateService(db(), in));

  const Service got = Get("s1");
  EXPECT_EQ(got.name, "web");
  EXPECT_EQ(got.domain_id, "");
  EXPECT_EQ(got.env, "");  // stored as given, not "{}"
  EXPECT_TRUE(got.auto_restart);
  EXPECT_EQ(got.cpu_limit, 1.5);
  EXPECT_EQ(got.port, 8081);
  EXPECT_EQ(got.created_at, clock_.Now());
  EXPECT_EQ(got.updated_at, got.created_at);
  // Reading the record turns NULL into empty text, so only SQL can show which of the two was
  // stored.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM services WHERE domain_id IS NULL"), 1);

  auto dup = CreateService(db(), in);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: services.id");
  // The new id gets past the unique key, which leaves the foreign key as the reason for the
  // refusal.
  Service orphan = MakeService("s2");
  orphan.domain_id = "no-such-domain";
  EXPECT_EQ(CreateService(db(), orphan).error().message(), "FOREIGN KEY constraint failed");

  auto missing = GetService(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoRows);
}

TEST_F(ServicesTest, UpdateRules) {
  // The domain names u1 as its owner and a later update names d1, so both rows must exist before
  // the service is changed.
  User owner;
  owner.id = "u1";
  owner.username = "owner";
  owner.password_hash = "h";
  owner.role = "admin";
  ASSERT_OK(CreateUser(db(), owner));
  ASSERT_OK(
      db().Exec("INSERT INTO domains (id, name, type, owner_id) VALUES ('d1', 'a.test', "
                "'site', 'u1')"));
  ASSERT_OK(CreateService(db(), MakeService("s1")));
  // Taken before the clock moves, this is the created_at expected in the checks that follow.
  const base::Time created = clock_.Now();

  // Refused keys write nothing, not even the allowed ones beside them.
  clock_.Advance(std::chrono::seconds(1));
  // env is the name in the struct and the JSON form; the column is env_json, so this key is
  // refused.
  auto st = UpdateService(db(), "s1", {{"env", "{}"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disallowed columns: env");
  st = UpdateService(db(), "s1", {{"name", "api"}, {"pid", 9}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disallowed columns: pid");
  EXPECT_EQ(Get("s1").name, "web");

  // An empty table succeeds without touching updated_at.
  ASSERT_OK(UpdateService(db(), "s1", {}));
  EXPECT_EQ(Get("s1").updated_at, created);

  // The first update that writes. The clock is one second past creation, so a moved updated_at can
  // be told from the kept created_at.
  ASSERT_OK(UpdateService(db(), "s1", {{"auto_restart", false}, {"domain_id", "d1"}}));
  Service s = Get("s1");
  EXPECT_FALSE(s.auto_restart);
  EXPECT_EQ(s.domain_id, "d1");
  EXPECT_EQ(s.updated_at, clock_.Now());
  EXPECT_EQ(s.created_at, created);

  // Clearing the domain with the empty text stores NULL, as creation does.
  ASSERT_OK(UpdateService(db(), "s1", {{"domain_id", ""}}));
  EXPECT_EQ(Get("s1").domain_id, "");
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM services WHERE domain_id IS NULL"), 1);

  // Only a stored 1 reads as auto-restart.
  ASSERT_OK(UpdateService(db(), "s1", {{"auto_restart", 2}}));
  EXPECT_FALSE(Get("s1").auto_restart);
  // A null value stores NULL in command, which the scanner reads back as empty text.
  ASSERT_OK(UpdateService(db(), "s1", {{"env_json", R"({"B":"2"})"}, {"command", nullptr}}));
  EXPECT_EQ(Get("s1").env, R"({"B":"2"})");
  EXPECT_EQ(Get("s1").command, "");

  EXPECT_OK(UpdateService(db(), "nope", {{"name", "x"}}));  // unknown id: no error

  // Another second separates the stamp of the status update from the one left by the updates
  // above.
  clock_.Advance(std::chrono::seconds(1));
  // pid was refused as a key of UpdateService; this is the call that may write it.
  ASSERT_OK(UpdateServiceStatus(db(), "s1", "running", 4242));
  s = Get("s1");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.pid, 4242);
  EXPECT_EQ(s.updated_at, clock_.Now());
  EXPECT_OK(UpdateServiceStatus(db(), "nope", "running", 1));
}

TEST_F(ServicesTest, ListPagesNewestFirst) {
  // The rows are created at 0, 0.5 and 1 second from the start, so newest first means t3, t2, t1.
  for (const char* id : {"t1", "t2", "t3"}) {
    ASSERT_OK(CreateService(db(), MakeService(id)));
    clock_.Advance(std::chrono::milliseconds(500));  // same and next seconds both order right
  }
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
  };
  // Counted on t3, t2, t1: limit 0 gives everything and ignores even an offset past the end; 1/1
  // skips t3 and takes t2; 2/10 has only t1 left; 3/1 skips all three and gives an empty list, not
  // an error.
  const Case cases[] = {
      {0, 0, {"t3", "t2", "t1"}},
      {5, 0, {"t3", "t2", "t1"}},
      {1, 1, {"t2"}},
      {2, 10, {"t1"}},
      {3, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "/" << c.limit);
    auto list = ListServicesPaged(db(), c.offset, c.limit);
    ASSERT_OK(list);
    std::vector<std::string> ids;
    for (const Service& s : *list) ids.push_back(s.id);
    EXPECT_EQ(ids, c.want);
  }
  EXPECT_EQ(*CountServices(db()), 3);
}

TEST_F(ServicesTest, DeleteTwice) {
  ASSERT_OK(CreateService(db(), MakeService("s1")));
  ASSERT_OK(DeleteService(db(), "s1"));
  auto again = DeleteService(db(), "s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service not found");
  EXPECT_EQ(*CountServices(db()), 0);
}

TEST_F(ServicesTest, JSONMembers) {
  Service s = MakeService("s1");
  // The last argument is in nanoseconds: 500,000,000 is half a second, printed below as .5 without
  // trailing zeros.
  s.created_at = *base::Time::FromCivil(2026, 12, 14, 16, 12, 2, 500'000'000);
  const auto json = ToJSON(s);
  std::vector<std::string> keys;
  // Iteration follows insertion order, so the comparison checks the order of the members as well
  // as their names, and would fail if owner_id were added.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "domain_id", "type", "command", "working_dir",
                                      "port", "env", "auto_restart", "max_restarts", "health_check",
                                      "health_port", "log_path", "cpu_limit", "memory_limit_mb",
                                      "status", "pid", "created_at", "updated_at"}));
  EXPECT_EQ(json["created_at"], "2026-12-14T16:12:02.5Z");
  // The environment stays one string and is not parsed into a nested object.
  EXPECT_EQ(json["env"], R"({"A":"1"})");
}

}  // namespace
}  // namespace vt::store
