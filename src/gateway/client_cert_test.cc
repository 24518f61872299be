/*
 * Runs the client certificate check against real certificates that the openssl command line makes
 * in a temporary directory. SetUp prepares two unrelated CAs, one through EnsureCertificate and
 * one self-signed; the tests issue leaves from them, convert these to DER and compare the verdict
 * and the error text. Between them the tests cover which CAs and key usages are accepted, validity
 * at a clock that is passed in, and when the CA file is read again.
 */
#include "gateway/client_cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "gateway/cert_manager.h"
#include "gateway/cert_test_util.h"
#include "testing/assert_ok.h"
#include "testing/bytes_read.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::gateway {
namespace {

using ::testing::HasSubstr;
using testutil::Shell;

// Contents for openssl's -extfile, one extension to a line. The three leaf variants differ only in
// extended key usage: client, server, or none listed.
constexpr char kClientExt[] = "keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
constexpr char kServerExt[] = "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
constexpr char kNoEKUExt[] = "keyUsage=critical,digitalSignature\n";
// Gives Issue a certificate that may itself sign others, which the two intermediate cases need.
constexpr char kCAExt[] = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";

class VerifyClientCertificateTest : public ::testing::Test {
 protected:
  // Holds file paths, not contents. Issue returns the same type for leaves, so a value of this
  // type need not be an authority.
  struct CA {
    std::string cert;
    std::string key;
  };

  void SetUp() override {
    // The node's own CA, as EnsureCertificate makes it.
    CertificateOptions o;
    o.state_dir = dir_.Join("mesh");
    o.hosts = {"localhost"};
    o.subject_name = "Mesh";
    auto state = EnsureCertificate(o);
    ASSERT_OK(state);
    mesh_ = {state->ca_path, state->ca_key_path};
    other_ = SelfSignedCA("other");
  }

  // The name becomes the file stem and the subject, and goes unquoted into the command line, so it
  // has to be a plain word.
  CA SelfSignedCA(const std::string& name) {
    CA ca{dir_.Join(name + ".crt"), dir_.Join(name + ".key")};
    Must(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "
        "/CN=" +
        name + " -keyout " + ca.key + " -out " + ca.cert +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    return ca;
  }

  // Issues a certificate for `cn` signed by `ca` with the extensions `ext`; returns its paths.
  CA Issue(const CA& ca, const std::string& cn, const char* ext, int days = 10) {
    // Files are named after `cn`, so a second certificate with the same name in one test
    // overwrites the first. "other" is taken by the CA from SetUp.
    const std::string base = dir_.Join(cn);
    Must("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn +
         " -keyout " + base + ".key -out " + base + ".csr");
    // The CA signs the request from the step above, taking the extensions from a file written just
    // before. Every certificate gets serial 7, so a serial does not tell them apart.
    Must("openssl x509 -req -in " + base + ".csr -CA " + ca.cert + " -CAkey " + ca.key +
         " -set_serial 7 -days " + std::to_string(days) + " -extfile " + Write(cn + ".ext", ext) +
         " -out " + base + ".crt");
    return {base + ".crt", base + ".key"};
  }

  std::string DER(const CA& cert) {
    const std::string out = cert.cert + ".der";
    Must("openssl x509 -in " + cert.cert + " -outform DER -out " + out);
    return *base::ReadFile(out);
  }

  // Replaces the file through a rename, so writing an existing name gives it a new inode. The
  // cache test counts on this.
  std::string Write(const std::string& name, std::string_view text) {
    const std::string path = dir_.Join(name);
    EXPECT_OK(base::WriteFileAtomic(path, text, 0644));
    return path;
  }

  // ASSERT_EQ leaves only this function: the caller goes on after a failed command, with the
  // failure and the command's output already recorded.
  void Must(const std::string& cmd) {
    auto r = Shell(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }

  testing::TempDir dir_;
  CA mesh_;
  CA other_;
};

// An anchor need not be self-signed: a leaf signed by the intermediate passes when the CA file is
// that intermediate, and fails when the client merely sends the intermediate along. The row that
// uses mesh_.key as CA file has readable PEM without a certificate block, so loading succeeds and
// parsing is what fails.
TEST_F(VerifyClientCertificateTest, AcceptsOnlyClientCertificatesOfTheFileCAs) {
  const CA intermediate = Issue(mesh_, "intermediate", kCAExt);
  // The issuing CA comes second, so a reader that stopped at the first certificate would fail this
  // case.
  const std::string both =
      Write("both.pem", *base::ReadFile(other_.cert) + *base::ReadFile(mesh_.cert));
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string ca_file;
    std::string error;  // Empty: accepted.
  } cases[] = {
      {"client cert of the node's CA", {DER(Issue(mesh_, "peer-1", kClientExt))}, mesh_.cert, ""},
      {"no extended key usage", {DER(Issue(mesh_, "peer-2", kNoEKUExt))}, mesh_.cert, ""},
      {"second CA in the file", {DER(Issue(mesh_, "peer-3", kClientExt))}, both, ""},
      {"another CA",
       {DER(Issue(other_, "stranger", kClientExt))},
       mesh_.cert,
       "client certificate not issued by MeshCA: unable to get local issuer certificate"},
      {"server-only usage",
       {DER(Issue(mesh_, "server-only", kServerExt))},
       mesh_.cert,
       "client certificate not issued by MeshCA: unsuitable certificate purpose"},
      {"intermediate sent by the client is not trusted",
       {DER(Issue(intermediate, "via-intermediate", kClientExt)), DER(intermediate)},
       mesh_.cert,
       "client certificate not issued by MeshCA"},
      {"intermediate listed in the file is trusted",
       {DER(Issue(intermediate, "via-listed", kClientExt))},
       intermediate.cert,
       ""},
      {"empty chain", {}, mesh_.cert, "empty certificate chain or leaf"},
      {"empty leaf", {""}, mesh_.cert, "empty certificate chain or leaf"},
      {"leaf is no certificate", {"garbage"}, mesh_.cert, "parse client certificate"},
      {"missing CA file",
       {DER(Issue(mesh_, "peer-4", kClientExt))},
       dir_.Join("absent.pem"),
       "failed to load MeshCA cert: open " + dir_.Join("absent.pem") + ": No such file"},
      {"CA file without certificates",
       {DER(Issue(mesh_, "peer-5", kClientExt))},
       mesh_.key,
       "failed to parse MeshCA cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No clock is passed, so real time applies; the leaves are issued for 10 days from now.
    base::Status st = VerifyClientCertificate(c.chain, c.ca_file);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      // A substring is enough because some rows give only the start of the message, such as the
      // one for the intermediate sent by the client.
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }
}

TEST_F(VerifyClientCertificateTest, ChecksValidityAtTheClocksTime) {
  const std::string leaf = DER(Issue(mesh_, "peer", kClientExt, 10));
  testing::FakeClock clock(base::Time::Now());
  EXPECT_OK(VerifyClientCertificate({leaf}, mesh_.cert, clock));
  // The leaf lasts 10 days and the clock moves 11, one day past its end. System time has not
  // moved, so the refusal shows that the passed clock decides, and that an earlier success is not
  // remembered.
  clock.Advance(std::chrono::hours(24 * 11));
  base::Status st = VerifyClientCertificate({leaf}, mesh_.cert, clock);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("certificate has expired"));
  EXPECT_EQ(st.error().code(), base::ErrorCode::kPermissionDenied);
}

TEST_F(VerifyClientCertificateTest, CAFileIsReadAgainOnlyWhenItChanges) {
  const std::string leaf = DER(Issue(mesh_, "peer", kClientExt));
  const std::string mesh_pem = *base::ReadFile(mesh_.cert);
  const std::string other_pem = *base::ReadFile(other_.cert);
  const std::string file = Write("ca.pem", mesh_pem);
  // Fills the cache before the byte counter is sampled, so the one necessary read is not counted.
  EXPECT_OK(VerifyClientCertificate({leaf}, file));
  const int64_t before = vt::testing::BytesRead();
  for (int i = 0; i < 20; ++i) ASSERT_OK(VerifyClientCertificate({leaf}, file));
  // Fewer bytes than one copy of the file over 20 calls means that none of them read it in full.
  EXPECT_LT(testing::BytesRead() - before, static_cast<int64_t>(mesh_pem.size()))
      << "an unchanged file is not read again";

  // Replaced by a rename (a new inode).
  Write("ca.pem", other_pem);
  // The leaf comes from the mesh CA and the file now holds only the other one, so a stale cache
  // entry would show up as a success.
  EXPECT_FALSE(VerifyClientCertificate({leaf}, file).has_value());
  // Rewritten in place (the same inode).
  {
    // Truncating keeps the inode, so the change has to be noticed by size or times. The inner
    // block closes the stream, and so flushes it, before the next check.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << mesh_pem;
  }
  EXPECT_OK(VerifyClientCertificate({leaf}, file));
  // Removed: the cached version no longer counts.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  base::Status gone = VerifyClientCertificate({leaf}, file);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message(), HasSubstr("failed to load MeshCA cert: "));
}

TEST_F(VerifyClientCertificateTest, CommonName) {
  EXPECT_EQ(CertificateCommonName(DER(Issue(mesh_, "peer-7", kClientExt))), "peer-7");
  EXPECT_EQ(CertificateCommonName("garbage"), "");
}

}  // namespace
}  // namespace vt::gateway
