/*
 * Checks how start-up chooses certificate host names, creates, keeps or renews the mesh
 * certificate, and sets up the management gateway's certificate and status. The host list tests
 * run tables of inputs, while the fixture tests work on real files in a temporary directory, with
 * a fake clock deciding what is close to expiry and a log sink capturing messages. Steps within a
 * fixture test build on each other: the certificate created first is what later steps keep, renew,
 * overwrite or serve, so their order matters.
 */
#include "gateway/startup_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "gateway/cert_test_util.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::gateway {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Mode;
using testutil::Shell;

constexpr auto kOneDay = std::chrono::hours(24);

TEST(SplitCSVTest, TrimsAndDropsEmpties) {
  EXPECT_THAT(SplitCSV(""), ElementsAre());
  EXPECT_THAT(SplitCSV("  "), ElementsAre());
  EXPECT_THAT(SplitCSV(" a , ,b,, c "), ElementsAre("a", "b", "c"));
}

TEST(CertificateHostsTest, ManagementList) {
  struct Case {
    const char* listen;
    const char* csv;
    const char* hostname;
    // Compared element by element, so order counts. Names sort by byte value, which puts "Node"
    // before "localhost" and "A.example" before "b.example".
    std::vector<std::string> want;
    // Null means the call must succeed; otherwise this is a fragment that the error message must
    // contain.
    const char* error;
  } cases[] = {
      {"0.0.0.0:8080", "", "node-7", {"localhost", "node-7"}, nullptr},
      {"0.0.0.0:8080", "", "", {"localhost"}, nullptr},
      {"[::]:8080", " ", "Node", {"Node", "localhost"}, nullptr},
      {"10.0.0.5:8080",
       "b.example, ,A.example",
       "node",
       {"10.0.0.5", "A.example", "b.example"},
       nullptr},
      {"[::1]:8443", "", "node", {"::1"}, nullptr},
      {" localhost:8443 ", "LOCALHOST", "node", {"localhost"}, nullptr},
      {":8443", "panel.example", "node", {"panel.example"}, nullptr},
      {"nohostport",
       "",
       "node",
       {},
       "management listen address must be host:port: address nohostport: missing port in address"},
      {"::1:8080", "", "node", {}, "too many colons in address"},
      {"0.0.0.0:8080", "panel.example:443", "node", {}, "must not include a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto r = ManagementCertificateHosts(c.listen, c.csv, c.hostname);
    if (c.error == nullptr) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      // Ends the test on an unexpected success, so error() is not called on a result that holds a
      // value.
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(CertificateHostsTest, MeshList) {
  struct Case {
    const char* listen;
    const char* csv;
    const char* peer;
    const char* hostname;
    std::vector<std::string> want;
  } cases[] = {
      {"0.0.0.0:8080", "", "", "node", {"127.0.0.1", "localhost", "node"}},
      {"10.0.0.5:8080",
       "",
       " peer7 ",
       "node",
       {"10.0.0.5", "127.0.0.1", "localhost", "node", "peer7.mesh.morvek.internal"}},
      // The configured spelling came first, so it stays.
      {"0.0.0.0:8080", "Node", "", "node", {"127.0.0.1", "Node", "localhost"}},
      // An address that does not split is skipped without an error.
      {"::1:8080", "", "", "", {"127.0.0.1", "localhost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto r = MeshProtocolCertificateHosts(c.listen, c.csv, c.peer, c.hostname);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

// Gives each test its own directories, a clock that moves only when told to, and the log text
// written so far. Tests edit settings_ between calls to play a configuration change across
// restarts.
class StartupTLSTest : public ::testing::Test {
 protected:
  // This instant is 2027-01-15 08:00:00 UTC, unrelated to the machine's time, so validity checks
  // must be made against clock_.
  StartupTLSTest() : clock_(base::Time::FromUnix(1'800'000'000)) {
    settings_.cert_dir = dir_.Join("certs");
    settings_.management_tls_state_dir = dir_.Join("mgmt");
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      base::MutexLock lock(mu_);
      log_ += line;
    });
  }
  // The sink captures `this`, so it is removed in the destructor body, which runs before mu_ and
  // log_ are destroyed.
  ~StartupTLSTest() override { base::SetLogSink(nullptr); }

  // A failure is recorded without stopping the test, because gtest's fatal assertions cannot be
  // used in a function that returns a value. The caller then sees a default result. Tests that
  // expect an error call EnsureMeshProtocolTLS directly.
  MeshTLSResult EnsureMesh() {
    auto r = EnsureMeshProtocolTLS(settings_, "0.0.0.0:8080", clock_, "node");
    EXPECT_OK(r);
    return r.has_value() ? std::move(*r) : MeshTLSResult{};
  }

  std::string Log() {
    base::MutexLock lock(mu_);
    return log_;
  }

  // Has openssl judge the chain at the fake clock's time through -attime; by default it would use
  // the machine's time and could find the certificate not yet valid or expired.
  std::string Verify(const std::string& ca, const std::string& cert) {
    return Shell("openssl verify -CAfile " + ca + " -attime " +
                 std::to_string(clock_.Now().Unix()) + " " + cert)
        .output;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  StartupTLSSettings settings_;
  base::Mutex mu_;
  std::string log_ VT_GUARDED_BY(mu_);
};

TEST_F(StartupTLSTest, MeshCertificateIsCreatedOnceThenKept) {
  settings_.mesh_tls_auto = false;
  EXPECT_EQ(EnsureMesh().action, MeshTLSAction::kSkipped);
  settings_.mesh_tls_auto = true;
  // A directory name made only of spaces counts as none, so the call is skipped even with the
  // automatic mode on.
  settings_.cert_dir = "  ";
  EXPECT_EQ(EnsureMesh().action, MeshTLSAction::kSkipped);
  settings_.cert_dir = dir_.Join("certs");

  const MeshTLSResult created = EnsureMesh();
  ASSERT_EQ(created.action, MeshTLSAction::kCreated);
  EXPECT_EQ(created.state.cert_path, dir_.Join("certs/mesh.crt"));
  EXPECT_EQ(created.state.key_path, dir_.Join("certs/mesh.key"));
  EXPECT_EQ(created.state.ca_path, dir_.Join("certs/mesh-ca.crt"));
  EXPECT_THAT(created.state.hosts, ElementsAre("127.0.0.1", "localhost", "node"));
  // Only the owner may enter, since the directory holds the private key.
  EXPECT_EQ(Mode(dir_.Join("certs")), 0700);
  EXPECT_THAT(testutil::X509Text(created.state.cert_path),
              HasSubstr("Subject: O = Morvek, CN = Morvek Mesh Protocol Services\n"));
  EXPECT_THAT(
      Log(),
      HasSubstr("[tls] mesh protocol certificate ready: " + dir_.Join("certs/mesh.crt") + "\n"));

  // Even 300 days on, more than the 30 days that trigger a renewal remain, so the same files are
  // kept.
  clock_.Advance(300 * kOneDay);
  const MeshTLSResult kept = EnsureMesh();
  EXPECT_EQ(kept.action, MeshTLSAction::kKept);
  EXPECT_EQ(MeshTLSFiles(settings_.cert_dir).cert_path, created.state.cert_path);

  // A certificate without its key is an error and does not lead to a new pair. MeshTLSFiles
  // likewise reports no certificate path unless both files exist.
  ASSERT_EQ(::unlink(created.state.key_path.c_str()), 0);
  auto r = EnsureMeshProtocolTLS(settings_, "0.0.0.0:8080", clock_, "node");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mesh TLS certificate is incomplete; expected both " +
                                     created.state.cert_path + " and " + created.state.key_path);
  EXPECT_EQ(MeshTLSFiles(settings_.cert_dir).cert_path, "");
}

TEST_F(StartupTLSTest, ExpiringMeshCertificateIsRenewedBySameCAForSameHosts) {
  settings_.mesh_tls_hosts = "smtp.example";
  const MeshTLSResult created = EnsureMesh();
  ASSERT_EQ(created.action, MeshTLSAction::kCreated);
  // The configuration changes later; renewal keeps the hosts the certificate already covers.
  settings_.mesh_tls_hosts = "other.example";

  struct Case {
    const char* name;
    // Positive values put the clock before the end and negative ones after it: -kOneDay gives
    // not_after plus one day, a leaf already expired.
    base::Duration before_end;  // Clock position relative to the current leaf's end.
    MeshTLSAction want;
  } cases[] = {
      {"31 days left", 31 * kOneDay, MeshTLSAction::kKept},
      {"30 days left", 30 * kOneDay, MeshTLSAction::kRenewed},
      {"expired a day ago", -kOneDay, MeshTLSAction::kRenewed},
  };
  // These two follow the leaf now on disk. The last case is therefore measured from the end of the
  // leaf that the "30 days left" case issued, not from the first one.
  base::Time not_after = created.state.cert_not_after;
  std::string fingerprint = created.state.cert_fingerprint_sha256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(not_after - c.before_end);
    const MeshTLSResult r = EnsureMesh();
    EXPECT_EQ(r.action, c.want);
    if (c.want != MeshTLSAction::kRenewed) continue;
    EXPECT_FALSE(r.state.generated_ca);
    EXPECT_TRUE(r.state.rotated_leaf);
    EXPECT_EQ(r.state.ca_fingerprint_sha256, created.state.ca_fingerprint_sha256);
    EXPECT_NE(r.state.cert_fingerprint_sha256, fingerprint);
    EXPECT_EQ(r.state.hosts, created.state.hosts);
    // The new term runs from the moment of renewal, not from the old end. Renewed with 30 days
    // left, the leaf ends 367 days after its predecessor would have.
    EXPECT_EQ(r.state.cert_not_after, clock_.Now() + 397 * kOneDay);
    // Uses the CA file from the first creation, so clients that already hold that CA accept the
    // renewed leaf.
    EXPECT_THAT(Verify(created.state.ca_path, r.state.cert_path), HasSubstr(": OK"));
    EXPECT_THAT(Log(), HasSubstr("[tls] mesh protocol certificate renewed: " + r.state.cert_path));
    not_after = r.state.cert_not_after;
    fingerprint = r.state.cert_fingerprint_sha256;
  }
  EXPECT_THAT(testutil::X509Text(dir_.Join("certs/mesh.crt")),
              HasSubstr("DNS:localhost, DNS:node, DNS:smtp.example"));
}

TEST_F(StartupTLSTest, ExpiringCertificateOfAnotherIssuerIsLeftAlone) {
  ASSERT_EQ(EnsureMesh().action, MeshTLSAction::kCreated);
  const std::string cert = dir_.Join("certs/mesh.crt");
  const std::string key = dir_.Join("certs/mesh.key");
  // Replaces the pair with a self-signed one that the mesh CA did not issue. openssl dates it from
  // the machine's real time, not from clock_.
  auto made = Shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 1 -subj /CN=operator -keyout " +
      key + " -out " + cert);
  ASSERT_EQ(made.status, 0) << made.output;
  const auto before = base::ReadFile(cert);

  // Based on real time for that reason: two days on, the one-day certificate has been expired for
  // about a day.
  clock_.Set(base::Time::Now() + 2 * kOneDay);
  EXPECT_EQ(EnsureMesh().action, MeshTLSAction::kExpiringForeign);
  // Byte equality shows that the operator's certificate is only warned about, not rewritten.
  EXPECT_EQ(*base::ReadFile(cert), *before);
  EXPECT_THAT(Log(), HasSubstr("[tls] WARNING: mesh protocol certificate " + cert));
}

TEST_F(StartupTLSTest, ManagementGateway) {
  Tracker tracker(clock_);
  // Off: the mesh files when both exist, else plain HTTP; the tracker stays disabled.
  auto r = SetupManagementGatewayTLS(settings_, "0.0.0.0:8080", tracker, clock_, "node");
  ASSERT_OK(r);
  EXPECT_EQ(r->cert_path, "");
  ASSERT_EQ(EnsureMesh().action, MeshTLSAction::kCreated);
  r = SetupManagementGatewayTLS(settings_, "0.0.0.0:8080", tracker, clock_, "node");
  ASSERT_OK(r);
  EXPECT_EQ(r->cert_path, dir_.Join("certs/mesh.crt"));
  EXPECT_EQ(r->key_path, dir_.Join("certs/mesh.key"));
  EXPECT_EQ(tracker.Status().status, "disabled");

  settings_.management_tls_enabled = true;
  // The address is rejected before the tracker is configured, so the failed call leaves it
  // disabled.
  r = SetupManagementGatewayTLS(settings_, "nohostport", tracker, clock_, "node");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("management listen address must be host:port"));
  EXPECT_FALSE(tracker.Status().enabled);

  // With native TLS on, the gateway uses its own pair from the state directory, although the mesh
  // files from the earlier step still exist.
  r = SetupManagementGatewayTLS(settings_, "127.0.0.1:8443", tracker, clock_, "node");
  ASSERT_OK(r);
  EXPECT_EQ(r->cert_path, dir_.Join("mgmt/morvek-management.crt"));
  EXPECT_EQ(r->key_path, dir_.Join("mgmt/morvek-management.key"));
  const Status s = tracker.Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.status, "warning");  // Until the listener reports.
  EXPECT_EQ(s.https_listen, "127.0.0.1:8443");
  EXPECT_EQ(s.tls_state_dir, dir_.Join("mgmt"));
  EXPECT_THAT(s.hosts, ElementsAre("127.0.0.1"));
  EXPECT_TRUE(s.generated_ca);
  EXPECT_TRUE(s.certificate_configured);
  EXPECT_EQ(s.ca_path, dir_.Join("mgmt/morvek-management-ca.crt"));
  EXPECT_THAT(testutil::X509Text(r->cert_path),
              HasSubstr("Subject: O = Morvek, CN = Morvek Vantrell Management Gateway\n"));
  EXPECT_THAT(
      Log(),
      HasSubstr("[gateway] native management gateway certificate ready: " + r->cert_path + "\n"));
}

TEST(MachineHostnameTest, MatchesTheSystem) {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps the last zero in place, as gethostname need not
  // terminate a name it truncates.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(MachineHostname(), base::TrimSpace(buf));
}

}  // namespace
}  // namespace vt::gateway
