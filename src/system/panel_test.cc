/*
 * Tests the panel builders from the single objects up to the whole document. The mesh ingress
 * cases use configurations put together by hand; the certificate cases use a temporary directory
 * that is empty, holds junk, or holds a certificate made on the spot, for which the openssl
 * command must be installed. The full document is then built for several literal bind targets and
 * for inputs left at their defaults. Several checks compare a complete object, so an extra key
 * fails them as much as a missing one.
 */
#include "system/panel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "gateway/cert_test_util.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::system {
namespace {

using base::Json;

// The three texts are the settings that the reason lists when they are missing. The address family
// is fixed, as the reasons don't depend on it.
config::Config MeshConfig(bool enabled, std::string url, std::string token, std::string peer) {
  config::Config c;
  c.mesh_ingress_enabled = enabled;
  c.mesh_coordinator_url = std::move(url);
  c.mesh_coordinator_api_token = std::move(token);
  c.mesh_peer_id = std::move(peer);
  c.mesh_ingress_address_family = "auto";
  return c;
}

TEST(PanelTest, MeshIngressReasons) {
  // Every branch of the reason is reached. Two rows share the one for missing settings: a token of
  // a single space counts as missing, and three missing settings show their order and the commas.
  struct Case {
    const char* name;
    std::optional<config::Config> cfg;
    bool client;
    std::string want;
  } cases[] = {
      {"no configuration", std::nullopt, false, "config is unavailable"},
      {"client", MeshConfig(true, "https://c", "t", "p"), true, "ready"},
      {"enabled without client", MeshConfig(true, "https://c", "t", "p"), false,
       "enabled but client is unavailable"},
      {"token missing", MeshConfig(false, "https://c", " ", "p"), false,
       "disabled until API token configured"},
      {"nothing set", MeshConfig(false, "", "", ""), false,
       "disabled until coordinator URL, API token, peer ID configured"},
      {"all set", MeshConfig(false, "https://c", "t", "p"), false, "disabled by configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the optional into the pointer the builder takes, null for the row without a
    // configuration.
    const Json doc = MeshIngressStatusJSON(c.cfg ? &*c.cfg : nullptr, c.client);
    EXPECT_EQ(doc["reason"], c.want);
    EXPECT_EQ(doc["ready"], c.client);
    EXPECT_EQ(doc["configured"], c.client);
  }
  config::Config secret = MeshConfig(true, "https://c", "tok-very-secret", "p");
  secret.mesh_coordinator_insecure_tls = true;
  const Json doc = MeshIngressStatusJSON(&secret, true);
  // Searches the whole serialized document and not one field, so the token would be found under
  // whatever key it appeared.
  EXPECT_EQ(doc.dump().find("tok-very-secret"), std::string::npos);
  EXPECT_EQ(doc["api_token_set"], true);
  EXPECT_EQ(doc["coordinator_insecure_tls"], true);
  // JSON arrays compare element by element, so the order of the scopes is checked as well.
  EXPECT_EQ(doc["required_scopes"], Json({"ingress:read", "ingress:write", "ingress:delete"}));
}

class CertificateTest : public ::testing::Test {
 protected:
  // Points at the fixture's directory, which is fresh for each test; a test creates the
  // certificate and key files it needs.
  config::Config Cfg() {
    config::Config c;
    c.cert_dir = dir_.path();
    c.mesh_tls_auto = true;
    return c;
  }
  testing::TempDir dir_;
};

TEST_F(CertificateTest, NoDirectoryOrNoFiles) {
  config::Config c;
  Json doc = CertificatesJSON(&c, base::Time::Now());
  // Without a certificate directory the result is exactly these six keys, with no file names.
  EXPECT_EQ(doc, Json::parse(R"({"present":false,"key_present":false,"auto_managed":false,)"
                             R"("cert_file":"","key_file":"","ca_file":""})"));
  // With a directory but no files in it, the paths are still reported, while "present" stays
  // false.
  c = Cfg();
  doc = CertificatesJSON(&c, base::Time::Now());
  EXPECT_EQ(doc["cert_file"], dir_.Join("mesh.crt"));
  EXPECT_EQ(doc["ca_file"], dir_.Join("mesh-ca.crt"));
  EXPECT_EQ(doc["present"], false);
  EXPECT_EQ(doc["auto_managed"], true);
}

TEST_F(CertificateTest, NotPEMIsPresentWithoutDetails) {
  // The temporary stream closes at the end of the statement, so the text is written before the
  // builder reads it. No key is created, hence key_present is false below.
  std::ofstream(dir_.Join("mesh.crt")) << "not a certificate\n";
  const config::Config c = Cfg();
  const Json doc = CertificatesJSON(&c, base::Time::Now());
  EXPECT_EQ(doc["present"], true);
  EXPECT_EQ(doc["key_present"], false);
  EXPECT_FALSE(doc.contains("subject"));
  EXPECT_FALSE(doc.contains("not_after"));
}

TEST_F(CertificateTest, DetailsAndExpiry) {
  // The certificate is self-signed, which is why subject and issuer are both node-7 below. -nodes
  // leaves the key without a passphrase, so the command doesn't stop to ask for one.
  const auto made = gateway::testutil::Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=node-7 -addext subjectAltName=DNS:node-7.mesh,IP:100.64.0.7,IP:fd00::7 "
      "-keyout " +
      dir_.Join("mesh.key") + " -out " + dir_.Join("mesh.crt"));
  ASSERT_EQ(made.status, 0) << made.output;
  const config::Config c = Cfg();
  Json doc = CertificatesJSON(&c, base::Time::Now());
  EXPECT_EQ(doc["present"], true);
  EXPECT_EQ(doc["key_present"], true);
  EXPECT_EQ(doc["subject"], "node-7");
  EXPECT_EQ(doc["issuer"], "node-7");
  EXPECT_EQ(doc["dns_names"], Json({"node-7.mesh"}));
  EXPECT_EQ(doc["ip_addresses"], Json({"100.64.0.7", "fd00::7"}));
  EXPECT_EQ(doc["expired"], false);
  const int64_t left = doc["seconds_until_expiration"];
  // Two days are 172800 seconds; the margin of 120 covers the time between making the certificate
  // and reading the clock.
  EXPECT_NEAR(left, 2 * 86400, 120);

  // Seen a day after its expiry.
  auto not_after = base::ParseRFC3339(doc["not_after"].get<std::string>());
  ASSERT_OK(not_after);
  // The expiry is taken from the document and the clock is not read again, so the difference is
  // exactly minus one day and needs no margin.
  doc = CertificatesJSON(&c, *not_after + std::chrono::hours(24));
  EXPECT_EQ(doc["expired"], true);
  EXPECT_EQ(doc["seconds_until_expiration"], -86400);
  doc = CertificatesJSON(&c, *not_after);
  EXPECT_EQ(doc["expired"], true) << "not after is not later than now";
}

TEST(PanelStatusTest, BindHostAndCapabilities) {
  // An empty target resolves to the IPv4 wildcard, so it is not mesh-only. Loopback is, since the
  // flag excludes just the wildcards and unresolved hosts.
  struct Case {
    std::string bind;
    std::string host;
    bool mesh_only;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0", "0.0.0.0", false},
      {"", "0.0.0.0", false},
      {"::", "::", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bind);
    config::Config c;
    c.bind_interface = k.bind;
    c.mtls_mode = "disabled";
    // The members not named keep their defaults. The unset time does no harm, as no certificate
    // directory is set and so no expiry is computed.
    PanelInputs in{.cfg = &c, .http_addr = "127.0.0.1:8443"};
    const Json doc = BuildPanelStatus(in);
    EXPECT_EQ(doc["bind_target"], k.bind);
    EXPECT_EQ(doc["bind_host"], k.host);
    EXPECT_EQ(doc["mesh_only_effective"], k.mesh_only);
  }
  // Default inputs carry a null configuration, so this runs the fallback of each builder at once.
  const Json none = BuildPanelStatus({});
  EXPECT_EQ(none["mtls_mode"], "disabled");
  EXPECT_EQ(none["capabilities"]["mesh_mtls"], false);
  EXPECT_EQ(none["capabilities"]["external_ingress"], true);
  EXPECT_EQ(none["capabilities"]["protocol_tls"], false);
  EXPECT_EQ(none["mesh_ingress"]["reason"], "config is unavailable");
  EXPECT_EQ(none["version"], "dev");
  EXPECT_EQ(none["update"], Json::parse(R"({"current":"dev","available":false})"));

  update::Status st;
  st.current = "1.2.0";
  st.latest = "1.3.0";
  st.available = true;
  // The exact comparison below shows that this text doesn't reach the document, and that the empty
  // channel and check time leave no keys.
  st.error = "hidden";
  const Json upd = UpdateJSON("1.2.0", st);
  EXPECT_EQ(upd, Json::parse(R"({"current":"1.2.0","latest":"1.3.0","available":true})"));

  // Checks switched off: said so, beside the time of the checker's turn.
  update::Status off;
  off.current = "1.2.0";
  off.checked_at = "2026-12-17T20:00:00Z";
  // Only this value of the error switches on checks_off; the "hidden" error above did not.
  off.error = std::string(update::kChecksOffError);
  EXPECT_EQ(UpdateJSON("1.2.0", off),
            Json::parse(R"({"current":"1.2.0","checked_at":"2026-12-17T20:00:00Z",)"
                        R"("available":false,"checks_off":true})"));
}

}  // namespace
}  // namespace vt::system
