#include "docker/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

TEST(PathWithin, RootsSiblingsAndDots) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/tmp", "/tmp/", true},
      {"/tmp/a/b", "/tmp/", true},
      {"/tmpx/a", "/tmp/", false},
      {"/tmp/../etc", "/tmp/", false},
      {"relative/a", "/tmp/", false},
      {"/var/lib/morvek", "/var/lib/morvek/", true},
      {"/var/lib", "/var/lib/morvek/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(PathWithin(c.path, c.root), c.within);
  }
}

TEST(ValidateCreate, ChecksInOrderWithTheirMessages) {
  testing::TempDir dir;  // below /tmp, an allowed root
  const std::string ok = dir.Join("data");
  struct Case {
    const char* name;
    CreateRequest req;
    std::string error;  // empty: accepted
  } cases[] = {
      {"memory first", {.memory_mb = -1, .cpu_limit = -1}, "memory_mb must be non-negative"},
      {"cpu", {.cpu_limit = -0.5}, "cpu_limit must be non-negative"},
      {"container port before host port",
       {.ports = {{0, 70000, ""}}},
       "container_port 0 out of range"},
      {"host port", {.ports = {{80, 0, ""}}}, "host_port 0 out of range"},
      {"etc refused",
       {.volumes = {{"/etc", "/x", false}}},
       "mount path \"/etc\" is not allowed (must start with one of: /opt/morvek/, "
       "/var/lib/morvek/, /tmp/)"},
      {"relative refused",
       {.volumes = {{"rel/x", "/x", false}}},
       "mount path \"rel/x\" is not allowed (must start with one of: /opt/morvek/, "
       "/var/lib/morvek/, /tmp/)"},
      {"missing parent",
       {.volumes = {{dir.Join("no/such"), "/x", false}}},
       "cannot resolve mount path: lstat " + dir.Join("no") + ": No such file or directory"},
      {"new path under a root", {.volumes = {{ok, "/x", false}}}, ""},
      {"tmp itself", {.volumes = {{"/tmp", "/x", false}}}, ""},
      {"host network", {.networks = {"host"}}, "network mode \"host\" is not allowed"},
      {"container network",
       {.networks = {"container:abc"}},
       "network mode \"container:abc\" is not allowed"},
      {"bridge as first", {.networks = {"bridge", "x"}}, "network mode \"bridge\" is not allowed"},
      {"named networks", {.networks = {"app-net", "host"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateCreate(c.req, {});
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ValidateMountPath, LinksAndStatePaths) {
  testing::TempDir dir;
  const std::string state = dir.Join("state");
  std::filesystem::create_directories(state + "/data/databases/abc");
  std::filesystem::create_directories(state + "/projects/shop/app");
  ASSERT_EQ(::symlink("/etc", dir.Join("to-etc").c_str()), 0);
  ASSERT_EQ(::symlink(state.c_str(), dir.Join("to-state").c_str()), 0);
  const MountPolicy policy{
      .protected_paths = {state + "/data", state + "/logs", state + "/projects"},
      .database_root = state + "/data/databases",
      .project_root = state + "/projects"};
  const OwnTree none;
  const OwnTree database = OwnTreeOf({.database_data = true}, policy);
  const OwnTree shop = OwnTreeOf({.project_slug = "shop"}, policy);
  struct Case {
    std::string path;
    const OwnTree* own;
    bool ok;
  } cases[] = {
      {dir.Join("to-etc"), &none, false},  // a link out of /tmp
      {dir.Join("to-etc/passwd"), &none, false},
      {state + "/data", &none, false},        // is a state path
      {state + "/data/certs", &none, false},  // inside one
      {state, &none, false},                  // contains one
      {dir.Join("to-state"), &none, false},   // through a link
      {state + "/logs/x", &none, false},
      {state + "/data/databases/abc", &none, false},  // a database's data, not for others
      {state + "/data/databases", &database, false},  // the whole tree, not even for one
      {state + "/data/databases/abc", &database, true},
      {state + "/logs/x", &database, false},  // the tree's exception covers the tree only
      {state + "/projects/shop/app", &none, false},
      {state + "/projects/shop/app", &shop, true},  // a project's own workspace
      {state + "/projects/shop", &shop, true},
      {state + "/projects/other", &shop, false},
      {state + "/projects", &shop, false},
      {dir.Join("other"), &none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = ValidateMountPath(c.path, policy, *c.own);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
  }
  EXPECT_TRUE(OwnTreeOf({.project_slug = ".."}, policy).root.empty());
  EXPECT_TRUE(OwnTreeOf({.project_slug = "a/b"}, policy).root.empty());
}

TEST(PrepareMountSources, CreatesMissingSourcesWithMode0750) {
  testing::TempDir dir;
  CreateRequest req{.volumes = {{dir.Join("fresh"), "/data", false}}};
  ASSERT_OK(PrepareMountSources(req));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777 & ~0750, 0u);
}

TEST(CreateBody, LimitsPortsMountsAndNetworks) {
  CreateRequest req{.name = "web",
                    .image = "vt/busybox:1",
                    .command = "echo 'a b' \"c\"",
                    .env = {"A=1"},
                    .ports = {{80, 8080, "UDP"}, {53, 5353, "udp"}, {80, 8081, "tcp"}},
                    .volumes = {{"/tmp/x", "/x", true}},
                    .networks = {"front", "back"},
                    .memory_mb = 512,
                    .cpu_limit = 1.5};
  const auto body = CreateBody(req);
  EXPECT_EQ(body["Cmd"], base::Json({"/bin/sh", "-c", "echo 'a b' \"c\""}));
  const auto& host = body["HostConfig"];
  EXPECT_EQ(host["Memory"], 536870912);
  EXPECT_EQ(host["NanoCpus"], 1500000000);
  EXPECT_EQ(host["RestartPolicy"]["Name"], "unless-stopped");
  // Upper-case UDP is TCP; the later mapping of 80/tcp wins.
  EXPECT_EQ(host["PortBindings"]["80/tcp"][0]["HostPort"], "8081");
  EXPECT_EQ(host["PortBindings"]["80/tcp"][0]["HostIp"], "127.0.0.1");
  EXPECT_EQ(host["PortBindings"]["53/udp"][0]["HostPort"], "5353");
  EXPECT_EQ(host["Mounts"][0]["ReadOnly"], true);
  EXPECT_EQ(host["NetworkMode"], "front");
  EXPECT_EQ(body["NetworkingConfig"]["EndpointsConfig"]["front"]["Aliases"][0], "web");

  const auto plain = CreateBody({.name = "p", .image = "i"});
  EXPECT_FALSE(plain.contains("Cmd"));
  EXPECT_FALSE(plain["HostConfig"].contains("Memory"));
  EXPECT_FALSE(plain["HostConfig"].contains("NanoCpus"));
}

}  // namespace
}  // namespace vt::docker
