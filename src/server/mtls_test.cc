#include "server/mtls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "config/config.h"
#include "gateway/cert_test_util.h"
#include "server/access_fixture.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kClientExt[] = "keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";

class MTLSTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    mesh_ca_ = MakeCA("mesh-ca");
    other_ca_ = MakeCA("other-ca");
    mesh_client_ = IssueDER(mesh_ca_, "peer-one");
    other_client_ = IssueDER(other_ca_, "intruder");
    clock_.Set(base::Time::Now());  // the certificates above are valid from now on
  }

  struct CA {
    std::string cert, key;
  };
  CA MakeCA(const std::string& name) {
    CA ca{dir_.Join(name + ".crt"), dir_.Join(name + ".key")};
    Must(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
        name + " -keyout " + ca.key + " -out " + ca.cert +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    return ca;
  }
  std::string IssueDER(const CA& ca, const std::string& cn) {
    const std::string base = dir_.Join(cn);
    EXPECT_OK(base::WriteFileAtomic(base + ".ext", kClientExt, 0644));
    Must("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn +
         " -keyout " + base + ".key -out " + base + ".csr");
    Must("openssl x509 -req -in " + base + ".csr -CA " + ca.cert + " -CAkey " + ca.key +
         " -set_serial 9 -days 10 -extfile " + base + ".ext -outform DER -out " + base + ".der");
    return *base::ReadFile(base + ".der");
  }
  void Must(const std::string& cmd) {
    auto r = gateway::testutil::Shell(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  }

  void UseMode(std::string mode, std::vector<std::string> prefixes = {"/api/"},
               std::string ca_file = "-") {
    auto cfg = std::make_shared<config::Config>(*server_->cfg());
    cfg->mtls_mode = std::move(mode);
    cfg->mtls_required_for_paths = std::move(prefixes);
    cfg->mtls_client_ca_file = ca_file == "-" ? mesh_ca_.cert : ca_file;
    server_->SetConfig(cfg);
  }
  Reply Get(const std::string& path, const std::string* cert) {
    http::Request r = Build({.target = path, .remote = "192.0.2.44:5", .tls = cert != nullptr});
    if (cert != nullptr) r.peer_certificates = {*cert};
    return Run(server_->handler(), r);
  }

  CA mesh_ca_, other_ca_;
  std::string mesh_client_, other_client_;
};

TEST_F(MTLSTest, ListenerSettingsFollowTheMode) {
  EXPECT_EQ(ConfigureMTLS(nullptr)->client_auth, net::ClientAuth::kNone);
  struct Case {
    const char* mode;
    net::ClientAuth auth;
    const char* handshake;
  } cases[] = {
      {"disabled", net::ClientAuth::kNone, "disabled"},
      {"optional", net::ClientAuth::kVerifyIfGiven, "optional"},
      {"required", net::ClientAuth::kRequireAndVerify, "required"},
      {"Required", net::ClientAuth::kNone, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    config::Config cfg;
    cfg.mtls_mode = c.mode;
    cfg.mtls_client_ca_file = mesh_ca_.cert;
    auto tls = ConfigureMTLS(&cfg);
    ASSERT_OK(tls);
    EXPECT_EQ(tls->client_auth, c.auth);
    EXPECT_EQ(tls->client_ca_pem.empty(), std::string_view(c.mode) == "disabled");
    EXPECT_EQ(HandshakeMTLSMode(c.mode), c.handshake);
  }

  config::Config cfg;
  cfg.mtls_mode = "required";
  cfg.mtls_client_ca_file = dir_.Join("missing.pem");
  auto missing = ConfigureMTLS(&cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to load MeshCA cert: "));
  cfg.mtls_client_ca_file = dir_.Join("empty.pem");
  ASSERT_OK(base::WriteFileAtomic(cfg.mtls_client_ca_file, "no certificate here\n", 0644));
  auto empty = ConfigureMTLS(&cfg);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "failed to parse MeshCA cert");
  cfg.mtls_mode = "disabled";
  EXPECT_OK(ConfigureMTLS(&cfg));
}

TEST_F(MTLSTest, RequestCheckByModePathAndCertificate) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> prefixes;
    const char* path;
    const std::string* cert;
    int status;
    const char* code;
    const char* audit;  // detail of the mtls_validation record; "" for none
  } cases[] = {
      {"disabled ignores certificates",
       "disabled",
       {"/api/"},
       "/api/v1/health",
       &other_client_,
       200,
       "",
       ""},
      {"optional, listed path",
       "optional",
       {"/api/"},
       "/api/v1/health",
       nullptr,
       403,
       "MTLS_REQUIRED",
       "client certificate required"},
      {"optional, probe", "optional", {"/api/"}, "/healthz", nullptr, 200, "", ""},
      {"required, probe",
       "required",
       {"/api/"},
       "/healthz",
       nullptr,
       403,
       "MTLS_REQUIRED",
       "client certificate required"},
      {"mesh certificate",
       "optional",
       {"/api/"},
       "/api/v1/health",
       &mesh_client_,
       200,
       "",
       "mesh certificate validated"},
      {"foreign certificate, unlisted path",
       "optional",
       {"/api/"},
       "/healthz",
       &other_client_,
       403,
       "MTLS_INVALID",
       "invalid mesh certificate"},
      {"plain prefix",
       "optional",
       {"/api/v1/heal"},
       "/api/v1/health",
       nullptr,
       403,
       "MTLS_REQUIRED",
       "client certificate required"},
      {"prefix elsewhere",
       "optional",
       {"/api/v1/heal"},
       "/api/v1/auth/me",
       nullptr,
       401,
       "UNAUTHORIZED",
       ""},
      {"empty entry covers all",
       "optional",
       {"/x", ""},
       "/readyz",
       nullptr,
       403,
       "MTLS_REQUIRED",
       "client certificate required"},
      {"unknown mode acts optional",
       "strict",
       {"/api/"},
       "/api/v1/health",
       nullptr,
       403,
       "MTLS_REQUIRED",
       "client certificate required"},
      {"unknown mode, probe", "strict", {"/api/"}, "/healthz", nullptr, 200, "", ""},
      {"certificate is no login",
       "required",
       {"/api/"},
       "/api/v1/auth/me",
       &mesh_client_,
       401,
       "UNAUTHORIZED",
       "mesh certificate validated"},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseMode(c.mode, c.prefixes);
    auto reply = Get(c.path, c.cert);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code(), c.code);
    if (std::string_view(c.code) == "MTLS_REQUIRED") {
      EXPECT_EQ(reply.message(), "client certificate required for this endpoint");
    }
    if (std::string_view(c.code) == "MTLS_INVALID") {
      EXPECT_EQ(reply.message(), "client certificate not issued by MeshCA");
    }
    auto audit = AuditRecords("mtls_validation");
    if (*c.audit == '\0') {
      EXPECT_EQ(audit.size(), records);
      continue;
    }
    ASSERT_EQ(audit.size(), ++records);
    const auto& rec = audit.back();
    EXPECT_EQ(rec["detail"], c.audit);
    EXPECT_EQ(rec["resource"], c.path);
    EXPECT_EQ(rec["client_ip"], "192.0.2.44");
    EXPECT_EQ(rec["protocol"], "http");
    EXPECT_FALSE(rec.contains("request_id"));
    if (std::string_view(c.audit) == "mesh certificate validated") {
      EXPECT_EQ(rec["result"], "ok");
      EXPECT_EQ(rec.value("user_id", ""), "peer-one");
      EXPECT_EQ(rec.value("username", ""), "peer-one");
    } else {
      EXPECT_EQ(rec["result"], "denied");
      EXPECT_FALSE(rec.contains("user_id"));
    }
  }
}

TEST_F(MTLSTest, TheCAFileGovernsFromTheNextRequest) {
  UseMode("optional");
  EXPECT_EQ(Get("/api/v1/health", &mesh_client_).status, 200);

  // Replaced by another CA: the old peers are refused at once.
  ASSERT_OK(base::WriteFileAtomic(mesh_ca_.cert, *base::ReadFile(other_ca_.cert), 0644));
  EXPECT_EQ(Get("/api/v1/health", &mesh_client_).code(), "MTLS_INVALID");
  EXPECT_EQ(Get("/api/v1/health", &other_client_).status, 200);

  // Gone: refused, and the operator sees why.
  ASSERT_EQ(std::remove(mesh_ca_.cert.c_str()), 0);
  EXPECT_EQ(Get("/api/v1/health", &other_client_).code(), "MTLS_INVALID");
  bool logged = false;
  for (const auto& l : LogLines()) logged |= base::Contains(l, "[mtls] failed to load MeshCA cert");
  EXPECT_TRUE(logged);

  // No CA file configured: a verified chain cannot be checked again and is refused.
  UseMode("optional", {"/api/"}, "");
  EXPECT_EQ(Get("/healthz", &other_client_).code(), "MTLS_INVALID");
}

}  // namespace
}  // namespace vt::server
