#include "process/cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "process/health.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::process {
namespace {

class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::WriteFileAtomic(dir_.Join("cgroup.controllers"), "cpu memory pids\n", 0644));
  }
  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "<missing>";
  }
  std::string Read(const std::string& id, const std::string& file) {
    return Read(cgroups_.GroupDir(id) + "/" + file);
  }
  testing::TempDir dir_;
  Cgroups cgroups_{dir_.path()};
};

TEST_F(CgroupTest, LimitsAreWrittenAsTheKernelReadsThem) {
  struct Case {
    Limits limits;
    std::string cpu_max;
    std::string memory_max;
    std::string pids_max;
  };
  const Case cases[] = {
      {{.cpu_limit = 0.5}, "50000 100000", "<missing>", "<missing>"},
      {{.cpu_limit = 2, .memory_limit_mb = 512}, "200000 100000", "536870912", "<missing>"},
      {{.cpu_limit = 0.005}, "1000 100000", "<missing>", "<missing>"},
      {{.memory_limit_mb = 64, .max_processes = 512}, "<missing>", "67108864", "512"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu_max + " " + c.memory_max);
    const std::string id = "svc" + std::to_string(n++);
    auto group = cgroups_.Setup(id, c.limits);
    ASSERT_OK(group);
    EXPECT_EQ(Read(id, "cpu.max"), c.cpu_max);
    EXPECT_EQ(Read(id, "memory.max"), c.memory_max);
    EXPECT_EQ(Read(id, "pids.max"), c.pids_max);
    ASSERT_OK(cgroups_.Assign(*group, 4242));
    EXPECT_EQ(Read(id, "cgroup.procs"), "4242");
  }
  // The node's own directory hands down the controllers its groups use.
  EXPECT_NE(Read(dir_.Join("morvek/cgroup.subtree_control")), "<missing>");
}

TEST_F(CgroupTest, RemoveOnlyRemovesAnEmptyGroup) {
  ASSERT_OK(cgroups_.Setup("busy", {.cpu_limit = 1}));
  cgroups_.Remove("busy");  // still holds cpu.max on this plain file system, like live procs
  EXPECT_TRUE(base::FileExists(cgroups_.GroupDir("busy") + "/cpu.max"));
  ASSERT_EQ(mkdir(cgroups_.GroupDir("empty").c_str(), 0755), 0);
  cgroups_.Remove("empty");
  EXPECT_FALSE(base::FileExists(cgroups_.GroupDir("empty")));
  cgroups_.Remove("never-made");
}

TEST_F(CgroupTest, RefusedNamesAndFailures) {
  for (std::string_view id : {"", "a/b", "..", "x..y"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(cgroups_.Setup(id, {.cpu_limit = 1}));
  }
  EXPECT_FALSE(base::FileExists(dir_.Join("b")));
  // A group whose cpu controller is missing: the write fails and says which file.
  ASSERT_OK(base::MakeDirs(cgroups_.GroupDir("nocpu") + "/cpu.max", 0755));
  const auto st = cgroups_.Setup("nocpu", {.cpu_limit = 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("set cpu.max: ", 0), 0u) << st.error().message();
}

// A limit without its controller is refused, never skipped: on a host without cgroups, and on
// a cgroup v2 base that does not offer the controller.
TEST(CgroupAvailabilityTest, LimitsWithoutControllersAreRefused) {
  testing::TempDir none;
  testing::TempDir partial;
  ASSERT_OK(base::WriteFileAtomic(partial.Join("cgroup.controllers"), "cpu memory\n", 0644));
  struct Case {
    std::string base;
    Limits limits;
    std::string want;
  };
  const Case cases[] = {
      {none.path(),
       {.memory_limit_mb = 100},
       "the host has no memory cgroup controller for the memory limit"},
      {none.path(), {.cpu_limit = 1}, "the host has no cpu cgroup controller for the CPU limit"},
      {partial.path(),
       {.max_processes = 10},
       "the host has no pids cgroup controller for the process limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Cgroups cgroups(c.base);
    const base::Status check = cgroups.Check(c.limits);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), c.want);
    auto group = cgroups.Setup("svc", c.limits);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().message(), c.want);
    EXPECT_FALSE(base::FileExists(cgroups.GroupDir("svc")));
  }
  EXPECT_OK(Cgroups(none.path()).Check({}));
}

// One hierarchy per controller: each limit goes to the group of its own controller, and the
// process into each of them.
TEST(CgroupV1Test, EachControllerHasItsOwnGroup) {
  testing::TempDir dir;
  for (const char* c : {"cpu", "memory", "pids"}) {
    ASSERT_OK(base::MakeDirs(dir.Join(c), 0755));
    ASSERT_OK(base::WriteFileAtomic(dir.Join(std::string(c) + "/cgroup.procs"), "", 0644));
  }
  Cgroups cgroups(dir.path());
  ASSERT_FALSE(cgroups.Available());
  auto group = cgroups.Setup("svc", {.cpu_limit = 0.5, .memory_limit_mb = 64, .max_processes = 7});
  ASSERT_OK(group);
  EXPECT_EQ(group->dirs.size(), 3u);
  auto read = [&](const std::string& rel) {
    auto text = base::ReadFile(dir.Join(rel));
    return text ? *text : "<missing>";
  };
  EXPECT_EQ(read("cpu/morvek/svc/cpu.cfs_quota_us"), "50000");
  EXPECT_EQ(read("cpu/morvek/svc/cpu.cfs_period_us"), "100000");
  EXPECT_EQ(read("memory/morvek/svc/memory.limit_in_bytes"), "67108864");
  EXPECT_EQ(read("pids/morvek/svc/pids.max"), "7");
  ASSERT_OK(cgroups.Assign(*group, 99));
  EXPECT_EQ(read("pids/morvek/svc/cgroup.procs"), "99");
  EXPECT_EQ(read("memory/morvek/svc/cgroup.procs"), "99");
}

// An operator's groups nest in its share, which carries the operator's bounds for every
// controller the host has, also for a group with no figure of its own, on both layouts; the
// share stays when its group goes.
TEST(CgroupTenantTest, GroupsNestInTheOperatorsShare) {
  struct Case {
    bool v2;
    std::vector<std::string> want;  // file (below the base) = text
  };
  const Case cases[] = {
      {true,
       {"morvek/cgroup.subtree_control=+memory", "morvek/u7/pids.max=1024",
        "morvek/u7/memory.max=4294967296", "morvek/u7/cgroup.subtree_control=+pids",
        "morvek/u7/svc/pids.max=512", "morvek/u7/svc/cgroup.procs=99"}},
      {false,
       {"pids/morvek/u7/pids.max=1024", "memory/morvek/u7/memory.limit_in_bytes=4294967296",
        "pids/morvek/u7/svc/pids.max=512", "pids/morvek/u7/svc/cgroup.procs=99",
        "memory/morvek/u7/svc/cgroup.procs=99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v2 ? "v2" : "v1");
    testing::TempDir dir;
    if (c.v2) {
      ASSERT_OK(base::WriteFileAtomic(dir.Join("cgroup.controllers"), "memory pids\n", 0644));
    } else {
      for (const char* ctl : {"memory", "pids"}) {
        ASSERT_OK(base::MakeDirs(dir.Join(ctl), 0755));
        ASSERT_OK(base::WriteFileAtomic(dir.Join(std::string(ctl) + "/cgroup.procs"), "", 0644));
      }
    }
    Cgroups cgroups(dir.path());
    auto group = cgroups.Setup("svc", {.max_processes = 512, .tenant = "u7"});
    ASSERT_OK(group);
    ASSERT_OK(cgroups.Assign(*group, 99));
    for (const std::string& w : c.want) {
      const size_t eq = w.find('=');
      auto text = base::ReadFile(dir.Join(w.substr(0, eq)));
      EXPECT_EQ(text ? *text : "<missing>", w.substr(eq + 1)) << w;
    }
    EXPECT_FALSE(cgroups.Setup("svc", {.max_processes = 1, .tenant = "../x"}));
    for (const std::string& f : {std::string("morvek/u7/svc"), std::string("pids/morvek/u7/svc"),
                                 std::string("memory/morvek/u7/svc")}) {
      for (const char* file : {"/pids.max", "/cgroup.procs", "/memory.limit_in_bytes"}) {
        unlink(dir.Join(f + file).c_str());
      }
    }
    cgroups.Remove("svc", {}, "u7");
    EXPECT_FALSE(base::FileExists(cgroups.GroupDir("svc", "pids", "u7")));
    EXPECT_TRUE(base::FileExists(dir.Join(c.v2 ? "morvek/u7" : "pids/morvek/u7")));
  }
}

// A process limit without a pids cgroup becomes the account bound, and says so; CPU and memory
// limits have no such fallback.
TEST(BoundsTest, ProcessLimitFallsBackToTheAccountBound) {
  testing::TempDir dir;
  ASSERT_OK(base::WriteFileAtomic(dir.Join("cgroup.controllers"), "cpu memory\n", 0644));
  Cgroups cgroups(dir.path());
  auto only = PrepareBounds(cgroups, "svc", {.max_processes = 100});
  ASSERT_OK(only);
  EXPECT_EQ(only->max_user_processes, kMaxUserProcesses);
  EXPECT_TRUE(only->group.dirs.empty());
  EXPECT_NE(only->note.find("no pids cgroup controller"), std::string::npos) << only->note;
  auto with_cpu = PrepareBounds(cgroups, "svc", {.cpu_limit = 1, .max_processes = 100});
  ASSERT_OK(with_cpu);
  EXPECT_EQ(with_cpu->group.dirs.size(), 1u);
  EXPECT_EQ(with_cpu->max_user_processes, kMaxUserProcesses);
  testing::TempDir none;
  EXPECT_FALSE(PrepareBounds(Cgroups(none.path()), "svc", {.memory_limit_mb = 10}));
  ASSERT_OK(base::WriteFileAtomic(dir.Join("cgroup.controllers"), "cpu memory pids\n", 0644));
  auto full = PrepareBounds(cgroups, "svc2", {.max_processes = 100});
  ASSERT_OK(full);
  EXPECT_EQ(full->max_user_processes, 0);
  EXPECT_TRUE(full->note.empty());
}

TEST(ProcFiguresTest, Statm) {
  EXPECT_EQ(ParseStatmMB("10000 2560 300 1 0 500 0\n", 4096), 10);
  EXPECT_EQ(ParseStatmMB("10000 x", 4096), 0);
  EXPECT_EQ(ParseStatmMB("10000", 4096), std::nullopt);
  // Counts no kernel writes: refused rather than overflowed or shown negative.
  EXPECT_EQ(ParseStatmMB("1 4701111111111115 0", 4096), std::nullopt);
  EXPECT_EQ(ParseStatmMB("1 -2560 0", 4096), std::nullopt);
}

TEST(ProcFiguresTest, FiguresOutOfRangeGiveNothing) {
  struct Case {
    std::string statm;
    std::optional<int64_t> mb;
  };
  const Case statm[] = {
      {"1 9223372036854775807", std::nullopt},      // times the page size overflows
      {"1 2251799813685247", 8796093022207},        // the largest that fits with 4096-byte pages
      {"1 18446744073709551615", std::nullopt},     // beyond int64
      {"1 99999999999999999999999", std::nullopt},  // beyond uint64
      {"1 -1", std::nullopt},
  };
  for (const Case& c : statm) {
    SCOPED_TRACE(c.statm);
    EXPECT_EQ(ParseStatmMB(c.statm, 4096), c.mb);
  }
  struct StatCase {
    std::string utime, stime;
    std::optional<int64_t> nanos;
  };
  const StatCase stat[] = {
      {"9223372036854775807", "1", std::nullopt},  // the sum overflows
      {"922337203686", "0", std::nullopt},         // the nanoseconds overflow
      {"922337203685", "0", 9223372036850000000},  // the largest that fits
      {"5", "-1", std::nullopt},
      {"18446744073709551616", "0", std::nullopt},
  };
  for (const StatCase& c : stat) {
    SCOPED_TRACE(c.utime + " " + c.stime);
    const std::string text = "7 (app) S 1 100 100 0 -1 4194560 10 0 0 0 " + c.utime + " " +
                             c.stime + " 0 0 20 0 1 0 5 0 0";
    EXPECT_EQ(ParseStatCPUNanos(text), c.nanos);
  }
}

TEST(ProcFiguresTest, StatUsesTheLastParenthesis) {
  // utime 150 and stime 50 ticks: 2 s of CPU.
  const std::string tail = " S 1 100 100 0 -1 4194560 10 0 0 0 150 50 0 0 20 0 1 0 5 0 0";
  EXPECT_EQ(ParseStatCPUNanos("100 (node)" + tail), 2'000'000'000);
  EXPECT_EQ(ParseStatCPUNanos("100 (my ) (app)" + tail), 2'000'000'000);
  EXPECT_EQ(ParseStatCPUNanos("100 (node) S 1 2 3"), std::nullopt);
  EXPECT_EQ(ParseStatCPUNanos(")" + tail), std::nullopt);
  const std::string huge = " S 1 100 100 0 -1 4194560 10 0 0 0 922337203685 1 0 0 20 0 1 0 5 0 0";
  EXPECT_EQ(ParseStatCPUNanos("100 (node)" + huge), std::nullopt);
  const std::string negative = " S 1 100 100 0 -1 4194560 10 0 0 0 -150 50 0 0 20 0 1 0 5 0 0";
  EXPECT_EQ(ParseStatCPUNanos("100 (node)" + negative), std::nullopt);
}

TEST(HealthCounterTest, ThreeFailuresInARowTurnAHealthyServiceUnhealthyOnce) {
  struct Step {
    bool ok;
    bool healthy;
    bool turned;
  };
  const Step steps[] = {{false, false, false}, {true, true, false},  {false, true, false},
                        {false, true, false},  {false, false, true}, {false, false, false},
                        {true, true, false},   {false, true, false}};
  HealthCounter h;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(h.Record(s.ok), s.turned);
    EXPECT_EQ(h.healthy, s.healthy);
  }
}

}  // namespace
}  // namespace vt::process
