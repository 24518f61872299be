/*
 * Checks the alerts and history rows derived from hand-built snapshots, with no host or store
 * involved. The alert cases start from the quiet snapshot of Base, change a few fields and compare
 * what comes out. Summary flattens alerts to short strings, so a failure shows level, signal,
 * resource and threshold together, and order counts as well as content. The sample test pins row
 * positions, names, labels and the shared timestamp.
 */
#include "telemetry/alerts.h"

#include <gtest/gtest.h>

namespace vt::telemetry {
namespace {

// With these statuses the quiet case raises no alert, so whatever another case reports comes from
// its own change.
Snapshot Base() {
  Snapshot s;
  s.collected_at = base::Time::FromUnix(1'800'000'000);
  s.cpu.sample_status = "ready";
  s.runtime.docker_status = "ok";
  s.object_storage.status = "disabled";
  return s;
}

// An empty resource or threshold is left out, so an alert with neither reads "warning docker".
std::vector<std::string> Summary(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) {
    out.push_back(a.level + " " + a.signal + (a.resource.empty() ? "" : " " + a.resource) +
                  (a.threshold.empty() ? "" : " " + a.threshold));
  }
  return out;
}

TEST(AlertsTest, ThresholdsAndGates) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(Snapshot&);
    std::vector<std::string> want;
  } cases[] = {
      {"quiet", [](Snapshot&) {}, {}},
      {"cpu 90", [](Snapshot& s) { s.cpu.usage_percent = 90; }, {"danger cpu 90%"}},
      {"cpu 89.99", [](Snapshot& s) { s.cpu.usage_percent = 89.99; }, {"warning cpu 75%"}},
      {"cpu warming",
       [](Snapshot& s) {
         // 99 lies in the danger range, but a usage whose sample is not ready must raise nothing.
         s.cpu.usage_percent = 99;
         s.cpu.sample_status = "warming";
       },
       {}},
      {"memory 75", [](Snapshot& s) { s.memory.used_percent = 75; }, {"warning memory 75%"}},
      {"storage 95 and 85 and 77",
       [](Snapshot& s) {
         // Storage warns from 80 where CPU and memory warn from 75, so the root at 77 stays
         // silent.
         s.storage = {{.name = "Root filesystem", .used_percent = 95},
                      {.name = "Panel data", .used_percent = 85},
                      {.name = "Backups", .used_percent = 77}};
       },
       {"danger storage Root filesystem 90%", "warning storage Panel data 80%"}},
      {"docker down, no docker or running project",
       [](Snapshot& s) {
         s.runtime.docker_status = "unavailable";
         s.projects = std::vector<ProjectResource>{{.kind = "static", .status = "stopped"}};
       },
       {}},
      {"docker down, a running project",
       [](Snapshot& s) {
         s.runtime.docker_status = "unavailable";
         // The case before has the same runtime status with just a stopped static project and
         // expects silence: the projects decide whether a runtime that is down matters.
         s.projects = std::vector<ProjectResource>{{.kind = "static", .status = "running"},
                                                   {.kind = "docker", .status = "running"}};
       },
       {"warning docker"}},
      {"object storage healthy",
       [](Snapshot& s) {
         s.object_storage.configured = true;
         s.object_storage.status = "healthy";
       },
       {}},
      {"object storage degraded",
       [](Snapshot& s) {
         s.object_storage.configured = true;
         s.object_storage.status = "degraded";
       },
       {"warning object_storage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s = Base();
    c.change(s);
    EXPECT_EQ(Summary(BuildAlerts(s)), c.want);
  }
}

TEST(SamplesTest, TenRowsPlusTwoPerMeasuredRoot) {
  Snapshot s = Base();
  s.cpu.usage_percent = 12.5;
  s.memory.used_bytes = 2048;
  s.network = std::vector<NetworkInterface>{{.rx_bytes_per_second = 10, .tx_bytes_per_second = 1},
                                            {.rx_bytes_per_second = 5}};
  // With a total of 0 this root gets no rows of its own, so the count is ten plus two for Panel
  // data.
  s.storage = {{.name = "Root filesystem", .kind = "root", .path = "/", .total_bytes = 0},
               {.name = "Panel data",
                .kind = "data",
                .path = "/srv",
                .total_bytes = 10,
                .used_bytes = 5,
                .used_percent = 50}};
  s.capacity.primary_storage = s.storage[0];
  s.capacity.projects_running = 2;
  auto rows = SamplesFromSnapshot(s);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[3].name, "vantrell_host_network_rx_bytes_per_second");
  // The receive rates of both interfaces added up, 10 + 5.
  EXPECT_EQ(rows[3].value, 15);
  EXPECT_EQ(rows[8].name, "vantrell_host_primary_storage_usage_percent");  // even at total 0
  EXPECT_EQ(rows[10].name, "vantrell_storage_path_usage_percent");
  EXPECT_EQ(rows[10].labels, (std::map<std::string, std::string>{
                                 {"kind", "data"}, {"name", "Panel data"}, {"path", "/srv"}}));
  EXPECT_EQ(rows[11].value, 5);
  for (const auto& r : rows) {
    EXPECT_EQ(r.timestamp, s.collected_at);
    // Labels belong to the per-root rows alone. The primary storage row has "storage_usage" in its
    // name, not "storage_path", so it must have none.
    EXPECT_EQ(r.labels.empty(), r.name.find("storage_path") == std::string::npos) << r.name;
  }
  // Without interfaces the rate rows are still stored, with 0.
  s.network.reset();
  EXPECT_EQ(SamplesFromSnapshot(s)[4].value, 0);
}

}  // namespace
}  // namespace vt::telemetry
