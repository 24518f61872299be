/*
 * Drives a Tracker through configuration, certificate and listener reports, and checks the
 * snapshots, the exact JSON text and the CA export. A fake clock stands still unless a test moves
 * it, which makes countdowns and update times exact. Most checks need Configure first, then
 * SetCertificate, then a listener report, since the verdict stays "disabled" or "warning" until
 * all three have happened.
 */
#include "gateway/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::gateway {
namespace {

using ::testing::HasSubstr;

class TrackerTest : public ::testing::Test {
 protected:
  // The extra quarter second makes rounding visible, both in the countdown and in the fraction
  // printed for updated_at.
  TrackerTest() : clock_(base::Time::FromUnix(1'800'000'000, 250'000'000)), tracker_(clock_) {}

  // Ends 99.75 seconds after the fixture's starting time. No file is written, so the paths are
  // only names until a test creates one. Its hosts differ from the {"node"} passed to Configure,
  // which shows whose list a snapshot carries.
  CertificateState GoodCertificate() {
    CertificateState s;
    s.ca_path = dir_.Join("ca.crt");
    s.ca_key_path = dir_.Join("ca.key");
    s.cert_path = dir_.Join("leaf.crt");
    s.key_path = dir_.Join("leaf.key");
    s.hosts = {"127.0.0.1", "node"};
    s.ca_fingerprint_sha256 = "AA:BB";
    s.cert_fingerprint_sha256 = "CC:DD";
    s.cert_not_before = base::Time::FromUnix(1'799'000'000);
    s.cert_not_after = base::Time::FromUnix(1'800'000'100);
    s.generated_leaf = true;
    return s;
  }

  // Leaves the HTTPS listener at "unknown", so the verdict is "warning" until the test reports a
  // status.
  void ConfigureWithCertificate(std::string_view redirect = "") {
    tracker_.Configure("127.0.0.1:8443", redirect, dir_.path(), {"node"});
    tracker_.SetCertificate(GoodCertificate());
  }

  testing::TempDir dir_;
  // Declared before tracker_, whose constructor reads the clock and keeps a reference to it.
  testing::FakeClock clock_;
  Tracker tracker_;
};

TEST_F(TrackerTest, FreshTrackerIsDisabled) {
  const Status s = tracker_.Status();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.status, "disabled");
  EXPECT_EQ(s.https_status, "disabled");
  // Compares the whole text to pin down which keys appear. Unset times print as year 1 and are not
  // left out. DisabledStatus differs in lacking "https_status" and in having an unset updated_at.
  EXPECT_EQ(*base::WriteJSON(StatusToJSON(s)),
            R"({"enabled":false,"status":"disabled","cert_not_before":"0001-01-01T00:00:00Z",)"
            R"("cert_not_after":"0001-01-01T00:00:00Z","https_status":"disabled",)"
            R"("updated_at":"2027-01-15T08:00:00.25Z","ca_export_available":false,)"
            R"("certificate_configured":false})");
  EXPECT_EQ(*base::WriteJSON(StatusToJSON(DisabledStatus())),
            R"({"enabled":false,"status":"disabled","cert_not_before":"0001-01-01T00:00:00Z",)"
            R"("cert_not_after":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("ca_export_available":false,"certificate_configured":false})");
}

TEST_F(TrackerTest, VerdictFollowsConfigurationCertificateAndListener) {
  tracker_.Configure("127.0.0.1:8443", "", dir_.path(), {"node"});
  EXPECT_EQ(tracker_.Status().status, "warning");  // No certificate yet.
  EXPECT_EQ(tracker_.Status().https_status, "unknown");
  EXPECT_EQ(tracker_.Status().http_redirect_status, "disabled");
  tracker_.SetCertificate(GoodCertificate());

  // Rows run in order on one tracker, so each starts from the state the previous one left. "OK" in
  // capitals is not recognised and lowers the verdict to "warning"; "metrics" changes only
  // last_error; "bogus" resets the HTTPS state to "unknown" but keeps that error.
  struct Step {
    // Null means no report is sent, and the row checks the state as it stands.
    const char* listener;
    const char* status;
    const char* message;
    const char* verdict;
    const char* https_status;
    const char* last_error;
  } steps[] = {
      {nullptr, nullptr, nullptr, "warning", "unknown", ""},
      {"https", "ok", "listener started", "ok", "ok", ""},
      {"https", "degraded", "bind: address in use", "degraded", "degraded", "bind: address in use"},
      {"https", "ok", "listener started", "ok", "ok", ""},
      {"https", "OK", "shouting", "warning", "unknown", ""},
      {"https", "ok", "again", "ok", "ok", ""},
      {"metrics", "degraded", "other listener", "ok", "ok", "other listener"},
      {"https", "bogus", "x", "warning", "unknown", "other listener"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.listener ? step.listener : "-") + " " +
                 (step.status ? step.status : "-"));
    if (step.listener != nullptr) {
      // Makes each report's updated_at distinct. The seven reports use 7 of the 99.75 seconds
      // left, so expiry does not affect the verdicts.
      clock_.Advance(std::chrono::seconds(1));
      tracker_.SetListenerStatus(step.listener, step.status, step.message);
    }
    const Status s = tracker_.Status();
    EXPECT_EQ(s.status, step.verdict);
    EXPECT_EQ(s.https_status, step.https_status);
    EXPECT_EQ(s.last_error, step.last_error);
    if (step.listener != nullptr) {
      EXPECT_EQ(s.updated_at, clock_.Now());
    }
  }
  const Status s = tracker_.Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.https_message, "x");
  EXPECT_TRUE(s.ca_export_available);
  EXPECT_TRUE(s.certificate_configured);
  // The certificate's list, not the single "node" given to Configure.
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"127.0.0.1", "node"}));
}

TEST_F(TrackerTest, CertificateRules) {
  ConfigureWithCertificate();
  tracker_.SetListenerStatus("https", "ok", "listener started");
  EXPECT_EQ(tracker_.Status().seconds_until_expiration, 99);  // Truncated toward zero.

  // Expiry shows at the next read, without any update, and drops the countdown.
  clock_.Set(base::Time::FromUnix(1'800'000'100));
  // The clock now equals cert_not_after exactly, and the end itself already counts as expired.
  Status s = tracker_.Status();
  EXPECT_EQ(s.status, "degraded");
  EXPECT_EQ(s.seconds_until_expiration, 0);
  EXPECT_FALSE(StatusToJSON(s).contains("seconds_until_expiration"));

  // Without a CA fingerprint the verdict is "warning" whatever the listener says.
  clock_.Set(base::Time::FromUnix(1'800'000'000));
  CertificateState no_ca = GoodCertificate();
  no_ca.ca_fingerprint_sha256.clear();
  // Dropping only the key path is enough to make certificate_configured false, although cert_path
  // is still set.
  no_ca.key_path.clear();
  tracker_.SetCertificate(no_ca);
  s = tracker_.Status();
  EXPECT_EQ(s.status, "warning");
  EXPECT_FALSE(s.certificate_configured);
}

TEST_F(TrackerTest, RedirectListenerMustBeOkToo) {
  ConfigureWithCertificate("127.0.0.1:8080");
  tracker_.SetListenerStatus("https", "ok", "listener started");
  // Configure chose "unknown" because a redirect address was given; without one it would be
  // "disabled" and would not hold the verdict back.
  EXPECT_EQ(tracker_.Status().http_redirect_status, "unknown");
  EXPECT_EQ(tracker_.Status().status, "warning");
  tracker_.SetListenerStatus("http_redirect", "ok", "redirecting");
  EXPECT_EQ(tracker_.Status().status, "ok");
  EXPECT_EQ(tracker_.Status().http_redirect_message, "redirecting");
}

TEST_F(TrackerTest, DocumentKeysAndOrder) {
  ConfigureWithCertificate();
  tracker_.SetListenerStatus("https", "degraded", "boom");
  const auto text = base::WriteJSON(StatusToJSON(tracker_.Status()));
  ASSERT_OK(text);
  // The text also shows what is left out: the empty redirect address and message, and the false
  // generated_ca and rotated_leaf flags.
  EXPECT_EQ(*text,
            R"({"enabled":true,"status":"degraded","https_listen":"127.0.0.1:8443",)"
            R"("tls_state_dir":")" +
                dir_.path() +
                R"(","hosts":["127.0.0.1","node"],)"
                R"("ca_path":")" +
                dir_.Join("ca.crt") + R"(","cert_path":")" + dir_.Join("leaf.crt") +
                R"(","ca_fingerprint_sha256":"AA:BB",)"
                R"("cert_fingerprint_sha256":"CC:DD","cert_not_before":"2027-01-03T18:13:20Z",)"
                R"("cert_not_after":"2027-01-15T08:01:40Z","generated_leaf":true,)"
                R"("https_status":"degraded","https_message":"boom",)"
                R"("http_redirect_status":"disabled","last_error":"boom",)"
                R"("updated_at":"2027-01-15T08:00:00.25Z","ca_export_available":true,)"
                R"("certificate_configured":true,"seconds_until_expiration":99})");
}

// Passes through the failures in the order CAPEM checks them: disabled, no CA path, unreadable
// file. Only then does it succeed.
TEST_F(TrackerTest, CAPEM) {
  auto r = tracker_.CAPEM();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "management gateway is disabled");

  tracker_.Configure("127.0.0.1:8443", "", dir_.path(), {"node"});
  r = tracker_.CAPEM();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "management gateway CA is not configured");

  CertificateState s = GoodCertificate();
  // The "sub" directory does not exist, so the path works only once cleaned. The error below names
  // the cleaned path, and the later read finds ca.crt through it.
  s.ca_path = dir_.path() + "/sub/../ca.crt";
  tracker_.SetCertificate(s);
  r = tracker_.CAPEM();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + dir_.Join("ca.crt") + ": No such file or directory");

  // The doubled newline at the end would expose any trimming or reformatting of the file's bytes.
  const std::string bytes = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n\n";
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("ca.crt"), bytes, 0644));
  r = tracker_.CAPEM();
  ASSERT_OK(r);
  EXPECT_EQ(r->pem, bytes);
  EXPECT_EQ(r->fingerprint, "AA:BB");
}

TEST_F(TrackerTest, ListenerSinkIsFoundOnTheProvider) {
  std::unique_ptr<StatusProvider> provider = std::make_unique<Tracker>(clock_);
  // Takes the same route as the listener, which knows only a StatusProvider and looks for the sink
  // by dynamic_cast.
  auto* sink = dynamic_cast<ListenerStatusSink*>(provider.get());
  ASSERT_NE(sink, nullptr);
  sink->SetListenerStatus("https", "degraded", "configure TLS: bad");
  EXPECT_EQ(provider->Status().last_error, "configure TLS: bad");
  // The error is recorded, but being disabled outranks a degraded listener in the verdict.
  EXPECT_EQ(provider->Status().status, "disabled");  // Never configured.
}

}  // namespace
}  // namespace vt::gateway
