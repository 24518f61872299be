/*
 * These tests send JSON bodies through ApplySettings on top of one fixed configuration and compare
 * the exact error text, or the two change flags and the resulting record. Tables hold the refused
 * and accepted bodies, and a counting resolver shows when a host name is looked up. The last test
 * reads the settings document of the same configuration and checks its size, its key order and
 * that secrets stay out of it.
 */
#include "config/settings_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/assert_ok.h"

namespace vt::config {
namespace {

using base::Json;

// The starting point that the expected results depend on. The token is set, while the coordinator
// URL and peer ID are left at their defaults, which is why the message for enabling mesh ingress
// names just those two as lacking.
Config Base() {
  Config c;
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

// The parse result is dereferenced unchecked, so a body has to be valid JSON. Without an
// environment the listener mode is "disabled" and names go to the system resolver.
base::Result<SettingsChange> Apply(std::string_view body, const SettingsEnv& env = {}) {
  return ApplySettings(Base(), *base::ParseJSON(body), env);
}

TEST(ApplySettingsTest, RefusedValues) {
  // With this listener "required" is still one step too strict, which shows that the message names
  // the running mode and not a fixed word.
  SettingsEnv optional_listener;
  optional_listener.listener_mtls_mode = "optional";
  struct Case {
    std::string body;
    std::string message;
    SettingsEnv env = {};
  };
  // Each body fails for one reason, and the text must match in full. The last two show that the
  // mesh check sees the finished record: enabling alone lacks the URL and peer ID, and clearing
  // the token in the same body adds "API token" to the list.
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
      // A sampling interval the next start would raise to 5 s is refused at save.
      {R"({"telemetry_interval_seconds":4})",
       "telemetry_interval_seconds must be between 5 and 86400"},
      {R"({"telemetry_interval_seconds":0})",
       "telemetry_interval_seconds must be between 5 and 86400"},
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
    // No name resolves here, so "zzz:53", neither an address nor holding a letter from a to f, is
    // refused without touching the network. The case is const, hence the copy of its environment.
    env.resolves = [](const std::string&) { return false; };
    auto r = Apply(c.body, env);
    // Has to be the stopping form, since the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Covers values that are accepted but change nothing, such as ignored keys and blank secrets,
// beside those that set one flag or both. Sending " disabled " while the mode is already
// "disabled" still counts as a change.
TEST(ApplySettingsTest, AcceptedValuesAndWhatCountsAsAChange) {
  struct Case {
    std::string body;
    bool changed, mesh;
    std::function<void(const Config&)> check;
  };
  // Where a secret and its clear key come together, the expected secret is empty although the new
  // value is written first in the body.
  const Case cases[] = {
      {R"({"port":1,"ftp_passive_start":2,"ftp_passive_end":3})", false, false,
       [](const Config& c) { EXPECT_EQ(c, Base()); }},
      {R"({"mesh_api_token":"  "})", false, false,
       [](const Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, "tok"); }},
      {R"({"backup_encryption_passphrase_clear":false,"backup_encryption_passphrase":""})", false,
       false, [](const Config& c) { EXPECT_EQ(c, Base()); }},
      {R"({"backup_encryption_passphrase":"new-passphrase","backup_encryption_passphrase_clear":true})",
       true, false, [](const Config& c) { EXPECT_EQ(c.backup_encryption_passphrase, ""); }},
      {R"({"mesh_api_token":"new","mesh_api_token_clear":true})", true, true,
       [](const Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, ""); }},
      {R"({"mesh_api_token":"new"})", true, true,
       [](const Config& c) { EXPECT_EQ(c.mesh_coordinator_api_token, "new"); }},
      {R"({"site_name":" Edge ","cookie_secure":true,"cors_allowed_origins":["HTTPS://Panel.Example:443/"]})",
       true, false,
       [](const Config& c) {
         EXPECT_EQ(c.site_name, "Edge");
         EXPECT_TRUE(c.cookie_secure);
         // The array becomes one string: scheme and host are lowercased, and port 443, the default
         // for https, and the closing slash are dropped.
         EXPECT_EQ(c.cors_allowed_origins, "https://panel.example");
       }},
      {R"({"mesh_ingress_enabled":false,"mesh_ingress_service_prefix":"Edge","mesh_ingress_address_family":"IPv6"})",
       true, true,
       [](const Config& c) {
         EXPECT_EQ(c.mesh_ingress_service_name_prefix, "Edge");
         EXPECT_EQ(c.mesh_ingress_address_family, "ipv6");
       }},
      {R"({"mtls_mode":" disabled "})", true, false,
       [](const Config& c) { EXPECT_EQ(c.mtls_mode, "disabled"); }},
      {R"({"project_port_start":20000,"project_port_end":20000,"project_default_cpu":1.5})", true,
       false,
       [](const Config& c) {
         // A start equal to the end is a valid range of one port. Both values lie above the old
         // end of 18999, so this also needs the range to be checked after both are stored.
         EXPECT_EQ(c.project_port_end, 20000);
         EXPECT_EQ(c.project_default_cpu, 1.5);
       }},
      {R"({"app_dir":"/srv/apps","dns_mesh_server":"10.0.0.53:53","dns_upstream":" 1.1.1.1 "})",
       true, false,
       [](const Config& c) {
         EXPECT_EQ(c.app_dir, "/srv/apps");
         EXPECT_EQ(c.dns_mesh_server, "10.0.0.53:53");
         EXPECT_EQ(c.dns_upstream, "1.1.1.1");
       }},
      {R"({"dns_mesh_server":"dns.mesh:53"})", true, false,
       [](const Config& c) { EXPECT_EQ(c.dns_mesh_server, "dns.mesh:53"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Apply(c.body);
    // Stops the test on an error, because the lines below read the result's value.
    ASSERT_OK(r);
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_EQ(r->mesh_changed, c.mesh);
    c.check(r->next);
  }
}

// Counts resolver calls over four values to pin down which of them get as far as a lookup.
TEST(ApplySettingsTest, ResolvesNamesOnlyWhenNeeded) {
  int lookups = 0;
  SettingsEnv env;
  env.resolves = [&](const std::string& host) {
    ++lookups;
    // The comparison also proves that the port is cut off first: the resolver is given "mx1", not
    // "mx1:53".
    return host == "mx1";
  };
  EXPECT_OK(Apply(R"({"dns_mesh_server":"mx1:53"})", env));
  EXPECT_FALSE(Apply(R"({"dns_mesh_server":"mx2:53"})", env));
  EXPECT_OK(Apply(R"({"dns_mesh_server":"[fd00::1]:53"})", env));  // hex letters: no lookup
  EXPECT_OK(Apply(R"({"dns_mesh_server":""})", env));
  // One lookup each for mx1 and mx2; the bracketed address and the empty text add none.
  EXPECT_EQ(lookups, 2);
}

// The base configuration has both secrets set, so the flags must be true while the values' own
// keys are absent.
TEST(SettingsDocumentTest, MembersAndSecrets) {
  const Json doc = SettingsDocument(Base());
  EXPECT_EQ(doc.size(), 37u);
  EXPECT_EQ(doc["mesh_api_token_set"], true);
  EXPECT_EQ(doc["backup_encryption_passphrase_set"], true);
  EXPECT_FALSE(doc.contains("mesh_api_token"));
  EXPECT_FALSE(doc.contains("backup_encryption_passphrase"));
  EXPECT_EQ(doc["mesh_ingress_required_scopes"],
            Json::array({"ingress:read", "ingress:write", "ingress:delete"}));
  // Starts empty, which sorts before any key with text in it, so the first comparison holds. The
  // strict less-than would also catch a repeated key.
  std::string prev;
  for (const auto& [k, v] : doc.items()) {
    EXPECT_LT(prev, k);
    prev = k;
  }
}

}  // namespace
}  // namespace vt::config
