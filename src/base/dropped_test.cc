/*
 * Checks that every dropped error is counted under its label while only the first of each label's
 * burst reaches the log, by catching the log lines in a vector and reading the counts back.
 */
#include "base/dropped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"

namespace vt::base {
namespace {

uint64_t CountOf(std::string_view what) {
  const auto counts = DroppedErrorCounts();
  auto it =
      std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == what; });
  return it == counts.end() ? 0 : it->second;
}

TEST(DropErrorTest, CountsEveryDropButLogsAKindOnceAMinute) {
  std::vector<std::string> lines;
  SetLogSink([&](LogStream, std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 5; ++i) DropError("test row", Internal("disk I/O error"));
  DropError("other test row", Internal("busy"));
  Result<int> fine = 3;
  DropError("test row", fine);  // a success is no drop
  // The sink holds a reference to `lines`, so it is taken out before the checks, where a failed
  // ASSERT returns early.
  SetLogSink(nullptr);

  EXPECT_EQ(CountOf("test row"), 5u);
  EXPECT_EQ(CountOf("other test row"), 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("lost test row: disk I/O error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("lost other test row: busy"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vt::base
