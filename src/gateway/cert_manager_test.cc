#include "gateway/cert_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>

#include "base/files.h"
#include "base/strings.h"
#include "gateway/cert_test_util.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Mode;
using testutil::Shell;
using testutil::X509Text;

constexpr auto kDay = std::chrono::hours(24);

class EnsureCertificateTest : public ::testing::Test {
 protected:
  // Whole seconds, as certificate times are.
  EnsureCertificateTest() : clock_(base::Time::FromUnix(1'800'000'000)) {}

  CertificateOptions Options(std::vector<std::string> hosts = {"node.example", "127.0.0.1"}) {
    CertificateOptions o;
    o.state_dir = dir_.Join("tls");
    o.hosts = std::move(hosts);
    o.subject_name = "Node Gateway";
    o.clock = &clock_;
    return o;
  }

  CertificateState Ensure(CertificateOptions o) {
    auto r = EnsureCertificate(std::move(o));
    EXPECT_OK(r);
    return r.has_value() ? *r : CertificateState{};
  }

  std::string Path(const std::string& name) { return dir_.Join("tls/" + name); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(EnsureCertificateTest, FreshDirectoryGetsCAAndLeafWithTheProfile) {
  const CertificateState s = Ensure(Options({"node.example", "::1", "127.0.0.1", "Localhost"}));
  EXPECT_TRUE(s.generated_ca);
  EXPECT_TRUE(s.generated_leaf);
  EXPECT_FALSE(s.rotated_leaf);
  EXPECT_EQ(s.ca_path, Path("morvek-management-ca.crt"));
  EXPECT_EQ(s.ca_key_path, Path("morvek-management-ca.key"));
  EXPECT_EQ(s.cert_path, Path("morvek-management.crt"));
  EXPECT_EQ(s.key_path, Path("morvek-management.key"));
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"127.0.0.1", "::1", "Localhost", "node.example"}));
  EXPECT_EQ(s.cert_not_before, clock_.Now() - std::chrono::minutes(5));
  EXPECT_EQ(s.cert_not_after, clock_.Now() + 397 * kDay);

  EXPECT_EQ(Mode(dir_.Join("tls")), 0700);
  EXPECT_EQ(Mode(s.ca_path), 0644);
  EXPECT_EQ(Mode(s.cert_path), 0644);
  EXPECT_EQ(Mode(s.ca_key_path), 0600);
  EXPECT_EQ(Mode(s.key_path), 0600);

  const std::string ca = X509Text(s.ca_path);
  EXPECT_THAT(ca, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(ca, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(ca, HasSubstr("Issuer: O = Morvek, CN = Node Gateway CA"));
  EXPECT_THAT(ca, HasSubstr("Subject: O = Morvek, CN = Node Gateway CA"));
  EXPECT_THAT(ca, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(ca,
              HasSubstr("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"));
  EXPECT_THAT(ca,
              HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_THAT(ca, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(ca, Not(HasSubstr("Subject Alternative Name")));

  const std::string leaf = X509Text(s.cert_path);
  EXPECT_THAT(leaf, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(leaf, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(leaf, HasSubstr("Issuer: O = Morvek, CN = Node Gateway CA"));
  EXPECT_THAT(leaf, HasSubstr("Subject: O = Morvek, CN = Node Gateway\n"));
  EXPECT_THAT(leaf, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(leaf, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(leaf, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server "
                              "Authentication\n"));
  EXPECT_THAT(leaf, HasSubstr("DNS:Localhost, DNS:node.example"));
  EXPECT_THAT(leaf, HasSubstr("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:Localhost, "
                              "DNS:node.example\n"));
  EXPECT_THAT(leaf, Not(HasSubstr("Basic Constraints")));

  // Validity as the openssl tool reads it.
  auto dates =
      Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + s.cert_path);
  EXPECT_EQ(dates.output, "notBefore=2027-01-15 07:55:00Z\nnotAfter=2028-02-16 08:00:00Z\n");
  dates = Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + s.ca_path);
  EXPECT_EQ(dates.output, "notBefore=2027-01-15 07:55:00Z\nnotAfter=2037-01-12 08:00:00Z\n");

  auto verify = Shell("openssl verify -CAfile " + s.ca_path +
                      " -attime 1800000000 -purpose "
                      "sslserver " +
                      s.cert_path);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr(": OK"));

  // Keys: SEC 1 PEM on P-256, matching their certificates.
  for (const auto& [key, cert] : {std::pair{s.key_path, s.cert_path}, {s.ca_key_path, s.ca_path}}) {
    SCOPED_TRACE(key);
    auto text = base::ReadFile(key);
    ASSERT_OK(text);
    EXPECT_TRUE(base::StartsWith(*text, "-----BEGIN EC PRIVATE KEY-----\n"));
    EXPECT_THAT(Shell("openssl ec -noout -text -in " + key).output,
                HasSubstr("ASN1 OID: prime256v1"));
    const auto from_key = Shell("openssl ec -pubout -in " + key).output;
    const auto from_cert = Shell("openssl x509 -noout -pubkey -in " + cert).output;
    EXPECT_THAT(from_key, HasSubstr(from_cert));
  }

  // Fingerprints match the openssl tool's form exactly.
  EXPECT_EQ(Shell("openssl x509 -noout -fingerprint -sha256 -in " + s.cert_path).output,
            "sha256 Fingerprint=" + s.cert_fingerprint_sha256 + "\n");
  EXPECT_EQ(Shell("openssl x509 -noout -fingerprint -sha256 -in " + s.ca_path).output,
            "sha256 Fingerprint=" + s.ca_fingerprint_sha256 + "\n");
  EXPECT_EQ(s.cert_fingerprint_sha256.size(), 95u);
  for (size_t i = 0; i < s.cert_fingerprint_sha256.size(); ++i) {
    const char ch = s.cert_fingerprint_sha256[i];
    EXPECT_TRUE(i % 3 == 2 ? ch == ':' : (std::isdigit(ch) || (ch >= 'A' && ch <= 'F'))) << i;
  }

  // No temporary files are left behind.
  EXPECT_EQ(Shell("ls -A " + dir_.Join("tls")).output,
            "morvek-management-ca.crt\nmorvek-management-ca.key\nmorvek-management.crt\n"
            "morvek-management.key\n");
}

TEST_F(EnsureCertificateTest, SecondCallReusesEverything) {
  const CertificateState first = Ensure(Options());
  const auto leaf_before = base::ReadFile(first.cert_path);
  const auto key_before = base::ReadFile(first.key_path);
  ASSERT_EQ(::chmod(dir_.Join("tls").c_str(), 0755), 0);
  clock_.Advance(kDay);

  const CertificateState second = Ensure(Options());
  EXPECT_FALSE(second.generated_ca);
  EXPECT_FALSE(second.generated_leaf);
  EXPECT_FALSE(second.rotated_leaf);
  EXPECT_EQ(second.ca_fingerprint_sha256, first.ca_fingerprint_sha256);
  EXPECT_EQ(second.cert_fingerprint_sha256, first.cert_fingerprint_sha256);
  EXPECT_EQ(second.cert_not_before, first.cert_not_before);
  EXPECT_EQ(second.cert_not_after, first.cert_not_after);
  EXPECT_EQ(second.hosts, first.hosts);
  EXPECT_EQ(*base::ReadFile(second.cert_path), *leaf_before);
  EXPECT_EQ(*base::ReadFile(second.key_path), *key_before);
  EXPECT_EQ(Mode(dir_.Join("tls")), 0700);  // Set again on every call.
}

TEST_F(EnsureCertificateTest, RenewalMarginOfThirtyDays) {
  const CertificateState first = Ensure(Options());

  clock_.Set(first.cert_not_after - 31 * kDay);
  CertificateState s = Ensure(Options());
  EXPECT_FALSE(s.generated_leaf);
  EXPECT_EQ(s.cert_fingerprint_sha256, first.cert_fingerprint_sha256);

  clock_.Set(first.cert_not_after - 30 * kDay);
  s = Ensure(Options());
  EXPECT_FALSE(s.generated_ca);
  EXPECT_TRUE(s.generated_leaf);
  EXPECT_TRUE(s.rotated_leaf);
  EXPECT_EQ(s.ca_fingerprint_sha256, first.ca_fingerprint_sha256);
  EXPECT_NE(s.cert_fingerprint_sha256, first.cert_fingerprint_sha256);
  EXPECT_EQ(s.cert_not_after, clock_.Now() + 397 * kDay);
  auto verify = Shell("openssl verify -CAfile " + s.ca_path + " -attime " +
                      std::to_string(clock_.Now().Unix()) + " " + s.cert_path);
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(EnsureCertificateTest, ExpiringCAReplacesCAAndAGoodLeaf) {
  const CertificateState first = Ensure(Options());
  // 3500 days on the CA has 150 days left: the expired leaf alone is replaced.
  clock_.Advance(3500 * kDay);
  const CertificateState middle = Ensure(Options());
  EXPECT_FALSE(middle.generated_ca);
  EXPECT_TRUE(middle.generated_leaf);

  // Thirty days before the CA's end: the CA goes, and the leaf with it though it has months left.
  clock_.Set(first.cert_not_before + std::chrono::minutes(5) + 3650 * kDay - 30 * kDay);
  const CertificateState last = Ensure(Options());
  EXPECT_TRUE(last.generated_ca);
  EXPECT_TRUE(last.generated_leaf);
  EXPECT_TRUE(last.rotated_leaf);
  EXPECT_NE(last.ca_fingerprint_sha256, first.ca_fingerprint_sha256);
  auto verify = Shell("openssl verify -CAfile " + last.ca_path + " -attime " +
                      std::to_string(clock_.Now().Unix()) + " " + last.cert_path);
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(EnsureCertificateTest, HostChangesAndFutureStart) {
  Ensure(Options({"node.example", "127.0.0.1"}));

  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    bool replaced;
  } cases[] = {
      {"mixed case is the same DNS entry", {"NODE.Example", "127.0.0.1"}, false},
      {"IPv4-mapped form is the same address", {"node.example", "::ffff:127.0.0.1"}, false},
      {"removing a host keeps the leaf", {"node.example"}, false},
      {"adding a host replaces the leaf", {"node.example", "127.0.0.1", "other.example"}, true},
  };
  // Each case starts from a fresh leaf for the first two hosts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(Path("morvek-management.crt").c_str()), 0);
    const CertificateState base_state = Ensure(Options({"node.example", "127.0.0.1"}));
    const CertificateState s = Ensure(Options(c.hosts));
    EXPECT_EQ(s.generated_leaf, c.replaced);
    EXPECT_EQ(s.rotated_leaf, c.replaced);
    EXPECT_EQ(s.cert_fingerprint_sha256 != base_state.cert_fingerprint_sha256, c.replaced);
    EXPECT_FALSE(s.generated_ca);
  }

  // A leaf that is not valid yet is replaced; the CA's start plays no part.
  ASSERT_EQ(::unlink(Path("morvek-management.crt").c_str()), 0);
  const CertificateState fresh = Ensure(Options());
  clock_.Advance(-std::chrono::hours(1));
  const CertificateState s = Ensure(Options());
  EXPECT_FALSE(s.generated_ca);
  EXPECT_TRUE(s.rotated_leaf);
  EXPECT_NE(s.cert_fingerprint_sha256, fresh.cert_fingerprint_sha256);
}

TEST_F(EnsureCertificateTest, LeafFromAnotherCAStaysWhenTheCAIsKept) {
  Ensure(Options());
  CertificateOptions other = Options();
  other.state_dir = dir_.Join("other");
  const CertificateState foreign = Ensure(other);
  for (const char* name : {"morvek-management.crt", "morvek-management.key"}) {
    auto bytes = base::ReadFile(dir_.Join(std::string("other/") + name));
    ASSERT_OK(base::WriteFileAtomic(Path(name), *bytes, 0600));
  }
  const CertificateState s = Ensure(Options());
  EXPECT_FALSE(s.generated_ca);
  EXPECT_FALSE(s.generated_leaf);
  EXPECT_EQ(s.cert_fingerprint_sha256, foreign.cert_fingerprint_sha256);
}

TEST_F(EnsureCertificateTest, UnusableFilesAreRegenerated) {
  // Keys in encodings other than SEC 1, and a certificate file led by a key block.
  struct Case {
    const char* name;
    const char* target;
    std::string command;  // Writes the replacement to stdout; {src} is the original file.
    bool new_ca;
    bool rotated;
  } cases[] = {
      {"PKCS#8 leaf key", "morvek-management.key", "openssl pkcs8 -topk8 -nocrypt -in {src}", false,
       false},
      {"Ed25519 leaf key", "morvek-management.key", "openssl genpkey -algorithm ed25519", false,
       false},
      {"key block in leaf certificate file", "morvek-management.crt",
       "cat {dir}/morvek-management.key", false, false},
      {"garbage leaf certificate", "morvek-management.crt", "echo not a certificate", false, false},
      {"leaf key of another pair", "morvek-management.key",
       "openssl ecparam -name prime256v1 -genkey -noout", false, true},
      {"PKCS#8 CA key", "morvek-management-ca.key", "openssl pkcs8 -topk8 -nocrypt -in {src}", true,
       true},
      {"leaf certificate in place of CA", "morvek-management-ca.crt",
       "cat {dir}/morvek-management.crt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CertificateState before = Ensure(Options());
    std::string cmd = c.command;
    const std::string src = Path(c.target);
    for (auto [token, value] : {std::pair{"{src}", src}, {"{dir}", dir_.Join("tls")}}) {
      if (size_t at = cmd.find(token); at != std::string::npos) cmd.replace(at, 5, value);
    }
    auto out = Shell(cmd);
    ASSERT_EQ(out.status, 0) << out.output;
    ASSERT_OK(base::WriteFileAtomic(src, out.output, 0600));

    const CertificateState s = Ensure(Options());
    EXPECT_EQ(s.generated_ca, c.new_ca);
    EXPECT_TRUE(s.generated_leaf);
    EXPECT_EQ(s.rotated_leaf, c.rotated);
    EXPECT_NE(s.cert_fingerprint_sha256, before.cert_fingerprint_sha256);
    auto verify =
        Shell("openssl verify -CAfile " + s.ca_path + " -attime 1800000000 " + s.cert_path);
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
}

TEST_F(EnsureCertificateTest, FileNamesKeepOnlyTheirLastElement) {
  CertificateOptions o = Options();
  o.ca_file_name = " ../../escape-ca.crt ";
  o.ca_key_file_name = "sub/dir/ca.key";
  o.cert_file_name = "..";
  o.key_file_name = "leaf.key/";
  o.state_dir = "  " + dir_.Join("tls") + "  ";
  const CertificateState s = Ensure(o);
  EXPECT_EQ(s.ca_path, Path("escape-ca.crt"));
  EXPECT_EQ(s.ca_key_path, Path("ca.key"));
  EXPECT_EQ(s.cert_path, Path("morvek-management.crt"));
  EXPECT_EQ(s.key_path, Path("leaf.key"));
  EXPECT_FALSE(base::FileExists(dir_.Join("escape-ca.crt")));
  EXPECT_EQ(Mode(s.ca_path), 0644);
}

TEST_F(EnsureCertificateTest, Errors) {
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("file"), "x", 0600));
  struct Case {
    const char* name;
    std::function<void(CertificateOptions&)> edit;
    std::string want;
  } cases[] = {
      {"blank hosts",
       [](CertificateOptions& o) {
         o.hosts = {" ", "[]"};
       },
       "at least one management certificate host is required"},
      {"state dir under a file",
       [&](CertificateOptions& o) {
         o.state_dir = dir_.Join("file/tls");
         o.label = " mesh protocol ";
       },
       "create mesh protocol TLS state directory: "},
      {"random source fails",
       [](CertificateOptions& o) {
         o.random = [](unsigned char*, size_t) -> base::Status {
           return base::Unavailable("entropy gone");
         };
       },
       "generate certificate serial: entropy gone"},
      {"host that is no IA5 text",
       [](CertificateOptions& o) {
         o.hosts = {
             "n\xc3\xb6"
             "de.example"};
       },
       "create management TLS certificate: host \"n\xc3\xb6"
       "de.example\" cannot be encoded as an "
       "IA5String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateOptions o = Options();
    c.edit(o);
    auto r = EnsureCertificate(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

TEST(NormalizeCertificateHostsTest, Rules) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {{"[::1]", "::1", "  ::1  "}, {"::1"}, ""},
      {{"localhost", "127.0.0.1", "Node"}, {"127.0.0.1", "Node", "localhost"}, ""},
      {{"Node", "node", "NODE"}, {"Node"}, ""},
      {{"fe80::1%eth0", " ", ""}, {"fe80::1%eth0"}, ""},
      {{"node:8443"}, {}, "management certificate host \"node:8443\" must not include a port"},
      {{"127.0.0.1:80"},
       {},
       "management certificate host \"127.0.0.1:80\" must not include a port"},
      {{"https://node"},
       {},
       "management certificate host \"https://node\" must be a DNS name or "
       "IP address"},
      {{"node/x"}, {}, "must be a DNS name or IP address"},
      {{"node\\x"}, {}, "must be a DNS name or IP address"},
      {{"ok", "bad:1", "worse/"}, {}, "\"bad:1\" must not include a port"},
      {{" ", "[", ""}, {}, "at least one management certificate host is required"},
      {{}, {}, "at least one management certificate host is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.in, ","));
    auto r = NormalizeCertificateHosts(c.in);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(ParseIPAddressTest, Forms) {
  IPAddress a, b;
  ASSERT_TRUE(ParseIPAddress("10.1.2.3", &a));
  ASSERT_TRUE(ParseIPAddress("::ffff:10.1.2.3", &b));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.IsV4());
  ASSERT_TRUE(ParseIPAddress("2001:db8::1", &a));
  EXPECT_FALSE(a.IsV4());
  for (const char* bad : {"", "10.1.2", "10.1.2.3%eth0", "::1%", "node", "1.2.3.4.5", "::g"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIPAddress(bad, nullptr));
  }
}

}  // namespace
}  // namespace vt::gateway
