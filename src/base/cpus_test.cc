/*
 * Feeds fixed texts to the two parsers, and compares the processor count with the affinity mask of
 * the running test.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace vt::base {
namespace {

TEST(CpusTest, QuotaText) {
  struct Case {
    const char* text;
    // Half a period, "50000 100000", still gives one CPU, while a zero period or a text without
    // two numbers gives no limit.
    std::optional<size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"400000 100000\n", 4}, {"150000 100000", 2},
      {"50000 100000\n", 1},          {"", std::nullopt},     {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CpusOfQuota(c.text), c.cpus);
  }
}

TEST(CpusTest, UnifiedPath) {
  EXPECT_EQ(UnifiedCgroupPath("0::/system.slice/x.service\n"), "/system.slice/x.service");
  // Lines of other hierarchies are skipped, and the result excludes the newline.
  EXPECT_EQ(UnifiedCgroupPath("12:cpu:/a\n0::/b\n"), "/b");
  EXPECT_EQ(UnifiedCgroupPath("12:cpu:/a\n"), std::nullopt);
}

// Never more than the affinity mask allows.
TEST(CpusTest, AtMostTheAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), static_cast<size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace vt::base
