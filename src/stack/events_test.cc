/*
 * Checks the stack feed from two sides: through the part's AddEvents, compared as whole JSON
 * strings, and through direct calls of DeploymentEvents on hand-made directories. The first test
 * lets a deploy and the state writer produce the records. The second writes raw text, so it can
 * also store records that must be passed over. Each test works in its own temporary directory.
 */
#include "stack/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "module/events.h"
#include "stack/part.h"
#include "stack/state.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::stack {
namespace {

class NoAudit final : public module::AuditSink {
 public:
  void Record(const http::Request&, std::string_view, std::string_view, std::string_view,
              std::string_view) override {}
};

// Goes through the part rather than DeploymentEvents, so the part's choice of stack directory is
// covered too.
std::vector<std::string> FeedJSON(module::Part& part) {
  std::vector<module::Event> events;
  part.AddEvents(module::EventScope{.admin = true}, events);
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(*base::WriteJSON(module::EventToJSON(e)));
  return out;
}

// The stacks' feed items come from the records the deployer writes: one deployed through the
// part's own manager (the host process runtime is off, so it is rolled back) and one saved with
// the state writer appear exactly as the feed shows them.
TEST(DeploymentEventsTest, TheDeployersRecordsReachTheFeed) {
  testing::TempDir dir;
  // 1767323045 is 2026-01-02T03:04:05Z, the timestamp expected of the shop item below.
  testing::FakeClock clock(base::Time::FromUnix(1767323045));
  NoAudit audit;
  auto part = NewPart(dir.Join("compose"), nullptr, nullptr, false, clock, audit,
                      [](int64_t) { return std::vector<AuditLine>{}; });
  EXPECT_TRUE(FeedJSON(*part).empty());  // no compose directory yet

  auto deployed = part->manager().DeployYAML(
      Context(clock),
      "version: '1'\nname: shop\nservices:\n  web: {type: go, command: ./web, "
      "working_dir: /tmp}\n");
  // The deploy fails, yet its record stays on disk with a deployment time, which is what puts the
  // rolled-back stack in the feed.
  ASSERT_FALSE(deployed.has_value());
  auto record = LoadStateFile(dir.Join("compose/shop/state.json"));
  ASSERT_OK(record);
  ASSERT_EQ(record->status, "rolled_back");

  ASSERT_OK(SaveStateFile(
      dir.Join("compose/api/state.json"),
      State{.name = "api", .deployed_at = "2026-01-01T00:00:00Z", .status = "running"}));
  // The api item comes first although it was saved last, since directories are taken in name
  // order; status running gives type success, rolled_back gives warning.
  EXPECT_EQ(FeedJSON(*part),
            (std::vector<std::string>{
                R"({"id":"stack:api","title":"api","body":"Stack deployment visible through )"
                R"(stored deployment state.","source":"stack","type":"success",)"
                R"("timestamp":"2026-01-01T00:00:00Z"})",
                R"({"id":"stack:shop","title":"shop","body":"Stack deployment visible through )"
                R"(stored deployment state.","source":"stack","type":"warning",)"
                R"("timestamp":"2026-01-02T03:04:05Z"})"}));
}

// What the state reader refuses, or a record without a deployment time, adds nothing.
TEST(DeploymentEventsTest, RecordsWithoutADeploymentAddNothing) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& state) {
    std::filesystem::create_directories(dir.Join(name));
    std::ofstream(dir.Join(name + "/state.json")) << state;
  };
  // Written before api, so a feed in creation order would fail the checks below.
  write("web", R"({"name":"web","deployed_at":"2026-01-02T03:04:05Z","status":"rolled_back"})");
  write("api", R"({"name":"api","deployed_at":"2026-01-01T00:00:00Z","status":"running"})");
  write("nodate", R"({"name":"nodate","status":"running"})");
  write("baddate", R"({"name":"baddate","deployed_at":"soon","status":"running"})");
  write("broken", "{");
  // Valid JSON, but the name is a number instead of text.
  write("notext", R"({"name":7,"deployed_at":"2026-01-01T00:00:00Z","status":"running"})");
  std::filesystem::create_directories(dir.Join("empty"));
  std::ofstream(dir.Join("stray-file")) << "x";

  const auto events = DeploymentEvents(dir.path());
  // Of the eight entries made above only web and api count; the stray file is no directory, and
  // the empty directory holds no record.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "stack:api");  // directory name order
  EXPECT_EQ(events[0].type, "success");
  EXPECT_EQ(events[1].id, "stack:web");
  EXPECT_EQ(events[1].type, "warning");
  EXPECT_EQ(events[1].timestamp, base::Time::FromUnix(1767323045));

  EXPECT_TRUE(DeploymentEvents("").empty());
  EXPECT_TRUE(DeploymentEvents(dir.Join("missing")).empty());
}

}  // namespace
}  // namespace vt::stack
