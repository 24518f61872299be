/*
 * Tests the workload collectors against a real temporary directory and in-memory fakes for the
 * container runtime and the health source. The fakes return preset answers and also check the
 * deadline they are given, so changing a deadline in the collectors fails these tests. Where a
 * collector takes a store, the tests pass null, which keeps store counts and service limits at 0.
 */
#include "telemetry/workload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::telemetry {
namespace {

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a walk measures it.
void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream(path) << std::string(bytes, 'x');
}

TEST(DirectorySizeTest, SumsFilesStopsAtTheLimitAndReportsMissingRoots) {
  testing::TempDir dir;
  // With the files below, the walk order is root, a, a/1, a/b, a/b/2, c, d: seven entries in all.
  // The limits used later depend on that order.
  std::filesystem::create_directories(dir.Join("a/b"));
  WriteFile(dir.Join("a/1"), 10);                          // entry 3 (root, a, a/1, ...)
  WriteFile(dir.Join("a/b/2"), 20);                        // entry 5
  WriteFile(dir.Join("c"), 40);                            // entry 6
  std::filesystem::create_symlink("/etc", dir.Join("d"));  // counted, never followed

  auto all = DirectorySize(dir.path(), 0);
  ASSERT_OK(all);
  EXPECT_TRUE(all->complete);
  // The link adds the length of its own target text, 4 bytes, so the sum is 10 + 20 + 40 + 4 = 74.
  EXPECT_EQ(all->bytes, 70u + std::string("/etc").size());

  // The sixth entry, c, is over the limit, so its 40 bytes are missing and 10 + 20 remain.
  auto capped = DirectorySize(dir.path(), 5);  // root, a, a/1, a/b, a/b/2
  ASSERT_OK(capped);
  EXPECT_FALSE(capped->complete);
  EXPECT_EQ(capped->bytes, 30u);
  // Reaching the limit exactly is still complete; only an entry beyond it cuts the walk short.
  auto seven = DirectorySize(dir.path(), 7);  // exactly every entry
  ASSERT_OK(seven);
  EXPECT_TRUE(seven->complete);
  // The fourth entry is the directory a/b, which adds no bytes, so only the 10 from a/1 count.
  auto four = DirectorySize(dir.path(), 4);
  ASSERT_OK(four);
  EXPECT_FALSE(four->complete);
  EXPECT_EQ(four->bytes, 10u);

  // A blank name succeeds with 0, while a named but missing root below is an error.
  auto blank = DirectorySize("  ", 10);
  ASSERT_OK(blank);
  EXPECT_EQ(blank->bytes, 0u);
  EXPECT_FALSE(DirectorySize(dir.Join("missing"), 10));
}

TEST(ProjectStoragePathTest, OwnPathComposeDirOrNothing) {
  config::Config cfg;
  cfg.compose_dir = "/opt/compose";
  // The first case shows the project's own path winning over its stack name. The second has a
  // relative path and falls back to the compose directory. The third ignores an absolute path
  // because the source type is git, and without a stack name nothing is left.
  struct Case {
    std::string source_type, source_ref, stack;
    std::optional<std::string> want;
  } cases[] = {
      {"existing_path", "/srv/site", "web", "/srv/site"},
      {"existing_path", "srv/site", "web", "/opt/compose/web"},
      {"git", "/srv/site", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_ref);
    store::Project p{
        .source_type = c.source_type, .source_ref = c.source_ref, .stack_name = c.stack};
    EXPECT_EQ(ProjectStoragePath(&cfg, p), c.want);
  }
}

// Lists the preset containers, or fails when list_error is set. Statistics are the same for each
// id except "bad", which fails.
class FakeRuntime final : public DockerRuntime {
 public:
  std::vector<ContainerInfo> containers;
  std::optional<std::string> list_error;
  // Ids in the order asked, so a test can also prove which containers were not asked.
  std::vector<std::string> stats_asked;

  base::Result<std::vector<ContainerInfo>> ListContainerInfo(std::stop_token) override {
    if (list_error) return base::Unavailable(*list_error);
    return containers;
  }
  base::Result<ContainerStats> GetContainerStats(const std::string& id,
                                                 base::Duration deadline) override {
    stats_asked.push_back(id);
    EXPECT_EQ(deadline, std::chrono::seconds(2));
    if (id == "bad") return base::Unavailable("stats failed");
    return ContainerStats{.cpu_percent = 1.5, .memory_usage = 100};
  }
};

TEST(RuntimeTest, ContainersAttachByStackNameSubstring) {
  FakeRuntime rt;
  // Four of the five names contain "web", one of them in the middle. Of those four, one has exited
  // and one fails its statistics call.
  rt.containers = {{.id = "c1", .name = "web-1", .state = "running"},
                   {.id = "c2", .name = "myweb-db", .state = "running"},
                   {.id = "bad", .name = "web-cache", .state = "running"},
                   {.id = "c4", .name = "web-old", .state = "exited"},
                   {.id = "c5", .name = "other", .state = "running"}};
  // The second project has no stack name and must stay without containers.
  std::optional<std::vector<ProjectResource>> projects =
      std::vector<ProjectResource>{{.slug = "web", .stack_name = "web"}, {.slug = "none"}};
  std::vector<std::string> notes;
  RuntimeSummary r = CollectRuntime(nullptr, &rt, {}, projects, notes);
  EXPECT_EQ(r.docker_status, "ok");
  EXPECT_EQ(r.containers, 5);
  // The engine total includes "other", which no project claims; the project itself reaches only 3.
  EXPECT_EQ(r.running_containers, 4);
  const ProjectResource& web = (*projects)[0];
  EXPECT_EQ(web.containers, 4);
  EXPECT_EQ(web.running_containers, 3);
  // Two successful answers count, c1 and c2: 2 x 1.5 = 3.0 here and 2 x 100 = 200 bytes below.
  EXPECT_DOUBLE_EQ(web.cpu_percent, 3.0);  // the failed statistics call is silent
  EXPECT_EQ(web.memory_bytes, 200u);
  EXPECT_EQ((*projects)[1].containers, 0);
  // The exited c4 and the unrelated c5 are never asked for statistics.
  EXPECT_EQ(rt.stats_asked, (std::vector<std::string>{"c1", "c2", "bad"}));
  EXPECT_TRUE(notes.empty());
}

TEST(RuntimeTest, UnreachableEngineGivesOneNote) {
  FakeRuntime rt;
  rt.list_error = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock";
  std::optional<std::vector<ProjectResource>> projects =
      std::vector<ProjectResource>{{.stack_name = "web"}};
  std::vector<std::string> notes;
  RuntimeSummary r = CollectRuntime(nullptr, &rt, {}, projects, notes);
  EXPECT_FALSE(r.docker_available);
  EXPECT_EQ(r.docker_status, "unavailable");
  EXPECT_EQ(r.error, *rt.list_error);
  // The note holds the general wording that NoteError gives for this failure, while r.error keeps
  // the engine's own text.
  EXPECT_EQ(notes,
            (std::vector<std::string>{"docker telemetry unavailable: an internal error occurred"}));
  // The failed listing returns before any container is attached, so the project keeps its zero
  // counts.
  EXPECT_EQ((*projects)[0].containers, 0);
}

class FakeHealth final : public ObjectStorageHealth {
 public:
  // The default reply is a successful report with an empty status, which the first check on this
  // fake expects to become "ok".
  base::Result<ObjectStorageHealthReport> reply = ObjectStorageHealthReport{};
  std::string Endpoint() const override { return "https://s.example"; }
  base::Result<ObjectStorageHealthReport> Health(base::Duration deadline) override {
    EXPECT_EQ(deadline, std::chrono::seconds(3));
    return reply;
  }
};

TEST(ObjectStorageSummaryTest, StatusFromTheSource) {
  EXPECT_EQ(CollectObjectStorage(nullptr).status, "disabled");
  FakeHealth h;
  ObjectStorageSummary empty = CollectObjectStorage(&h);
  EXPECT_EQ(empty.status, "ok");
  EXPECT_EQ(empty.endpoint, "https://s.example");
  h.reply = base::Unavailable("call object storage API: timed out");
  ObjectStorageSummary down = CollectObjectStorage(&h);
  EXPECT_EQ(down.status, "degraded");
  // The summary carries a fixed message, not the timeout text from the source.
  EXPECT_EQ(down.message, "object storage health request failed");
}

TEST(CapacityTest, CountsProjectsAndTakesTheFirstRoot) {
  std::optional<std::vector<ProjectResource>> projects = std::vector<ProjectResource>{
      {.status = "running"}, {.status = "configured"}, {.status = "deploying"}, {.status = "x"}};
  MemoryInfo mem{.available_bytes = 77};
  // Only the first root sets its free bytes, so the expected 5 shows that the first entry is used.
  std::vector<StoragePath> roots = {{.name = "Root filesystem", .free_bytes = 5}, {.name = "b"}};
  HostingCapacity c = CapacityFrom(nullptr, mem, roots, projects, RuntimeSummary{});
  EXPECT_EQ(c.projects_total, 4);
  EXPECT_EQ(c.projects_running, 1);
  EXPECT_EQ(c.projects_configured, 2);
  EXPECT_EQ(c.available_storage_bytes, 5u);
  EXPECT_EQ(c.available_memory_bytes, 77u);
  EXPECT_EQ(c.storage_roots, 2);
  ASSERT_TRUE(c.primary_storage);
  EXPECT_EQ(c.primary_storage->name, "Root filesystem");
  // Missing projects and an empty root list must give zeros; this also covers the guard that keeps
  // front() from being called on an empty vector.
  EXPECT_EQ(CapacityFrom(nullptr, mem, {}, std::nullopt, {}).projects_total, 0);
}

}  // namespace
}  // namespace vt::telemetry
