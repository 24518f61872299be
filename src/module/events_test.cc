#include "module/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::module {
namespace {

// Later first, the zero time last, and items of one instant in the order they were gathered,
// whatever that order is.
TEST(SortNewestFirstTest, TiesKeepTheGatheredOrder) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> in;  // id, unix time (0: no time)
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"a", 100}, {"b", 300}, {"c", 200}}, {"b", "c", "a"}},
      {{{"x", 0}, {"a", 100}, {"y", 0}}, {"a", "x", "y"}},
      {{{"y", 0}, {"a", 100}, {"x", 0}}, {"a", "y", "x"}},
      {{{"t2", 100}, {"t1", 100}, {"n", 200}, {"t3", 100}}, {"n", "t2", "t1", "t3"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Event> items;
    std::string trace;
    for (const auto& [id, unix] : c.in) {
      items.push_back(
          {.id = id, .timestamp = unix == 0 ? base::Time() : base::Time::FromUnix(unix)});
      trace += id + " ";
    }
    SCOPED_TRACE(trace);
    SortNewestFirst(items);
    std::vector<std::string> got;
    for (const Event& e : items) got.push_back(e.id);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vt::module
