/*
 * Tests the project and deployment functions against the database that StoreFixture provides
 * through db(). Each test creates its own records, then checks what the functions return and what
 * later reads find. Stamped times are compared exactly with clock_, which the tests advance
 * themselves where they need two moments to differ.
 */
#include "store/projects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::store {
namespace {

using ::testing::HasSubstr;

// The times stay zero, which leaves them for CreateProject to fill.
Project MakeProject(std::string id, std::string slug) {
  Project p;
  p.id = std::move(id);
  // Built while slug still holds its text, because the next line moves it away: "blog" gives "Site
  // blog".
  p.name = "Site " + slug;
  p.slug = std::move(slug);
  p.kind = "static";
  p.runtime = "node";
  p.port = 8080;
  p.container_port = 3000;
  p.status = "draft";
  return p;
}

class ProjectsTest : public StoreFixture {
 protected:
  // A failed read is reported as a test failure and yields an empty Project, so the caller goes on
  // to its own checks without dereferencing a missing record.
  Project MustGet(const std::string& id) {
    auto got = GetProject(db(), id);
    EXPECT_TRUE(got && got->has_value()) << (got ? "missing" : got.error().message());
    return got && got->has_value() ? **got : Project{};
  }
};

TEST_F(ProjectsTest, CreateFillsTimesAndReadsBack) {
  Project p = MakeProject("p1", "blog");
  ASSERT_OK(CreateProject(db(), p));
  EXPECT_EQ(p.created_at, clock_.Now());
  EXPECT_EQ(p.updated_at, clock_.Now());

  const Project got = MustGet("p1");
  EXPECT_EQ(got.slug, "blog");
  EXPECT_EQ(got.port, 8080);
  EXPECT_EQ(got.container_port, 3000);
  EXPECT_EQ(got.created_at, got.updated_at);
  EXPECT_EQ(got.created_at, clock_.Now());
  EXPECT_FALSE(got.last_deployed_at.has_value());
  EXPECT_FALSE(ToJSON(got).contains("last_deployed_at"));

  // Times set by the caller are kept, fractions included.
  Project own = MakeProject("p2", "shop");
  own.created_at = base::Time::FromUnix(1'700'000'000, 500'000'000);
  own.updated_at = base::Time::FromUnix(1'700'000'100);
  ASSERT_OK(CreateProject(db(), own));
  EXPECT_EQ(MustGet("p2").created_at, own.created_at);
  EXPECT_EQ(MustGet("p2").updated_at, own.updated_at);
  // Unix second 1,700,000,000 is 22:13:20 on that day, and 500,000,000 nanoseconds print as .5,
  // without trailing zeros.
  EXPECT_EQ(ToJSON(MustGet("p2"))["created_at"], "2023-11-14T22:13:20.5Z");

  EXPECT_EQ((*GetProjectBySlug(db(), "shop"))->id, "p2");
  auto none = GetProject(db(), "nope");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(GetProjectBySlug(db(), "nope")->has_value());

  Project dup = MakeProject("p3", "blog");
  // p3 has an id of its own but the slug of p1, so the slug causes the refusal; the count of 2
  // below shows that no row was left behind.
  auto st = CreateProject(db(), dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsUniqueViolation(st.error())) << st.error().message();
  EXPECT_EQ(*CountProjects(db()), 2);
}

TEST_F(ProjectsTest, UpdateOutcomes) {
  Project p = MakeProject("p1", "blog");
  ASSERT_OK(CreateProject(db(), p));
  const base::Time created = p.updated_at;
  // Without this step a fresh stamp would equal the creation time, and the check of updated_at
  // could not tell a write from none.
  clock_.Advance(std::chrono::minutes(5));
  const base::Time deployed = base::Time::FromUnix(1'800'000'123);

  struct Case {
    const char* name;
    std::string id;
    ChangeTable changes;
    std::string want_error;  // empty: success
    std::string want_status;
    bool stamped;
  };
  // The cases share project p1 and run in order: the one that changes it stands last, because the
  // others expect status draft and the old updated_at. In the first, the valid status is dropped
  // along with the refused key; in the second, the message lists created_at before id although the
  // table gives id first.
  const Case cases[] = {
      {"disallowed key refuses all",
       "p1",
       {{"status", "live"}, {"updated_at", "x"}},
       "disallowed columns: updated_at",
       "draft",
       false},
      {"several disallowed keys are named",
       "p1",
       {{"id", "x"}, {"created_at", "y"}},
       "disallowed columns: created_at, id",
       "draft",
       false},
      {"empty table writes nothing", "p1", {}, "", "draft", false},
      {"unknown id", "nope", {{"status", "live"}}, "project not found", "draft", false},
      {"allowed keys write and stamp",
       "p1",
       {{"status", "live"}, {"last_deployed_at", deployed}},
       "",
       "live",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = UpdateProject(db(), c.id, c.changes);
    if (c.want_error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    // Reads p1 even when the case names another id, to show that the failed update left it alone.
    const Project got = MustGet("p1");
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.updated_at, c.stamped ? clock_.Now() : created);
  }
  const Project got = MustGet("p1");
  ASSERT_TRUE(got.last_deployed_at.has_value());
  EXPECT_EQ(*got.last_deployed_at, deployed);
  // Unix second 1,800,000,000 is 08:00:00 on that day, and the remaining 123 seconds make
  // 08:02:03.
  EXPECT_EQ(ToJSON(got)["last_deployed_at"], "2027-01-15T08:02:03Z");
}

TEST_F(ProjectsTest, ListIsMostRecentlyUpdatedFirstAndPages) {
  for (const char* id : {"a", "b", "c"}) {
    Project p = MakeProject(id, std::string("slug-") + id);
    ASSERT_OK(CreateProject(db(), p));
    // Gives a, b and c updated_at values one second apart; with equal times the query would not
    // fix their order.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto ids = [&](int64_t offset, int64_t limit) {
    std::vector<std::string> out;
    auto list = ListProjectsPaged(db(), offset, limit);
    EXPECT_OK(list);
    if (list) {
      for (const Project& p : *list) out.push_back(p.id);
    }
    return out;
  };
  EXPECT_THAT(ids(0, 0), ::testing::ElementsAre("c", "b", "a"));
  EXPECT_THAT(ids(1, 1), ::testing::ElementsAre("b"));
  EXPECT_THAT(ids(20, 0), ::testing::ElementsAre("c", "b", "a"));  // limit 0: offset ignored
  EXPECT_THAT(ids(5, 2), ::testing::IsEmpty());
  // No cap on the limit here.
  EXPECT_EQ(ids(0, 1000).size(), 3u);

  // An update moves the project to the front.
  ASSERT_OK(UpdateProject(db(), "a", {{"notes", "touched"}}));
  // The clock already stands one second past the time of c, so the stamp on a is the newest.
  EXPECT_THAT(ids(0, 0), ::testing::ElementsAre("a", "c", "b"));
}

TEST_F(ProjectsTest, DeploymentVersionsListsAndCompletion) {
  Project p1 = MakeProject("p1", "one");
  Project p2 = MakeProject("p2", "two");
  ASSERT_OK(CreateProject(db(), p1));
  ASSERT_OK(CreateProject(db(), p2));
  EXPECT_EQ(*NextProjectDeploymentVersion(db(), "p1"), 1);

  for (int i = 1; i <= 5; ++i) {
    ProjectDeployment d;
    d.id = "d" + std::to_string(i);
    d.project_id = "p1";
    d.status = "running";
    // The version is left at 0, so each round draws the next number from the rows before it.
    ASSERT_OK(CreateProjectDeployment(db(), d));
    EXPECT_EQ(d.version, i);
    EXPECT_EQ(d.created_at, clock_.Now());
  }
  EXPECT_EQ(*NextProjectDeploymentVersion(db(), "p1"), 6);

  // A version set by the caller is stored as given, here 7 as the first for p2, and numbering
  // continues from it.
  ProjectDeployment seven{.id = "e7", .project_id = "p2", .version = 7, .status = "queued"};
  ASSERT_OK(CreateProjectDeployment(db(), seven));
  EXPECT_EQ(*NextProjectDeploymentVersion(db(), "p2"), 8);

  struct Case {
    int64_t limit;
    std::vector<int64_t> versions;
  };
  for (const Case& c : {Case{2, {5, 4}}, Case{1, {5}}, Case{0, {5, 4, 3, 2, 1}}}) {
    SCOPED_TRACE(c.limit);
    auto list = ListProjectDeployments(db(), "p1", c.limit);
    ASSERT_OK(list);
    std::vector<int64_t> got;
    for (const auto& d : *list) got.push_back(d.version);
    EXPECT_EQ(got, c.versions);
  }

  // A used version and an unknown project are refused by the database.
  ProjectDeployment again{.id = "x1", .project_id = "p1", .version = 3, .status = "queued"};
  auto st = CreateProjectDeployment(db(), again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsUniqueViolation(st.error())) << st.error().message();
  ProjectDeployment orphan{.id = "x2", .project_id = "nope", .status = "queued"};
  // The version lookup finds no rows for the unknown project and yields 1, so the insert is
  // reached and the foreign key is what fails.
  st = CreateProjectDeployment(db(), orphan);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("FOREIGN KEY"));

  const base::Time done = base::Time::FromUnix(1'800'000'500, 250);
  ASSERT_OK(CompleteProjectDeployment(db(), "d5", "succeeded", "ok", done));
  auto newest = ListProjectDeployments(db(), "p1", 1);
  ASSERT_OK(newest);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->at(0).status, "succeeded");
  EXPECT_EQ(newest->at(0).message, "ok");
  ASSERT_TRUE(newest->at(0).completed_at.has_value());
  EXPECT_EQ(*newest->at(0).completed_at, done);
  // 500 seconds past 08:00:00 are 08:08:20, and 250 nanoseconds print as .00000025.
  EXPECT_EQ(ToJSON(newest->at(0))["completed_at"], "2027-01-15T08:08:20.00000025Z");

  st = CompleteProjectDeployment(db(), "nope", "failed", "", done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "deployment not found");
}

TEST_F(ProjectsTest, DeleteTakesTheDeploymentsAlong) {
  Project p = MakeProject("p1", "one");
  ASSERT_OK(CreateProject(db(), p));
  for (const char* id : {"d1", "d2"}) {
    ProjectDeployment d{.id = id, .project_id = "p1", .status = "queued"};
    ASSERT_OK(CreateProjectDeployment(db(), d));
  }
  ASSERT_OK(DeleteProject(db(), "p1"));
  // Counts the whole table, which is enough since p1 is the only project here.
  EXPECT_EQ(*db().QueryInt("SELECT COUNT(*) FROM project_deployments"), 0);
  auto st = DeleteProject(db(), "p1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "project not found");
}

}  // namespace
}  // namespace vt::store
