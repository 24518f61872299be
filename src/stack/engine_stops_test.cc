#include "stack/engine_stops.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::stack {
namespace {

TEST(EngineStopsTest, AddsAndClearsAndNeverRecreatesADeletedStack) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("shop");
  ASSERT_OK(base::MakeDirs(dir, 0750));
  EXPECT_TRUE(LoadEngineStops(dir).empty());
  ASSERT_OK(SetEngineStop(dir, "c1", true));
  ASSERT_OK(SetEngineStop(dir, "c2", true));
  ASSERT_OK(SetEngineStop(dir, "c1", true));
  EXPECT_EQ(LoadEngineStops(dir), (std::set<std::string>{"c1", "c2"}));
  ASSERT_OK(SetEngineStop(dir, "c1", false));
  ASSERT_OK(SetEngineStop(dir, "c9", false));
  EXPECT_EQ(LoadEngineStops(dir), (std::set<std::string>{"c2"}));

  // A damaged file reads as no stops; a later stop replaces it.
  ASSERT_OK(base::WriteFileAtomic(dir + "/engine_stops.json", "{\"c2\"", 0640));
  EXPECT_TRUE(LoadEngineStops(dir).empty());
  ASSERT_OK(SetEngineStop(dir, "c3", true));
  EXPECT_EQ(LoadEngineStops(dir), (std::set<std::string>{"c3"}));

  // A stop seen after the stack's delete writes nothing.
  const std::string gone = tmp.Join("deleted");
  ASSERT_OK(SetEngineStop(gone, "c1", true));
  EXPECT_FALSE(base::FileExists(gone));
}

}  // namespace
}  // namespace vt::stack
