/*
 * Exercises Config::Validate on a configuration that passes, with one thing changed at a time. The
 * fixture's Valid() loads the defaults and moves every path under a temporary directory, so real
 * directories can be created and inspected. The tests cover what Validate creates and with which
 * modes, the exact text of its refusals, the values it rewrites in place, and the rule that a
 * refused path leaves no directory behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <string>

#include "base/files.h"
#include "config/config.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::config {
namespace {

class ValidateTest : public ::testing::Test {
 protected:
  // The loaded defaults with every directory under the test's temp dir.
  Config Valid() const {
    // The lookup answers one name, with a file no test writes, and gives an empty string for the
    // rest, so the machine's own environment does not reach the defaults through it.
    auto loaded = Load([this](std::string_view name) {
      return name == "MORVEK_VANTRELL_CONFIG_FILE" ? dir_.Join("none.env") : std::string();
    });
    // A fatal gtest assertion returns without a value and so cannot stand in a function that
    // returns a Config.
    EXPECT_OK(loaded);
    Config c = *loaded;
    c.data_dir = dir_.Join("data");
    // Nested under data_dir, as the management TLS directory is, so Validate also meets
    // directories whose parent it has just made.
    c.cert_dir = dir_.Join("data/certs");
    c.log_dir = dir_.Join("log");
    c.ftp_home_dir = dir_.Join("ftp");
    c.mail_dir = dir_.Join("mail");
    c.app_dir = dir_.Join("apps");
    c.compose_dir = dir_.Join("compose");
    c.docker_dir = dir_.Join("docker");
    c.management_tls_state_dir = dir_.Join("data/management-tls");
    c.project_root_dir = dir_.Join("projects");
    c.db_path = dir_.Join("db/vantrell.db");
    return c;
  }

  // gtest builds a new fixture object for each test, so tests do not see each other's directories;
  // the cases inside one test share this one.
  testing::TempDir dir_;
};

TEST_F(ValidateTest, DefaultsPassAndCreateDirectories) {
  Config c = Valid();
  ASSERT_OK(c.Validate());
  // The ten configured directories, plus "db", which Validate derives from db_path by cutting at
  // the last slash.
  for (const auto& d :
       {c.data_dir, c.cert_dir, c.log_dir, c.ftp_home_dir, c.mail_dir, c.app_dir, c.compose_dir,
        c.docker_dir, c.management_tls_state_dir, c.project_root_dir, dir_.Join("db")}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // The roots of supervised services can be passed through by the services' accounts.
    const bool root = d == c.app_dir || d == c.project_root_dir;
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, root ? 0711u : 0750u) << d;
  }
  // A root that exists keeps the mode it has.
  ASSERT_EQ(::chmod(c.app_dir.c_str(), 0750), 0);
  // Validate changes a root's mode only when the directory was missing before its own call, so
  // this second run must leave 0750 alone instead of going back to 0711.
  ASSERT_OK(c.Validate());
  struct stat st;
  ASSERT_EQ(::stat(c.app_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The path rule for db_path runs after those of the ten directories but before the first is made.
// data_dir and log_dir come early in the creation order, so they would exist if creation had
// started.
TEST_F(ValidateTest, RefusedDatabasePathCreatesNoDirectory) {
  Config c = Valid();
  c.db_path = "relative/vantrell.db";
  ASSERT_FALSE(c.Validate().has_value());
  EXPECT_FALSE(base::FileExists(c.data_dir));
  EXPECT_FALSE(base::FileExists(c.log_dir));
}

// Each case breaks one rule of a passing configuration and compares the whole message. Validate
// returns at its first failure, so a case must leave everything checked earlier valid. The numbers
// a case does not set come from the defaults: changing only the FTP start to 1023 reports
// 1023-40100. A project start of 1000 is reported as it is, because only values below 1 are
// replaced by 18000.
TEST_F(ValidateTest, Messages) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::string rel = "relative/dir";
  const Case cases[] = {
      {"port 0", [](Config& c) { c.port = 0; }, "port 0 out of range (1-65535)"},
      {"port 65536", [](Config& c) { c.port = 65536; }, "port 65536 out of range (1-65535)"},
      {"short password", [](Config& c) { c.admin_password = "1234567"; },
       "admin password must be at least 8 characters"},
      {"ftp start 1023", [](Config& c) { c.ftp_passive_start = 1023; },
       "FTP passive port range 1023-40100 is invalid"},
      {"ftp end above 65535", [](Config& c) { c.ftp_passive_end = 65536; },
       "FTP passive port range 40000-65536 is invalid"},
      {"ftp end below start", [](Config& c) { c.ftp_passive_end = 39999; },
       "FTP passive port range 40000-39999 is invalid"},
      {"project end below start",
       [](Config& c) {
         c.project_port_start = 20000;
         c.project_port_end = 19000;
       },
       "project port range 20000-19000 is invalid"},
      {"project start below 1024", [](Config& c) { c.project_port_start = 1000; },
       "project port range 1000-18999 is invalid"},
      {"project end above 65535", [](Config& c) { c.project_port_end = 70000; },
       "project port range 18000-70000 is invalid"},
      {"negative cpu", [](Config& c) { c.project_default_cpu = -0.5; },
       "project default CPU limit must be non-negative"},
      {"infinite cpu",
       [](Config& c) { c.project_default_cpu = std::numeric_limits<double>::infinity(); },
       "project default CPU limit must be non-negative"},
      {"negative memory", [](Config& c) { c.project_default_memory_mb = -1; },
       "project default memory limit must be non-negative"},
      {"address family", [](Config& c) { c.mesh_ingress_address_family = "ipv5"; },
       "mesh ingress address family must be one of auto, ipv4, or ipv6"},
      {"mesh without url",
       [](Config& c) {
         // The mesh cases follow the order of the checks: URL present, absolute with a host,
         // scheme, token, peer ID. Each fills in what the earlier checks want, so that the next
         // one speaks.
         c.mesh_ingress_enabled = true;
         c.mesh_coordinator_url = "  ";
       },
       "mesh ingress is enabled but coordinator URL is empty"},
      {"mesh ftp url",
       [](Config& c) {
         c.mesh_ingress_enabled = true;
         c.mesh_coordinator_url = "ftp://coord.test";
       },
       "mesh coordinator URL must use http or https"},
      {"mesh url without host",
       [](Config& c) {
         // A port alone is not enough: the host before ":8443" is empty.
         c.mesh_ingress_enabled = true;
         c.mesh_coordinator_url = "https://:8443/path";
       },
       "mesh coordinator URL must be an absolute http(s) URL"},
      {"mesh relative url",
       [](Config& c) {
         c.mesh_ingress_enabled = true;
         c.mesh_coordinator_url = "coord.test";
       },
       "mesh coordinator URL must be an absolute http(s) URL"},
      {"mesh without token",
       [](Config& c) {
         c.mesh_ingress_enabled = true;
         // The upper case scheme is accepted, since it is lowered before the comparison, so the
         // refusal comes from the missing token.
         c.mesh_coordinator_url = "HTTPS://coord.test";
       },
       "mesh ingress is enabled but API token is empty"},
      {"mesh without peer",
       [](Config& c) {
         c.mesh_ingress_enabled = true;
         c.mesh_coordinator_url = "https://coord.test";
         c.mesh_coordinator_api_token = "tok";
       },
       "mesh ingress is enabled but peer ID is empty"},
      {"cors wildcard", [](Config& c) { c.cors_allowed_origins = "https://a.test, * "; },
       "CORS allowed origins cannot use wildcard when credentials are enabled"},
      {"cors null", [](Config& c) { c.cors_allowed_origins = "null"; },
       "CORS allowed origins cannot include the null origin"},
      {"data dir traversal", [](Config& c) { c.data_dir = "/srv/a..b"; },
       "DataDir contains path traversal (..): /srv/a..b"},
      {"relative log dir", [rel](Config& c) { c.log_dir = rel; },
       "LogDir must be an absolute path: relative/dir"},
      {"empty project root", [](Config& c) { c.project_root_dir = ""; },
       "ProjectRootDir must be an absolute path: "},
      {"management dir traversal", [](Config& c) { c.management_tls_state_dir = "/x/../y"; },
       "ManagementTLSStateDir contains path traversal (..): /x/../y"},
      {"db traversal", [](Config& c) { c.db_path = "/db/../x.db"; },
       "DBPath contains path traversal (..): /db/../x.db"},
      {"relative db", [](Config& c) { c.db_path = "x.db"; },
       "DBPath must be an absolute path: x.db"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new copy for each case, so no change carries over to the next.
    Config c = Valid();
    tc.change(c);
    auto st = c.Validate();
    // Fatal, because the next line reads the error, which exists only when Validate has refused.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.want);
  }
}

// Values that are too small are raised or replaced in the object itself, so the caller's Config is
// different after the call. Intervals and retention go up to their minimum (1 to 5 seconds, 0 to 1
// day, 10 to 60 seconds), while project ports below 1 take the default range.
TEST_F(ValidateTest, ClampsAndNormalisesWithoutError) {
  Config c = Valid();
  c.telemetry_interval_seconds = 1;
  c.telemetry_retention_days = 0;
  c.update_check_interval_seconds = 10;
  c.project_port_start = 0;
  c.project_port_end = 0;
  c.mesh_ingress_address_family = " IPv6 ";
  // Start and end may be equal: a range of one port is valid.
  c.ftp_passive_start = 40100;
  c.ftp_passive_end = 40100;
  ASSERT_OK(c.Validate());
  EXPECT_EQ(c.telemetry_interval_seconds, 5);
  EXPECT_EQ(c.telemetry_retention_days, 1);
  EXPECT_EQ(c.update_check_interval_seconds, 60);
  EXPECT_EQ(c.project_port_start, 18000);
  EXPECT_EQ(c.project_port_end, 18999);
  EXPECT_EQ(c.mesh_ingress_address_family, "ipv6");

  // An empty family is accepted and stays empty; it is not rewritten to "auto".
  Config empty_family = Valid();
  empty_family.mesh_ingress_address_family = "";
  ASSERT_OK(empty_family.Validate());
  EXPECT_EQ(empty_family.mesh_ingress_address_family, "");
}

// Checking and creating in one loop would have made the nine directories ahead of the bad one; the
// separate passes keep even the first from appearing.
TEST_F(ValidateTest, BadDirectoryStopsBeforeAnyIsCreated) {
  Config c = Valid();
  c.project_root_dir = "projects";  // The last of the ten.
  ASSERT_FALSE(c.Validate().has_value());
  EXPECT_FALSE(base::FileExists(c.data_dir));
}

TEST_F(ValidateTest, DirectoryThatCannotBeCreated) {
  Config c = Valid();
  // A regular file in the middle of the path makes creating the directory fail whatever rights the
  // test runs with.
  ASSERT_OK(base::WriteFileAtomic(dir_.Join("file"), "x", 0600));
  c.mail_dir = dir_.Join("file/mail");
  auto st = c.Validate();
  ASSERT_FALSE(st.has_value());
  // rfind from position 0 tests for a prefix. Only the part Validate writes is compared, as the
  // text after the colon comes from the failed call.
  EXPECT_EQ(st.error().message().rfind("cannot create directory " + c.mail_dir + ": ", 0), 0u)
      << st.error().message();
}

TEST_F(ValidateTest, MeshIngressWithEverythingSet) {
  Config c = Valid();
  c.mesh_ingress_enabled = true;
  c.mesh_coordinator_url = "https://coord.test/api";
  c.mesh_coordinator_api_token = "tok";
  c.mesh_peer_id = "peer-1";
  // The empty entry between the two commas is neither "*" nor "null", so it passes.
  c.cors_allowed_origins = "https://a.test,,http://b.test:8080";
  EXPECT_OK(c.Validate());
}

}  // namespace
}  // namespace vt::config
