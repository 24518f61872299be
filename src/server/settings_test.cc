#include "server/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "http/recorder.h"
#include "module/captured_routes.h"
#include "server/control_test_fixture.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"

namespace vt::server {
namespace {

using base::Json;

// The settings part on the server's live configuration and audit sink, with a mesh ingress
// hook of the test's own (none unless a test sets `mesh_`).
class SettingsHandlerTest : public ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    limiter_ = std::make_unique<base::RateLimiter>(5, std::chrono::seconds(60), clock_);
    part_ = std::make_unique<SettingsPart>(
        [this] { return server_->cfg(); }, [this](auto next) { server_->SetConfig(next); },
        [] { return std::string("disabled"); },
        accounts::PanelPassword(*auth_, accounts::OwnPassword(*store_, *limiter_),
                                server_->audit()),
        server_->audit());
    part_->SetMeshReconfigure(
        [this](const config::Config& c) { return mesh_ ? mesh_(c) : base::Ok(); });
    part_->RegisterRoutes(routes_);
  }
  void TearDown() override {
    part_.reset();
    limiter_.reset();
    ControlServerTest::TearDown();
  }
  http::ResponseRecorder Put(std::string body) {
    http::Request r = Request("PUT", "/api/v1/settings", "admin", std::move(body));
    http::ResponseRecorder w;
    routes_["PUT /api/v1/settings"](w, r);
    return w;
  }
  std::string EnvFile() { return server_->cfg()->config_file; }

  SettingsPart::MeshReconfigure mesh_;
  std::unique_ptr<base::RateLimiter> limiter_;
  std::unique_ptr<SettingsPart> part_;
  module::CapturedRoutes routes_;
};

TEST_F(SettingsHandlerTest, RefusedUpdateChangesNothing) {
  const auto before = server_->cfg();
  for (std::string body :
       {"[1]", "\"text\"", "{", "null", R"({"site_name":"New","telemetry_retention_days":-1})"}) {
    SCOPED_TRACE(body);
    const auto w = Put(body);
    EXPECT_EQ(w.code(), 400);
  }
  EXPECT_EQ(server_->cfg(), before);  // the very same record
  EXPECT_FALSE(base::FileExists(EnvFile()));
  EXPECT_TRUE(Audit().empty());
  EXPECT_NE(Put("null").body().find("settings payload must be an object"), std::string::npos);
  EXPECT_NE(Put("[1]").body().find("invalid request body"), std::string::npos);
}

TEST_F(SettingsHandlerTest, AcceptedUpdatePublishesRewritesAndAudits) {
  const auto w = Put(R"({"site_name":"Edge Node","cors_allowed_origins":"https://panel.example"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"data\":{\"status\":\"updated\"}}\n");
  EXPECT_EQ(server_->cfg()->site_name, "Edge Node");
  EXPECT_EQ(server_->cfg()->cors_allowed_origins, "https://panel.example");

  auto text = base::ReadFile(EnvFile());
  ASSERT_OK(text);
  EXPECT_NE(text->find("MORVEK_VANTRELL_SITE_NAME=Edge Node"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(stat(EnvFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto records = Audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.event, "settings_update");
  EXPECT_EQ(records[0].event.resource, "panel:settings");
  EXPECT_EQ(records[0].event.detail, "panel settings updated");
  EXPECT_EQ(records[0].event.username, "admin-user");
}

TEST_F(SettingsHandlerTest, IgnoredKeysOnlyWriteNothing) {
  const auto w = Put(R"({"port":9999})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(base::FileExists(EnvFile()));
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(server_->cfg()->port, 8080);
}

// An update waiting in the mesh callback holds no lock: another update completes meanwhile, and
// the waiting one then starts again from the newer record, so both changes are kept and the
// mesh client is built from the record in force.
TEST_F(SettingsHandlerTest, SlowMeshCallbackBlocksNoOtherUpdate) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> built;  // written by the first update's thread only
  int calls = 0;
  mesh_ = [&](const config::Config& c) -> base::Status {
    built.push_back(c.mesh_peer_id + "/" + c.site_name);
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return base::Ok();
  };
  std::thread slow([&] { EXPECT_EQ(Put(R"({"mesh_peer_id":"peer-9"})").code(), 200); });
  entered.get_future().wait();
  EXPECT_EQ(Put(R"({"site_name":"Meanwhile"})").code(), 200);  // would wait on a held lock
  release.set_value();
  slow.join();
  EXPECT_EQ(server_->cfg()->site_name, "Meanwhile");
  EXPECT_EQ(server_->cfg()->mesh_peer_id, "peer-9");
  EXPECT_EQ(built, (std::vector<std::string>{"peer-9/", "peer-9/Meanwhile"}));
  EXPECT_EQ(Audit().size(), 2u);
}

TEST_F(SettingsHandlerTest, MeshReconfigureFailureRollsBack) {
  std::vector<std::string> built_from;
  mesh_ = [&](const config::Config& c) -> base::Status {
    built_from.push_back(c.mesh_peer_id);
    if (c.mesh_peer_id == "bad") return base::InvalidArgument("coordinator refused peer");
    return base::Ok();
  };
  auto w = Put(R"({"site_name":"Changed","mesh_peer_id":"bad"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("coordinator refused peer"), std::string::npos);
  // Rebuilt once from the refused values, then again from the record in force.
  EXPECT_EQ(built_from, (std::vector<std::string>{"bad", ""}));
  EXPECT_EQ(server_->cfg()->site_name, "");
  EXPECT_FALSE(base::FileExists(EnvFile()));

  built_from.clear();
  w = Put(R"({"mesh_peer_id":"peer-1"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(built_from, (std::vector<std::string>{"peer-1"}));
  EXPECT_EQ(server_->cfg()->mesh_peer_id, "peer-1");

  built_from.clear();
  EXPECT_EQ(Put(R"({"site_name":"No mesh change"})").code(), 200);
  EXPECT_TRUE(built_from.empty());
}

// The environment file's directory cannot be made: a change the next start would not read back
// is refused with an error and the values in force stay as they were.
class UnwritableSettingsTest : public SettingsHandlerTest {
  void Customize(config::Config& cfg) override {
    ASSERT_OK(base::WriteFileAtomic(dir_.Join("plain-file"), "x", 0600));
    cfg.config_file = dir_.Join("plain-file/vantrell.env");
  }
};

TEST_F(UnwritableSettingsTest, FailedRewriteKeepsTheLiveValue) {
  const auto before = server_->cfg();
  const auto w = Put(R"({"site_name":"Lost"})");
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(w.body().find("failed to save settings"), std::string::npos) << w.body();
  EXPECT_EQ(server_->cfg(), before);
  EXPECT_EQ(server_->cfg()->site_name, "");
  EXPECT_TRUE(Audit().empty());
  bool logged = false;
  for (const auto& l : LogLines())
    logged = logged || l.find("WARN: failed to persist config to file: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A full disk is named as such, and a mesh client built for the refused values is rebuilt from
// the ones in force.
TEST_F(SettingsHandlerTest, FullDiskRefusesTheChangeAndRestoresTheMeshClient) {
  std::vector<std::string> built_from;
  mesh_ = [&](const config::Config& c) {
    built_from.push_back(c.mesh_peer_id);
    return base::Ok();
  };
  testing::FaultFs fs;
  fs.FailOn(testing::FaultFs::Op::kWrite, 1, ENOSPC);
  const auto w = Put(R"({"mesh_peer_id":"peer-9"})");
  EXPECT_EQ(w.code(), 507);
  EXPECT_NE(w.body().find("failed to save settings: the disk is full"), std::string::npos)
      << w.body();
  EXPECT_EQ(server_->cfg()->mesh_peer_id, "");
  EXPECT_EQ(built_from, (std::vector<std::string>{"peer-9", ""}));
  EXPECT_FALSE(base::FileExists(EnvFile()));
}

TEST_F(SettingsHandlerTest, ReadShowsTheLiveRecord) {
  ASSERT_EQ(Put(R"({"cookie_secure":true})").code(), 200);
  http::Request r = Request("GET", "/api/v1/settings", "viewer");
  http::ResponseRecorder w;
  routes_["GET /api/v1/settings"](w, r);
  auto doc = base::ParseJSON(w.body());
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["data"]["cookie_secure"], true);
  EXPECT_EQ((*doc)["data"]["port"], 8080);
}

}  // namespace
}  // namespace vt::server
