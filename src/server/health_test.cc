#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/json.h"
#include "base/periodic.h"
#include "ops/health_check.h"
#include "request/envelope.h"
#include "server/server_fixture.h"
#include "testing/assert_ok.h"
#include "testing/canned_engine.h"
#include "testing/fake_clock.h"

namespace vt::server {
namespace {

using namespace std::chrono_literals;

// The server with a Docker layer over a fake engine that answers every request (the ping with
// 200), never over the machine's own engine.
class HealthTest : public ServerFixture {
 protected:
  void SetUp() override {
    if (const char* was = std::getenv("DOCKER_HOST")) saved_host_ = was;
    ::setenv("DOCKER_HOST", DockerHost().c_str(), 1);
    ServerFixture::SetUp();
  }
  void TearDown() override {
    ServerFixture::TearDown();
    if (saved_host_) {
      ::setenv("DOCKER_HOST", saved_host_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  virtual std::string DockerHost() { return "unix://" + engine_.path(); }
  // The disk entry this test's data directory gets.
  std::string_view Disk() const { return ops::CheckDiskSpaceAt(dir_.path()); }

  vt::testing::CannedEngine engine_{"OK"};

 private:
  std::optional<std::string> saved_host_;
};

// A Docker layer whose engine socket has no listener: every ping fails at once.
class HealthWithoutEngineTest : public HealthTest {
 protected:
  std::string DockerHost() override { return "unix://" + Gone(); }
  std::string Gone() const { return dir_.Join("no-engine.sock"); }
};

// No Docker layer at all: the engine address is not one the layer can use.
class HealthWithoutDockerLayerTest : public HealthTest {
 protected:
  std::string DockerHost() override { return "tcp://127.0.0.1:2375"; }
};

base::Json Body(const http::ResponseRecorder& w) {
  auto j = base::ParseJSON(w.body());
  EXPECT_OK(j) << w.body();
  return j ? *j : base::Json();
}

TEST_F(HealthTest, LivenessIsTheFixedBody) {
  for (const char* method : {"GET", "HEAD"}) {
    auto w = Do(method, "/healthz");
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.result_headers().Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(Do("GET", "/healthz").body(), R"({"status":"alive"})");
}

TEST_F(HealthTest, ReadinessWithAWorkingStore) {
  auto w = Do("GET", "/readyz");
  EXPECT_EQ(w.code(), 200);
  const base::Json data = Body(w)["data"];
  EXPECT_EQ(data["status"], "ready");
  EXPECT_EQ(data["checks"]["auth"], base::Json({{"status", "ok"}}));
  EXPECT_EQ(data["checks"]["database"], base::Json({{"status", "ok"}}));
  EXPECT_EQ(data["checks"]["docker"], base::Json({{"status", "ok"}}));
}

TEST_F(HealthWithoutEngineTest, UnreachableEngineDegradesHealthButNotReadiness) {
  // The ping's error, as the public reports show it (their texts go through the sanitiser).
  const std::string why =
      request::SanitizeErrorMessage("Cannot connect to the Docker daemon at unix://" + Gone() +
                                    ". Is the docker daemon running?");
  auto ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.code(), 200);
  const base::Json r = Body(ready)["data"];
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["checks"]["docker"], base::Json({{"status", "degraded"}, {"error", why}}));

  const base::Json h = Body(Do("GET", "/api/v1/health"))["data"];
  EXPECT_EQ(h["subsystems"]["docker"], base::Json({{"status", "error"}, {"error", why}}));
  EXPECT_EQ(h["status"], "degraded");
}

TEST_F(HealthWithoutDockerLayerTest, NoLayerMeansNoEntryAndUnavailable) {
  auto ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.code(), 200);
  EXPECT_EQ(Body(ready)["data"]["checks"]["docker"], base::Json({{"status", "unavailable"}}));
  const base::Json h = Body(Do("GET", "/api/v1/health"))["data"];
  EXPECT_FALSE(h["subsystems"].contains("docker"));
  EXPECT_EQ(h["status"], Disk() == "critical" ? "degraded" : "ok");
}

TEST_F(HealthTest, HealthReportListsTheSubsystemsOfThisBuild) {
  clock_.Advance(2min + 30500ms);
  auto w = Do("GET", "/api/v1/health");
  EXPECT_EQ(w.code(), 200);
  const base::Json data = Body(w)["data"];
  EXPECT_EQ(data["version"], Server::BinaryVersion());
  EXPECT_EQ(data["uptime"], "2m30.5s");
  const base::Json& sub = data["subsystems"];
  std::vector<std::string> names;
  for (const auto& [k, v] : sub.items()) names.push_back(k);
  EXPECT_EQ(names,
            (std::vector<std::string>{"cron", "disk", "docker", "ftp", "imap", "smtp", "sqlite"}));
  EXPECT_EQ(sub["sqlite"]["status"], "ok");
  EXPECT_EQ(sub["smtp"]["status"], "unavailable");
  EXPECT_EQ(sub["imap"]["status"], "unavailable");
  EXPECT_EQ(sub["ftp"]["status"], "unavailable");
  EXPECT_EQ(sub["cron"]["status"], "ok");  // the cron scheduler is always built
  EXPECT_EQ(sub["docker"], base::Json({{"status", "ok"}}));
  // The disk entry measures the data directory.
  EXPECT_EQ(sub["disk"], base::Json({{"status", std::string(Disk())}}));
  EXPECT_EQ(data["status"], Disk() == "critical" ? "degraded" : "ok");
}

// A background task whose passes keep throwing degrades the report until a pass returns.
TEST_F(HealthTest, ATaskThatKeepsFailingDegradesTheReport) {
  std::atomic<bool> fail = true;
  testing::FakeClock task_clock;
  base::PeriodicTask task("[test] sweep", task_clock, 1min, base::PeriodicTask::FirstRun::kAtStart,
                          [&](std::stop_token) {
                            if (fail) throw std::runtime_error("sweep broke");
                          });
  task.Start();
  ASSERT_TRUE(task_clock.AwaitSleeps(1));
  EXPECT_FALSE(Body(Do("GET", "/api/v1/health"))["data"]["subsystems"].contains(
      "background_tasks"));  // one failure is no pattern yet
  for (uint64_t n = 2; n <= 3; ++n) {
    task_clock.Advance(1min);
    ASSERT_TRUE(task_clock.AwaitSleeps(n));
  }
  base::Json data = Body(Do("GET", "/api/v1/health"))["data"];
  EXPECT_EQ(data["status"], "degraded");
  EXPECT_EQ(data["subsystems"]["background_tasks"],
            base::Json({{"status", "failing"},
                        {"error", "[test] sweep: 3 failed passes in a row: sweep broke"}}));
  fail = false;
  task_clock.Advance(1min);
  ASSERT_TRUE(task_clock.AwaitSleeps(4));
  data = Body(Do("GET", "/api/v1/health"))["data"];
  EXPECT_FALSE(data["subsystems"].contains("background_tasks"));
  task.Stop();
}

TEST_F(HealthTest, ClosedStoreMakesTheNodeNotReadyAndDegraded) {
  ASSERT_OK(store_->Close());
  auto ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.code(), 503);
  const base::Json r = Body(ready)["data"];
  EXPECT_EQ(r["status"], "not_ready");
  EXPECT_EQ(r["checks"]["database"]["status"], "error");
  EXPECT_EQ(r["checks"]["database"]["error"], "database is closed");

  auto health = Do("GET", "/api/v1/health");
  EXPECT_EQ(health.code(), 200);
  const base::Json h = Body(health)["data"];
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["subsystems"]["sqlite"]["status"], "error");
}

}  // namespace
}  // namespace vt::server
