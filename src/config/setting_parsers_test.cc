#include "config/setting_parsers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "testing/assert_ok.h"
#include "text/url.h"

namespace vt::config {
namespace {

using base::Json;

Json J(std::string_view text) { return Json::parse(text); }

// Expects either the value `want` or the error message `err`.
template <typename T>
void Expect(const base::Result<T>& r, const T& want, const std::string& err) {
  if (err.empty()) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, want);
  } else {
    ASSERT_FALSE(r.has_value()) << "got a value";
    EXPECT_EQ(r.error().message(), err);
    EXPECT_TRUE(r.error().Is(base::ErrorCode::kInvalidArgument));
  }
}

TEST(SettingParsersTest, Numbers) {
  struct Case {
    const char* json;
    int64_t want;
    std::string err;
  };
  const std::string range = "telemetry_retention_days must be between 0 and 3650";
  for (const Case& tc :
       {Case{"0", 0, ""}, Case{"3650", 3650, ""}, Case{"3650.0", 3650, ""}, Case{"-1", 0, range},
        Case{"3651", 0, range}, Case{"18446744073709551615", 0, range}, Case{"1e300", 0, range},
        Case{"-0.5", 0, "telemetry_retention_days must be an integer"},
        Case{"2.5", 0, "telemetry_retention_days must be an integer"},
        Case{"\"30\"", 0, "telemetry_retention_days must be a number"},
        Case{"null", 0, "telemetry_retention_days must be a number"},
        Case{"true", 0, "telemetry_retention_days must be a number"}}) {
    SCOPED_TRACE(tc.json);
    Expect(ParseRetentionSetting("telemetry_retention_days", J(tc.json), 3650), tc.want, tc.err);
  }
  Expect(ParseFloatSetting("project_default_cpu", J("0.25")), 0.25, "");
  Expect(ParseFloatSetting("project_default_cpu", J("-3")), -3.0, "");
  Expect(ParseFloatSetting("project_default_cpu", J("\"1\"")), 0.0,
         "project_default_cpu must be a number");
  Expect(ParseBoolSetting("cookie_secure", J("false")), false, "");
  Expect(ParseBoolSetting("cookie_secure", J("1")), false, "cookie_secure must be a boolean");
  Expect(ParseBoolSetting("cookie_secure", J("\"true\"")), false,
         "cookie_secure must be a boolean");
}

TEST(SettingParsersTest, Texts) {
  struct Case {
    const char* name;
    base::Result<std::string> got;
    std::string want;
    std::string err;
  };
  const std::string long81(81, 'x');
  const Case cases[] = {
      {"printable trimmed", ParsePrintableSetting("site_name", Json(" My Site "), 80, false),
       "My Site", ""},
      {"printable tab inside", ParsePrintableSetting("site_name", Json("a\tb"), 80, false), "a\tb",
       ""},
      {"printable spaces required", ParsePrintableSetting("site_name", Json("   "), 80, false), "",
       "site_name is required"},
      {"printable spaces allowed", ParsePrintableSetting("mesh_peer_id", Json("  "), 128, true), "",
       ""},
      {"printable line feed", ParsePrintableSetting("site_name", Json("a\nb"), 80, false), "",
       "site_name must be 1-80 printable characters"},
      {"printable nul",
       ParsePrintableSetting("mesh_peer_id", Json(std::string("a\0", 2) + "b"), 128, true), "",
       "mesh_peer_id must be 1-128 printable characters"},
      {"printable too long", ParsePrintableSetting("site_name", Json(long81), 80, false), "",
       "site_name must be 1-80 printable characters"},
      {"printable exactly max", ParsePrintableSetting("site_name", Json(long81), 81, false), long81,
       ""},
      {"printable not text", ParsePrintableSetting("site_name", Json(5), 80, false), "",
       "site_name must be a string"},
      {"printable quote", ParsePrintableSetting("site_name", Json("'Site'"), 80, false), "",
       "site_name must not begin or end with a quote or white space"},
      {"printable inner quote", ParsePrintableSetting("site_name", Json("Bob's"), 80, false),
       "Bob's", ""},
      {"secret spaces", ParseSecretSetting("mesh_api_token", Json("   "), 4096), "", ""},
      {"secret trimmed", ParseSecretSetting("mesh_api_token", Json(" tok "), 4096), "tok", ""},
      {"secret too long", ParseSecretSetting("mesh_api_token", Json("abcde"), 4), "",
       "mesh_api_token contains unsupported characters"},
      {"secret line feed", ParseSecretSetting("mesh_api_token", Json("a\nb"), 4096), "",
       "mesh_api_token contains unsupported characters"},
      {"secret quote", ParseSecretSetting("mesh_api_token", Json("tok\""), 4096), "",
       "mesh_api_token contains unsupported characters"},
      {"secret not text", ParseSecretSetting("mesh_api_token", Json(true), 4096), "",
       "mesh_api_token must be a string"},
      {"text trimmed", ParseTextSetting("dns_upstream", Json(" 1.1.1.1 ")), "1.1.1.1", ""},
      {"text empty", ParseTextSetting("dns_upstream", Json("")), "", ""},
      {"text number refused", ParseTextSetting("dns_upstream", Json(53)), "",
       "dns_upstream must be a string"},
      {"text carriage return", ParseTextSetting("dns_upstream", Json("a\rb")), "",
       "dns_upstream contains unsupported control characters"},
      {"text quote", ParseTextSetting("docker_allowed_registries", Json("\"docker.io\"")), "",
       "docker_allowed_registries must not begin or end with a quote or white space"},
      {"mtls required", ParseMTLSModeSetting(Json(" required ")), "required", ""},
      {"mtls capital", ParseMTLSModeSetting(Json("Required")), "",
       "mtls_mode must be disabled|optional|required"},
      {"mtls not text", ParseMTLSModeSetting(Json(1)), "",
       "mtls_mode must be disabled|optional|required"},
      {"passphrase empty", ParsePassphraseSetting(Json("  ")), "", ""},
      {"passphrase short", ParsePassphraseSetting(Json("1234567")), "",
       "backup_encryption_passphrase must be at least 8 characters"},
      {"passphrase ok", ParsePassphraseSetting(Json(" 12345678 ")), "12345678", ""},
      {"passphrase line feed", ParsePassphraseSetting(Json("12345678\n9")), "",
       "backup_encryption_passphrase contains unsupported characters"},
      {"passphrase not text", ParsePassphraseSetting(Json(12345678)), "",
       "backup_encryption_passphrase must be a string"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Expect(tc.got, tc.want, tc.err);
  }
}

TEST(SettingParsersTest, Directories) {
  struct Case {
    const char* json;
    std::string want;
    std::string err;
  };
  for (const Case& tc : {
           Case{"\"/srv/apps\"", "/srv/apps", ""},
           Case{"\"/srv/my apps\"", "/srv/my apps", ""},
           Case{"\"\"", "", "app_dir is required"},
           Case{"\"srv/apps\"", "", "app_dir must be an absolute path"},
           Case{"\" /srv/apps\"", "", "app_dir must be an absolute path"},
           Case{"\"/srv/apps \"", "", "app_dir must not begin or end with a quote or white space"},
           Case{"\"/srv/a..b\"", "", "app_dir contains path traversal (..)"},
           Case{"\"/srv/\\napps\"", "", "app_dir contains unsupported control characters"},
           Case{"7", "", "app_dir must be a string"},
       }) {
    SCOPED_TRACE(tc.json);
    Expect(ParseDirectorySetting("app_dir", J(tc.json)), tc.want, tc.err);
  }
}

TEST(SettingParsersTest, CORSOrigins) {
  struct Case {
    const char* json;
    std::string want;
    std::string err;
  };
  const std::string path_err = "CORS origin must not include path, query, credentials, or fragment";
  for (const Case& tc : {
           Case{"\" https://a.test/ ,http://b.test:8080,https://a.test\"",
                "https://a.test,http://b.test:8080", ""},
           Case{"[\"HTTPS://App.Example.TEST\"]", "https://app.example.test", ""},
           Case{"\"https://a.test:443,http://a.test:80,http://a.test:0443\"",
                "https://a.test,http://a.test,http://a.test:443", ""},
           Case{"\"http://[::1]:3000\"", "http://[::1]:3000", ""},
           Case{"\"http://127.0.0.1:5173//\"", "http://127.0.0.1:5173", ""},
           Case{"\"https://a.test,,\"", "https://a.test", ""},
           Case{"\"   \"", "", ""},
           Case{"[]", "", ""},
           Case{"[\" \", \"/\"]", "", ""},
           Case{"\"a.test\"", "", "invalid CORS origin: a.test"},
           Case{"\" localhost:3000/ \"", "", "invalid CORS origin: localhost:3000"},
           Case{"\"null\"", "", "invalid CORS origin: null"},
           Case{"\"https://\"", "", "invalid CORS origin: https:"},
           Case{"\"http://a.test:99999\"", "", "invalid CORS origin: http://a.test:99999"},
           Case{"\"http://a b.test\"", "", "invalid CORS origin: http://a b.test"},
           Case{"[\"https://a.test,b.test\"]", "", "invalid CORS origin: https://a.test,b.test"},
           Case{"\"ftp://a.test\"", "", "invalid CORS origin scheme: ftp"},
           Case{"\"https://a.test/app\"", "", path_err},
           Case{"\"https://a.test?x=1\"", "", path_err},
           Case{"\"https://a.test#top\"", "", path_err},
           Case{"\"https://user@a.test\"", "", path_err},
           Case{"\"https://a.test, *\"", "",
                "cors_allowed_origins cannot use wildcard when credentials are enabled"},
           Case{"[\"https://a.test\", 5]", "", "cors_allowed_origins entries must be strings"},
           Case{"5", "", "cors_allowed_origins must be a string or string array"},
           Case{"null", "", "cors_allowed_origins must be a string or string array"},
       }) {
    SCOPED_TRACE(tc.json);
    Expect(NormalizeCORSOrigins(J(tc.json)), tc.want, tc.err);
  }
}

TEST(SettingParsersTest, MeshCoordinatorURLAndFamily) {
  struct Case {
    const char* json;
    std::string want;
    std::string err;
  };
  for (const Case& tc : {
           Case{"\" https://coord.test/api/v1/// \"", "https://coord.test/api/v1", ""},
           Case{"\"HTTP://coord.test\"", "HTTP://coord.test", ""},
           Case{"\"\"", "", ""},
           Case{"\"coord.test\"", "", "mesh_coordinator_url must be an absolute http(s) URL"},
           Case{"\"https://\"", "", "mesh_coordinator_url must be an absolute http(s) URL"},
           Case{"\"ws://coord.test\"", "", "mesh_coordinator_url must use http or https"},
           Case{"\"https://u:p@coord.test\"", "",
                "mesh_coordinator_url must not include credentials, query, or fragment"},
           Case{"\"https://coord.test/?a=1\"", "",
                "mesh_coordinator_url must not include credentials, query, or fragment"},
           Case{"\"https://coord.test/a'/\"", "",
                "mesh_coordinator_url must not begin or end with a quote or white space"},
           Case{"1", "", "mesh_coordinator_url must be a string"},
       }) {
    SCOPED_TRACE(tc.json);
    Expect(NormalizeMeshCoordinatorURL(J(tc.json)), tc.want, tc.err);
  }
  const std::string family_err = "mesh_ingress_address_family must be auto, ipv4, or ipv6";
  for (const Case& tc :
       {Case{"\"IpV6\"", "ipv6", ""}, Case{"\"\"", "auto", ""}, Case{"\" ipv4 \"", "ipv4", ""},
        Case{"\"ipv5\"", "", family_err}, Case{"\"dual\"", "", family_err},
        Case{"\"aaaaaaaaaaaaaaaaa\"", "",
             "mesh_ingress_address_family must be 1-16 printable characters"}}) {
    SCOPED_TRACE(tc.json);
    Expect(NormalizeMeshAddressFamilySetting(J(tc.json)), tc.want, tc.err);
  }
}

// URLs that RFC 3986 and libcurl read differently. The checks read them as the HTTP client
// does when it sends: the origin kept is the host a request would reach, and a URL the client
// could not send is refused.
TEST(SettingParsersTest, URLsAreCheckedAsTheyAreSent) {
  struct Case {
    std::string url;
    std::string origin;  // the canonical CORS origin; empty: refused
    bool mesh_ok;
  };
  const Case cases[] = {
      // The user "coord.test\" at evil.test: credentials, refused.
      {"https://coord.test\\@evil.test", "", false},
      {"https://coord.test:443@evil.test", "", false},
      // Two "@": libcurl takes no host from it.
      {"https://user@coord.test@evil.test", "", false},
      // A percent-encoded or numeric host is sent decoded.
      {"https://%65vil.test", "https://evil.test", true},
      {"https://co%6Frd.test:8443", "https://coord.test:8443", true},
      {"http://127.1:8080", "http://127.0.0.1:8080", true},
      {"http://0x7f000001", "http://127.0.0.1", true},
      // Encoded white space, NUL, "/" or "@" in the host: no host libcurl would connect to.
      {"https://coord.test%20", "", false},
      {"https://coord.test%09", "", false},
      {"https://coord.test%00", "", false},
      {"https://coord.test%2fevil", "", false},
      {"https://coord.test%40evil.test", "", false},
      {"https://coord .test", "", false},
      // One slash or three after the scheme: the host is what follows them.
      {"https:/coord.test", "https://coord.test", true},
      {"https:///coord.test", "https://coord.test", true},
      // No host at all.
      {"https://:8443/path", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto sent = text::ParseURL(c.url);
    const bool sendable = sent.has_value() && !sent->host.empty();
    auto origin = NormalizeCORSOrigins(Json(c.url));
    if (c.origin.empty()) {
      EXPECT_FALSE(origin.has_value()) << *origin;
    } else {
      ASSERT_OK(origin);
      EXPECT_EQ(*origin, c.origin);
      ASSERT_TRUE(sendable);
      EXPECT_NE(c.origin.find(base::AsciiLower(sent->host)), std::string::npos);
    }
    auto mesh = NormalizeMeshCoordinatorURL(Json(c.url));
    EXPECT_EQ(mesh.has_value(), c.mesh_ok) << (mesh ? *mesh : mesh.error().message());
    if (c.mesh_ok) {
      EXPECT_EQ(*mesh, c.url);
      EXPECT_TRUE(sendable);
    }
  }
}

TEST(SettingParsersTest, ValidateMeshIngressSettings) {
  EXPECT_OK(ValidateMeshIngressSettings(nullptr));

  Config c;
  c.mesh_ingress_service_name_prefix = "  ";
  ASSERT_OK(ValidateMeshIngressSettings(&c));
  EXPECT_EQ(c.mesh_ingress_service_name_prefix, "Morvek Vantrell");
  EXPECT_EQ(c.mesh_ingress_address_family, "auto");

  c.mesh_ingress_enabled = true;
  c.mesh_coordinator_url = "https://coord.test";
  EXPECT_EQ(ValidateMeshIngressSettings(&c).error().message(),
            "mesh ingress cannot be enabled until API token, peer ID configured");
  c.mesh_coordinator_url = " ";
  c.mesh_peer_id = "peer";
  EXPECT_EQ(ValidateMeshIngressSettings(&c).error().message(),
            "mesh ingress cannot be enabled until coordinator URL, API token configured");
  c.mesh_coordinator_url = "ftp://coord.test";
  c.mesh_coordinator_api_token = "tok";
  EXPECT_EQ(ValidateMeshIngressSettings(&c).error().message(),
            "mesh_coordinator_url must use http or https");
  c.mesh_coordinator_url = "https://coord.test/";
  EXPECT_OK(ValidateMeshIngressSettings(&c));
}

TEST(SettingParsersTest, ValidateProjectDefaults) {
  struct Case {
    int64_t start, end;
    double cpu;
    std::string err;
  };
  for (const Case& tc :
       {Case{18000, 18999, 1, ""}, Case{0, 0, 0, ""}, Case{0, 20000, 0.5, ""},
        Case{20000, 19000, 1, "project port range 20000-19000 is invalid"},
        Case{20000, 0, 1, "project port range 20000-18999 is invalid"},
        Case{500, 18999, 1, "project port range 500-18999 is invalid"},
        Case{18000, 65536, 1, "project port range 18000-65536 is invalid"},
        Case{18000, 18999, -1, "project default CPU limit must be non-negative"}}) {
    SCOPED_TRACE(tc.start);
    Config c;
    c.project_port_start = tc.start;
    c.project_port_end = tc.end;
    c.project_default_cpu = tc.cpu;
    auto st = ValidateProjectDefaults(c);
    if (tc.err.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), tc.err);
    }
  }
}

}  // namespace
}  // namespace vt::config
