#include "server/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "http/recorder.h"
#include "server/control_test_fixture.h"

namespace vt::server {
namespace {

using base::Json;

config::Config Base() {
  config::Config c;
  c.site_name = "Node";
  c.mtls_mode = "disabled";
  c.project_port_start = 18000;
  c.project_port_end = 18999;
  c.mesh_ingress_service_name_prefix = "Morvek Vantrell";
  c.mesh_ingress_address_family = "auto";
  c.backup_encryption_passphrase = "old-passphrase";
  c.mesh_coordinator_api_token = "tok";
  return c;
}

base::Result<SettingsChange> Apply(std::string_view body, const SettingsEnv& env = {}) {
  return ApplySettings(Base(), *base::ParseJSON(body), env);
}

TEST(ApplySettingsTest, RefusedValues) {
  SettingsEnv optional_listener;
  optional_listener.listener_mtls_mode = "optional";
  struct Case {
    std::string body;
    std::string message;
    SettingsEnv env = {};
  };
  const Case cases[] = {
      {R"({"site_name":"ok","bogus":1})", "unknown setting: bogus"},
      {R"({"mesh_api_token_set":true})", "unknown setting: mesh_api_token_set"},
      {R"({"mesh_ingress_required_scopes":[]})", "unknown setting: mesh_ingress_required_scopes"},
      {R"({"site_name":"  "})", "site_name must be 1-80 printable characters"},
      {R"({"site_name":"a\nb"})", "site_name must be 1-80 printable characters"},
      {R"({"site_name":"\"quoted\""})",
       "site_name must not begin or end with a quote or white space"},
      {R"({"site_name":"fine","telemetry_retention_days":3651})",
       "telemetry_retention_days must be between 0 and 3650"},
      {R"({"mtls_mode":"Required"})", "mtls_mode must be disabled|optional|required"},
      {R"({"mtls_mode":"optional"})",
       "mtls_mode optional is stricter than the running listener's client-certificate mode "
       "(disabled); set MORVEK_VANTRELL_MTLS_MODE in the environment file and restart"},
      {R"({"mtls_mode":"required"})",
       "mtls_mode required is stricter than the running listener's client-certificate mode "
       "(optional); set MORVEK_VANTRELL_MTLS_MODE in the environment file and restart",
       optional_listener},
      // The load-time project rules: the end of the port range may not be below its start.
      {R"({"project_port_start":20000,"project_port_end":19000})",
       "project port range 20000-19000 is invalid"},
      {R"({"project_default_cpu":-0.5})", "project default CPU limit must be non-negative"},
      {R"({"project_default_cpu":"2"})", "project_default_cpu must be a number"},
      {R"({"app_dir":"relative/dir"})", "app_dir must be an absolute path"},
      {R"({"data_dir":"/srv/%2e%2e/etc"})", "data_dir contains invalid path sequence: .."},
      {R"({"cert_dir":""})", "cert_dir is required"},
      {R"({"mail_dir":"/srv/mail\n"})", "mail_dir contains unsupported control characters"},
      {R"({"cors_allowed_origins":"*"})",
       "cors_allowed_origins cannot use wildcard when credentials are enabled"},
      {R"({"cors_allowed_origins":"null"})", "invalid CORS origin: null"},
      {R"({"dns_mesh_server":"zzz:53"})", "dns_mesh_server must be host:port or ip:port"},
      {R"({"dns_upstream":"1.1.1.1\rx"})", "dns_upstream contains unsupported control characters"},
      {R"({"app_dir":"/srv/apps "})", "app_dir must not begin or end with a quote or white space"},
      {R"({"backup_encryption_passphrase":"short"})",
       "backup_encryption_passphrase must be at least 8 characters"},
      {R"({"mesh_api_token_clear":"yes"})", "mesh_api_token_clear must be a boolean"},
      {R"({"mesh_ingress_enabled":true})",
       "mesh ingress cannot be enabled until coordinator URL, peer ID configured"},
      {R"({"mesh_ingress_enabled":true,"mesh_api_token_clear":true})",
       "mesh ingress cannot be enabled until coordinator URL, API token, peer ID configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SettingsEnv env = c.env;
    env.resolves = [](const std::string&) { return false; };
    auto r = Apply(c.body, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ApplySettingsTest, AcceptedValuesAndWhatCountsAsAChange) {
  struct Case {
    std::string body;
    bool changed, mesh;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {R"({"port":1,"ftp_passive_start":2,"ftp_passive_end":3})", false, false,
       [](const config::Config& c) { EXPECT_EQ(c, Base()); }},
      {R"({"mesh_api_token":"  "})", false, false,
       [](const config::Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, "tok"); }},
      {R"({"backup_encryption_passphrase_clear":false,"backup_encryption_passphrase":""})", false,
       false, [](const config::Config& c) { EXPECT_EQ(c, Base()); }},
      {R"({"backup_encryption_passphrase":"new-passphrase","backup_encryption_passphrase_clear":true})",
       true, false, [](const config::Config& c) { EXPECT_EQ(c.backup_encryption_passphrase, ""); }},
      {R"({"mesh_api_token":"new","mesh_api_token_clear":true})", true, true,
       [](const config::Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, ""); }},
      {R"({"mesh_api_token":"new"})", true, true,
       [](const config::Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, "new"); }},
      {R"({"site_name":" Edge ","cookie_secure":true,"cors_allowed_origins":["HTTPS://Panel.Example:443/"]})",
       true, false,
       [](const config::Config& c) {
         EXPECT_EQ(c.site_name, "Edge");
         EXPECT_TRUE(c.cookie_secure);
         EXPECT_EQ(c.cors_allowed_origins, "https://panel.example");
       }},
      {R"({"mesh_ingress_enabled":false,"mesh_ingress_service_prefix":"Edge","mesh_ingress_address_family":"IPv6"})",
       true, true,
       [](const config::Config& c) {
         EXPECT_EQ(c.mesh_ingress_service_name_prefix, "Edge");
         EXPECT_EQ(c.mesh_ingress_address_family, "ipv6");
       }},
      {R"({"mtls_mode":" disabled "})", true, false,
       [](const config::Config& c) { EXPECT_EQ(c.mtls_mode, "disabled"); }},
      {R"({"project_port_start":20000,"project_port_end":20000,"project_default_cpu":1.5})", true,
       false,
       [](const config::Config& c) {
         EXPECT_EQ(c.project_port_end, 20000);
         EXPECT_EQ(c.project_default_cpu, 1.5);
       }},
      {R"({"app_dir":"/srv/apps","dns_mesh_server":"10.0.0.53:53","dns_upstream":" 1.1.1.1 "})",
       true, false,
       [](const config::Config& c) {
         EXPECT_EQ(c.app_dir, "/srv/apps");
         EXPECT_EQ(c.dns_mesh_server, "10.0.0.53:53");
         EXPECT_EQ(c.dns_upstream, "1.1.1.1");
       }},
      {R"({"dns_mesh_server":"dns.mesh:53"})", true, false,
       [](const config::Config& c) { EXPECT_EQ(c.dns_mesh_server, "dns.mesh:53"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Apply(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_EQ(r->mesh_changed, c.mesh);
    c.check(r->next);
  }
}

TEST(ApplySettingsTest, ResolvesNamesOnlyWhenNeeded) {
  int lookups = 0;
  SettingsEnv env;
  env.resolves = [&](const std::string& host) {
    ++lookups;
    return host == "mx1";
  };
  EXPECT_TRUE(Apply(R"({"dns_mesh_server":"mx1:53"})", env));
  EXPECT_FALSE(Apply(R"({"dns_mesh_server":"mx2:53"})", env));
  EXPECT_TRUE(Apply(R"({"dns_mesh_server":"[fd00::1]:53"})", env));  // hex letters: no lookup
  EXPECT_TRUE(Apply(R"({"dns_mesh_server":""})", env));
  EXPECT_EQ(lookups, 2);
}

TEST(SettingsDocumentTest, MembersAndSecrets) {
  const Json doc = SettingsDocument(Base());
  EXPECT_EQ(doc.size(), 37u);
  EXPECT_EQ(doc["mesh_api_token_set"], true);
  EXPECT_EQ(doc["backup_encryption_passphrase_set"], true);
  EXPECT_FALSE(doc.contains("mesh_api_token"));
  EXPECT_FALSE(doc.contains("backup_encryption_passphrase"));
  EXPECT_EQ(doc["mesh_ingress_required_scopes"],
            Json::array({"ingress:read", "ingress:write", "ingress:delete"}));
  std::string prev;
  for (const auto& [k, v] : doc.items()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

class SettingsHandlerTest : public ControlServerTest {
 protected:
  http::ResponseRecorder Put(std::string body) {
    http::Request r = Request("PUT", "/api/v1/settings", "admin", std::move(body));
    http::ResponseRecorder w;
    HandleUpdateSettings(*server_, w, r);
    return w;
  }
  std::string EnvFile() { return server_->cfg()->config_file; }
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
  ASSERT_TRUE(text) << text.error().message();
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
  server_->reconfigure_mesh_ingress = [&](const config::Config& c) -> base::Status {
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
  server_->reconfigure_mesh_ingress = [&](const config::Config& c) -> base::Status {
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

// The environment file's directory cannot be made: the change stays in force and is logged.
class UnwritableSettingsTest : public SettingsHandlerTest {
  void Customize(config::Config& cfg) override {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("plain-file"), "x", 0600));
    cfg.config_file = dir_.Join("plain-file/vantrell.env");
  }
};

TEST_F(UnwritableSettingsTest, FailedRewriteKeepsTheChange) {
  const auto w = Put(R"({"site_name":"Kept"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(server_->cfg()->site_name, "Kept");
  EXPECT_EQ(Audit().size(), 1u);
  bool logged = false;
  for (const auto& l : LogLines())
    logged = logged || l.find("WARN: failed to persist config to file: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SettingsHandlerTest, ReadShowsTheLiveRecord) {
  ASSERT_EQ(Put(R"({"cookie_secure":true})").code(), 200);
  http::Request r = Request("GET", "/api/v1/settings", "viewer");
  http::ResponseRecorder w;
  HandleGetSettings(*server_, w, r);
  auto doc = base::ParseJSON(w.body());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["data"]["cookie_secure"], true);
  EXPECT_EQ((*doc)["data"]["port"], 8080);
}

}  // namespace
}  // namespace vt::server
