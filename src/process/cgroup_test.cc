#include "process/cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "process/health.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::process {
namespace {

class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::WriteFileAtomic(dir_.Join("cgroup.controllers"), "cpu memory\n", 0644));
  }
  std::string Read(const std::string& id, const std::string& file) {
    auto text = base::ReadFile(cgroups_.GroupDir(id) + "/" + file);
    return text ? *text : "<missing>";
  }
  testing::TempDir dir_;
  Cgroups cgroups_{dir_.path()};
};

TEST_F(CgroupTest, LimitsAreWrittenAsTheKernelReadsThem) {
  struct Case {
    double cpu;
    int64_t mem;
    std::string cpu_max;
    std::string memory_max;
  };
  const Case cases[] = {{0.5, 0, "50000 100000", "<missing>"},
                        {2, 512, "200000 100000", "536870912"},
                        {0.005, 0, "1000 100000", "<missing>"},
                        {0, 64, "<missing>", "67108864"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu_max);
    const std::string id = "svc" + std::to_string(n++);
    ASSERT_OK(cgroups_.Setup(id, c.cpu, c.mem));
    EXPECT_EQ(Read(id, "cpu.max"), c.cpu_max);
    EXPECT_EQ(Read(id, "memory.max"), c.memory_max);
    ASSERT_OK(cgroups_.Assign(id, 4242));
    EXPECT_EQ(Read(id, "cgroup.procs"), "4242");
  }
}

TEST_F(CgroupTest, RemoveOnlyRemovesAnEmptyGroup) {
  ASSERT_OK(cgroups_.Setup("busy", 1, 0));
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
    EXPECT_FALSE(cgroups_.Setup(id, 1, 0));
    EXPECT_FALSE(cgroups_.Assign(id, 1));
  }
  EXPECT_FALSE(base::FileExists(dir_.Join("b")));
  // A group whose cpu controller is missing: the write fails and says which file.
  ASSERT_OK(base::MakeDirs(cgroups_.GroupDir("nocpu") + "/cpu.max", 0755));
  const base::Status st = cgroups_.Setup("nocpu", 1, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("set cpu.max: ", 0), 0u) << st.error().message();
}

TEST(CgroupAvailabilityTest, WithoutControllersNothingIsWritten) {
  testing::TempDir dir;
  Cgroups cgroups(dir.path());
  EXPECT_FALSE(cgroups.Available());
  EXPECT_OK(cgroups.Setup("svc", 1, 100));
  EXPECT_OK(cgroups.Assign("svc", 1));
  EXPECT_FALSE(base::FileExists(cgroups.GroupDir("svc")));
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
