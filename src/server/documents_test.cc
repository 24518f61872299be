/*
 * Pins the documents the panel serves for certificates, policy, the management gateway, the event
 * feed and the audit trail, in places down to the exact serialised text. The first tests call the
 * builder functions directly with hand-made postures and a fixed time. The ControlHandlersTest
 * cases send GET requests through the server's routes as a session of some role and read the
 * reply's data member. Within one such case, rows put in the store and records put in the audit
 * log show up in the requests that follow, so the order of steps matters.
 */
#include "server/documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "gateway/cert_manager.h"
#include "gateway/status.h"
#include "http/recorder.h"
#include "server/control_test_fixture.h"
#include "server/events.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

using base::Json;

// Passed in wherever a status depends on time, so the boundary cases are exact to the second and
// do not drift with the machine's clock.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// The 14-day mark is inclusive: exactly 14 days left is still expiring_soon, and one second more
// is healthy. Presence outranks the date, so an absent certificate with 100 days left is missing,
// not healthy.
TEST(CertificateStatusTest, Boundaries) {
  const auto day = std::chrono::hours(24);
  struct Case {
    std::string name;
    bool present;
    std::optional<base::Time> not_after;
    std::string status;
  };
  const Case cases[] = {
      {"absent", false, kNow + 100 * day, "missing"},
      {"no expiry", true, std::nullopt, "unknown"},
      {"expired an hour ago", true, kNow - std::chrono::hours(1), "expired"},
      {"13 days", true, kNow + 13 * day, "expiring_soon"},
      {"exactly 14 days", true, kNow + 14 * day, "expiring_soon"},
      {"14 days and a second", true, kNow + 14 * day + std::chrono::seconds(1), "healthy"},
      {"15 days", true, kNow + 15 * day, "healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateStatus(c.present, c.not_after, kNow), c.status);
  }
}

class MeshCertificateTest : public ::testing::Test {
 protected:
  vt::testing::TempDir dir_;
};

// Walks one directory through its states in order: no directory given, an empty directory, an
// unparsable file, a real certificate. Each step builds on the files left by the one before.
TEST_F(MeshCertificateTest, NoDirectoryGarbageAndARealCertificate) {
  MeshCertificateInfo none = ReadMeshCertificate("");
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.cert_file, "");
  EXPECT_EQ(none.key_file, "");

  // The paths are filled in although neither file exists, while an empty directory name above
  // leaves them empty too.
  MeshCertificateInfo missing = ReadMeshCertificate(dir_.path());
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(missing.cert_file, dir_.Join("mesh.crt"));
  EXPECT_EQ(missing.key_file, dir_.Join("mesh.key"));

  // The present flag says that the file is there, not that it parses. Text that is no certificate
  // leaves subject and expiry unset, which the document turns into status unknown and two nulls.
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("mesh.crt"), "not a certificate", 0644));
  MeshCertificateInfo garbage = ReadMeshCertificate(dir_.path());
  EXPECT_TRUE(garbage.present);
  EXPECT_FALSE(garbage.subject);
  EXPECT_FALSE(garbage.not_after);
  const Json doc = BuildCertificatesDocument(PanelPosture{.certificates = garbage}, kNow);
  EXPECT_EQ(doc["items"][0]["status"], "unknown");
  EXPECT_TRUE(doc["items"][0]["subject"].is_null());
  EXPECT_TRUE(doc["items"][0]["not_after"].is_null());

  vt::testing::FakeClock clock(kNow);
  gateway::CertificateOptions o;
  // The issuer works in its own subdirectory, so mesh.crt keeps the garbage text until the copy
  // below replaces it.
  o.state_dir = dir_.Join("ca");
  o.hosts = {"node.mesh"};
  o.subject_name = "Mesh Node";
  o.clock = &clock;
  auto state = gateway::EnsureCertificate(o);
  ASSERT_OK(state);
  // The overwrite option is needed because mesh.crt already exists from the garbage step; a plain
  // copy_file would fail on it.
  std::filesystem::copy_file(state->cert_path, dir_.Join("mesh.crt"),
                             std::filesystem::copy_options::overwrite_existing);
  MeshCertificateInfo real = ReadMeshCertificate(dir_.path());
  EXPECT_TRUE(real.present);
  EXPECT_EQ(real.subject, "Mesh Node");
  EXPECT_EQ(real.not_after, state->cert_not_after);
}

// The whole text is compared, so a renamed, added or dropped member fails here. The summary counts
// the one fixed item even when no certificate is found, and the unknown subject and expiry are
// written as null rather than left out.
TEST(CertificatesDocumentTest, MissingCertificateStillCountsOne) {
  PanelPosture p;
  p.mtls_mode = "disabled";
  const Json doc = BuildCertificatesDocument(p, kNow);
  EXPECT_EQ(*base::WriteJSON(doc),
            R"({"items":[{"cert_file":"","id":"mesh-runtime","key_file":"","mtls_mode":"disabled",)"
            R"("name":"Mesh Runtime Certificate","not_after":null,"present":false,)"
            R"("scope":"panel","status":"missing","subject":null,"tls_active":false}],)"
            R"("summary":{"count":1,"mtls_mode":"disabled","tls_enabled":false}})");
}

// The numbers are the sizes of each role's permission set, so granting or removing a permission
// means changing them here. A role outside the three known ones gets none.
TEST(PolicyDocumentTest, PermissionsPerRoleAndSurfaces) {
  struct Case {
    std::string role;
    size_t permissions;
  };
  for (const Case& c :
       std::vector<Case>{{"viewer", 13}, {"operator", 24}, {"admin", 27}, {"user", 0}}) {
    SCOPED_TRACE(c.role);
    auth::Session s;
    s.user_id = "u1";
    s.username = "ann";
    s.role = c.role;
    const Json doc = BuildPolicyDocument(&s, {}, false, {});
    EXPECT_EQ(doc["viewer"]["permissions"].size(), c.permissions);
    // The size of a JSON null or an empty array is 0 as well, so for the role without permissions
    // it is this line that proves an empty object.
    EXPECT_TRUE(doc["viewer"]["permissions"].is_object());
    EXPECT_EQ(doc["viewer"]["role"], c.role);
  }

  // A null session is accepted. The surfaces are checked by index, so their order is part of what
  // is pinned: cookies, mesh scope, one that succeeds here, then the resource counts. The ftp and
  // services counts are not set and come out as 0.
  const Json off = BuildPolicyDocument(nullptr, {}, false, {.domains = 2, .email = 5});
  EXPECT_EQ(off["surfaces"][0]["type"], "warning");
  EXPECT_EQ(off["surfaces"][0]["detail"], "Secure cookies are not enabled.");
  EXPECT_EQ(off["surfaces"][1]["type"], "warning");
  EXPECT_EQ(off["surfaces"][2]["type"], "success");
  EXPECT_EQ(off["surfaces"][3]["type"], "info");
  EXPECT_EQ(off["surfaces"][3]["detail"], "2 domains, 5 mailboxes, 0 FTP accounts.");
  EXPECT_EQ(*base::WriteJSON(off["resources"]), R"({"domains":2,"email":5,"ftp":0,"services":0})");
  EXPECT_EQ(*base::WriteJSON(off["capabilities"]),
            R"({"acl_api":false,"audit_api":true,"secrets_api":false})");

  // Only the mesh flag and the secure-cookie argument differ from the case above, and they change
  // surfaces 0 and 1.
  PanelPosture mesh;
  mesh.mesh_only_effective = true;
  const Json on = BuildPolicyDocument(nullptr, mesh, true, {});
  EXPECT_EQ(on["surfaces"][0]["detail"], "Secure cookies enabled for panel auth.");
  EXPECT_EQ(on["surfaces"][1]["type"], "success");
  EXPECT_EQ(on["surfaces"][1]["id"], "mesh-transport-scope");
}

// An empty address counts as listening everywhere, just like the IPv4 and IPv6 wildcards; a
// specific address is what makes the scope narrow.
TEST(MeshOnlyEffectiveTest, UnspecifiedAddressesAreBroad) {
  EXPECT_FALSE(MeshOnlyEffective(""));
  EXPECT_FALSE(MeshOnlyEffective("0.0.0.0"));
  EXPECT_FALSE(MeshOnlyEffective("::"));
  EXPECT_TRUE(MeshOnlyEffective("100.64.0.7"));
}

// The documents through the server's routes, each as a live session of a role (one account
// per role); the cron part of the node adds the stored jobs' runs to the feed.
class ControlHandlersTest : public ControlServerTest {
 protected:
  // Opens the role's session on first use and keeps it in sessions_, so repeated requests of one
  // role in a test run under the same account and session.
  Reply As(const std::string& role, const std::string& target) {
    auto it = sessions_.find(role);
    if (it == sessions_.end()) it = sessions_.emplace(role, SessionOf(role)).first;
    return SendAs(it->second, "GET", target);
  }
  // A status other than 200 is recorded as a failure without ending the test. A reply without a
  // data member gives a null Json, so the caller's own checks then fail too.
  Json Get(const std::string& target, const std::string& role) {
    const Reply r = As(role, target);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.is_object() && r.json.contains("data") ? r.json["data"] : Json();
  }
  // Records written into the server's audit log by a logger of the test's own.
  void LogSuccess(const std::string& event, const std::string& resource) {
    // The path has to be the log that the server reads, otherwise neither the feed nor the audit
    // trail would see the record.
    audit::AuditLogger log(dir_.Join("audit.log"), clock_);
    // The empty argument leaves the record without detail, so the feed falls back to the resource
    // for the body. The feed test relies on that, and on the actor being ann.
    log.LogSuccess(event, "u1", "ann", "127.0.0.1", resource, "", "http");
  }

  std::map<std::string, auth::Session> sessions_;
};

// Adds one source at a time and follows the totals: 2 posture events at first, then 1 cron run,
// then 1 audit record that only the admin sees, which makes 4.
TEST_F(ControlHandlersTest, EventFeedSourcesByRole) {
  // Plain HTTP on all addresses, no certificate, nothing run: the two posture events.
  Json feed = Get("/api/v1/events", "viewer");
  EXPECT_EQ(feed["pagination"]["total"], 2);
  EXPECT_EQ(feed["summary"]["posture_issues"], 2);

  // Job j1 ran and ended with exit code 2, so it becomes a warning. Job j2 has no last run and
  // must add nothing, which keeps cron_runs at 1.
  ASSERT_OK(
      store_->Exec("INSERT INTO cron_jobs (id, name, command, last_run_at, last_exit) "
                   "VALUES ('j1', 'nightly', 'true', '2026-01-02 03:04:05', 2), "
                   "('j2', 'never', 'true', NULL, 0)"));
  LogSuccess("login", "user:u1");

  feed = Get("/api/v1/events", "viewer");
  EXPECT_EQ(feed["summary"]["cron_runs"], 1);
  EXPECT_EQ(feed["summary"]["audit"], 0);  // the audit trail is for administrators only
  // The second path serves the same feed; the count of 4 is 2 posture events, 1 cron run and 1
  // audit record.
  feed = Get("/api/v1/logs/events", "admin");
  EXPECT_EQ(feed["summary"]["audit"], 1);
  EXPECT_EQ(feed["summary"]["count"], 4);
  EXPECT_EQ(feed["items"][0]["source"], "audit");  // the newest instant first
  // The posture events carry no time and sort last, so the run of 2026-01-02 comes directly after
  // the audit record.
  EXPECT_EQ(feed["items"][1]["id"], "cron:j1");
  EXPECT_EQ(feed["items"][1]["type"], "warning");

  feed = Get("/api/v1/events?limit=1&offset=0&source=audit", "admin");
  EXPECT_EQ(feed["pagination"]["limit"], 1);
  EXPECT_EQ(feed["items"][0]["actor"], "ann");
  EXPECT_EQ(feed["items"][0]["body"], "user:u1");
}

// The user goes in first, then the domains that name it as owner, then the mailbox and the FTP
// account that refer to those rows.
TEST_F(ControlHandlersTest, PolicyCountsTheStore) {
  ASSERT_OK(store_->Exec(
      "INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ann', 'x', 'admin')"));
  ASSERT_OK(
      store_->Exec("INSERT INTO domains (id, name, type, owner_id) VALUES "
                   "('d1', 'a.example', 'web', 'u1'), ('d2', 'b.example', 'web', 'u1')"));
  ASSERT_OK(
      store_->Exec("INSERT INTO email_accounts (id, domain_id, user_id, local_part, "
                   "password_hash) VALUES ('e1', 'd1', 'u1', 'x', 'h')"));
  ASSERT_OK(store_->Exec("INSERT INTO ftp_users (user_id, home_dir) VALUES ('u1', '/srv')"));
  const Json doc = Get("/api/v1/policy", "viewer");
  EXPECT_EQ(*base::WriteJSON(doc["resources"]), R"({"domains":2,"email":1,"ftp":1,"services":0})");
  // The viewer is the account that sent the request, not the user ann inserted above.
  EXPECT_EQ(doc["viewer"]["username"], "viewer-user");
  // The same 13 that PolicyDocumentTest expects for a viewer, here reached through a real session.
  EXPECT_EQ(doc["viewer"]["permissions"].size(), 13u);
  EXPECT_EQ(doc["surfaces"][3]["detail"], "2 domains, 1 mailboxes, 1 FTP accounts.");
}

// Asks the same running server before and after it is given a tracker. Without one the CA download
// is a 404, while the status route still answers 200 and reports disabled.
TEST_F(ControlHandlersTest, ManagementGateway) {
  const std::string ca_pem = "/api/v1/management/gateway/ca.pem";
  const Reply none = As("admin", ca_pem);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "management gateway is disabled");
  Json status = Get("/api/v1/management/gateway", "admin");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["status"], "disabled");

  gateway::CertificateOptions o;
  o.state_dir = dir_.Join("mgmt");
  o.hosts = {"127.0.0.1"};
  o.clock = &clock_;
  auto state = gateway::EnsureCertificate(o);
  ASSERT_OK(state);
  // The tracker is configured and given its certificate before the server receives it, so the
  // requests below find it complete.
  auto tracker = std::make_shared<gateway::Tracker>(clock_);
  tracker->Configure("127.0.0.1:8443", "", o.state_dir, o.hosts);
  tracker->SetCertificate(*state);
  server_->SetManagementGatewayStatus(tracker);

  const Reply w = As("admin", ca_pem);
  EXPECT_EQ(w.status, 200);
  // The download must equal the CA file on disk byte for byte, and the fingerprint header below
  // must match the one reported when the certificate was made.
  EXPECT_EQ(w.body, *base::ReadFile(state->ca_path));
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(w.headers.Get("Content-Disposition"),
            "attachment; filename=\"morvek-vantrell-management-ca.pem\"");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("X-Morvek-CA-Fingerprint-SHA256"), state->ca_fingerprint_sha256);
  status = Get("/api/v1/management/gateway", "admin");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["ca_export_available"], true);
}

TEST_F(ControlHandlersTest, AuditTrailReadsTheServersLog) {
  for (int i = 0; i < 3; ++i) {
    LogSuccess("ev" + std::to_string(i), "cron-job:" + std::to_string(i));
  }
  // All three records match the family and the limit cuts the page to two, so total stays 3 while
  // returned is 2. The last record written, ev2, comes first.
  const Json trail = Get("/api/v1/audit?limit=2&resource_family=cron-job", "admin");
  EXPECT_EQ(trail["pagination"]["total"], 3);
  EXPECT_EQ(trail["pagination"]["returned"], 2);
  EXPECT_EQ(trail["items"][0]["event"], "ev2");
  // The family is the part of the resource before the colon, as in cron-job:2, and the summary
  // counts all three matches rather than the two on the page.
  EXPECT_EQ(trail["summary"]["resource_families"]["cron-job"], 3);
}

}  // namespace
}  // namespace vt::server
