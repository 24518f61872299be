/*
 * Drives Collectors through its public calls and checks both stored values and the scraped text.
 * Each test builds its own instance, so none depends on the process-wide one, and where time
 * matters a fake clock moves only when told to. The searches in the text begin with a newline
 * where a sample line could be confused with its HELP or TYPE line.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_clock.h"

namespace vt::metrics {
namespace {

using std::chrono::seconds;

TEST(CollectorsTest, NothingBeforeInitAndUptimeIgnored) {
  Collectors m;
  // Has no clock to read yet, so it must leave the gauge at 0.
  m.UpdateUptime();
  EXPECT_EQ(m.Find("uptime_seconds")->Value({}), 0);
  EXPECT_EQ(m.Scrape(), "");
  EXPECT_TRUE(m.start_time().IsZero());
}

TEST(CollectorsTest, FreshScrapeHasScalarsOnlyInOrder) {
  testing::FakeClock clock;
  Collectors m;
  m.Init(clock);
  // Half a second past a whole one shows that fractions survive: the text must say 1.5.
  clock.Advance(std::chrono::milliseconds(1500));
  const std::string text = m.Scrape();
  const size_t active = text.find("\nactive_connections 0\n");
  const size_t uptime = text.find("\nuptime_seconds 1.5\n");
  ASSERT_NE(active, std::string::npos) << text;
  ASSERT_NE(uptime, std::string::npos) << text;
  EXPECT_LT(active, uptime);
  EXPECT_EQ(text.rfind("# HELP active_connections", 0), 0u) << "vectors without series come first";
  // Labelled families write nothing, not even a header, until a series exists.
  EXPECT_EQ(text.find("docker_container_health"), std::string::npos);
  EXPECT_EQ(text.find("http_requests_total"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_open_fds gauge\n"), std::string::npos);
}

TEST(CollectorsTest, SecondInitKeepsStartTime) {
  testing::FakeClock clock;
  Collectors m;
  m.Init(clock);
  const base::Time first = m.start_time();
  clock.Advance(seconds(30));
  // Thirty seconds on, a second Init that took effect would move the start and make the uptime 0
  // instead of 30.
  m.Init(clock);
  EXPECT_EQ(m.start_time(), first);
  const std::string text = m.Scrape();
  EXPECT_NE(text.find("\nuptime_seconds 30\n"), std::string::npos) << text;
  // The process families are added once.
  EXPECT_EQ(text.find("# TYPE process_open_fds"), text.rfind("# TYPE process_open_fds"));
}

TEST(CollectorsTest, ContainerHealthValuesAndCount) {
  testing::FakeClock clock;
  Collectors m;
  // The cases cover the two named states and the fallback, including an empty state and a wrong
  // capital letter.
  m.Init(clock);
  struct Case {
    const char* name;
    const char* health;
    double want;
  } cases[] = {
      {"web", "healthy", 1}, {"db", "none", -1},    {"worker", "unhealthy", 0},
      {"cron", "", 0},       {"odd", "Healthy", 0},
  };
  for (const Case& c : cases) m.SetContainerHealth(c.name, "img", c.health);
  m.SetContainerCount("total", 5);
  Family* health = m.Find("docker_container_health");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health->Value({c.name, "img"}), c.want);
  }
  const std::string text = m.Scrape();
  EXPECT_NE(text.find("docker_container_health{container=\"db\",image=\"img\"} -1\n"),
            std::string::npos);
  EXPECT_NE(text.find("docker_containers_total{status=\"total\"} 5\n"), std::string::npos);
}

TEST(CollectorsTest, ActiveConnectionsReadAtEachScrape) {
  testing::FakeClock clock;
  Collectors m;
  m.Init(clock);
  size_t live = 3;
  // Captures `live` by reference, so changing the variable between scrapes shows whether the count
  // is asked for again.
  m.SetConnectionCount([&] { return live; });
  EXPECT_NE(m.Scrape().find("\nactive_connections 3\n"), std::string::npos);
  live = 7;
  EXPECT_NE(m.Scrape().find("\nactive_connections 7\n"), std::string::npos);
  m.SetConnectionCount(nullptr);
  // A source still in use would now report 9, so the expected 0 proves that it was dropped and the
  // gauge reset.
  live = 9;
  EXPECT_NE(m.Scrape().find("\nactive_connections 0\n"), std::string::npos);
}

}  // namespace
}  // namespace vt::metrics
