// Telemetry collection benchmark: the processor time and wall time of one collection with its
// history write, on the live host, with a real store holding 20 projects whose directories hold
// files, and a container runtime of 20 running containers (one per project) that answers at
// once, so the figure is the collector's own cost and not the engine's.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/projects.h"
#include "store/store.h"
#include "telemetry/service.h"

namespace vt {
namespace {

// Both calls ignore their arguments: the list built in the constructor is returned as a copy, and
// every container gets the same stats.
class InstantRuntime final : public telemetry::DockerRuntime {
 public:
  explicit InstantRuntime(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "proj-" + std::to_string(i);
      // The name starts with the stack name Run gives project i, so container proj-3-app-1 goes
      // with project proj-3.
      containers_.push_back({.id = "id" + std::to_string(i), .name = name + "-app-1",
                             .image = "app", .state = "running", .health_status = "none"});
    }
  }
  base::Result<std::vector<telemetry::ContainerInfo>> ListContainerInfo(std::stop_token) override {
    return containers_;
  }
  base::Result<telemetry::ContainerStats> GetContainerStats(const std::string&,
                                                            base::Duration) override {
    return telemetry::ContainerStats{.cpu_percent = 1.25, .memory_usage = 64 << 20};
  }

 private:
  std::vector<telemetry::ContainerInfo> containers_;
};

// Processor time of the whole process, all threads together, so work done on several threads can
// add up to more than the wall time.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes a copy, so the caller's order stays as measured. With an even count it picks the upper
// middle value: 50 runs give index 25, the 26th smallest. The vector must not be empty; main lets
// only positive run counts through.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(int runs, int projects, int files) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vt-telemetry-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "compose");
  auto store = store::Store::Open((dir / "bench.db").string());
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < projects; ++i) {
    const std::string stack = "proj-" + std::to_string(i);
    // The directory carries the stack name and lies under the compose_dir set below, so the store
    // row, files and container of a project share one name.
    const fs::path p = dir / "compose" / stack;
    fs::create_directories(p / "public");
    for (int f = 0; f < files; ++f) {
      std::ofstream(p / "public" / ("f" + std::to_string(f) + ".html")) << std::string(512, 'x');
    }
    store::Project pr{.id = stack, .name = stack, .slug = stack, .kind = "docker",
                      .stack_name = stack, .status = i % 2 ? "running" : "configured"};
    if (auto st = store::CreateProject(**store, pr); !st) {
      std::fprintf(stderr, "create project: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  config::Config cfg;
  cfg.compose_dir = (dir / "compose").string();
  cfg.data_dir = (dir / "data").string();
  InstantRuntime runtime(projects);
  telemetry::Service svc(
      {.store = store->get(), .cfg = &cfg, .docker = &runtime});
  (void)svc.CollectAndRecord();  // the first one warms the processor reading and the caches

  std::vector<double> cpu, wall;
  for (int i = 0; i < runs; ++i) {
    const double c0 = CPUSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    const telemetry::Reading r = svc.CollectAndRecord();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    cpu.push_back(CPUSeconds() - c0);
    // Checked after both clocks are read. A collection that dropped projects would do less work
    // and look faster, so it ends the benchmark instead of being reported.
    if (!r.snapshot->projects || r.snapshot->projects->size() != size_t(projects)) {
      std::fprintf(stderr, "collection lost projects\n");
      return 1;
    }
  }
  // Other work on the host can stretch the figures, so its load is printed beside them; the zeros
  // stay if getloadavg fails.
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("telemetry collection: %d projects (%d files each), %d containers, %d runs\n",
              projects, files, projects, runs);
  std::printf("  cpu per collection:  median %.2f ms, max %.2f ms\n", Median(cpu) * 1e3,
              *std::max_element(cpu.begin(), cpu.end()) * 1e3);
  std::printf("  wall per collection: median %.2f ms\n", Median(wall) * 1e3);
  std::printf("  machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  int runs = 50, projects = 20, files = 200;
  // Arguments are read as pairs of flag and value; a last one without a partner is ignored. A
  // value that is not a positive number keeps the default: --runs 0 still does 50.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (v <= 0) continue;
    if (a == "--runs") runs = v;
    if (a == "--projects") projects = v;
    if (a == "--files") files = v;
  }
  return vt::Run(runs, projects, files);
}
