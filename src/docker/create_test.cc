#include "docker/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

// The owner of the sources of a request without an account: the node's own.
const SourceOwner kNode{::geteuid(), ::getegid()};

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
      {"tmp itself",
       {.volumes = {{"/tmp", "/x", false}}},
       "mount path \"/tmp\" is an allowed root itself"},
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
    auto st = ValidateMountPath(c.path, policy, *c.own, kNode);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
  }
  EXPECT_TRUE(OwnTreeOf({.project_slug = ".."}, policy).root.empty());
  EXPECT_TRUE(OwnTreeOf({.project_slug = "a/b"}, policy).root.empty());
}

// A source is a folder or file of the deploying user's account, and the folders above it are
// the node's or that account's: never root's, nobody's or another account's, nor a socket;
// anything in the container's own tree is the node's to hand over. What the walk makes becomes
// the account's.
TEST(ValidateMountPath, OnlyTheDeployingAccountsSources) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  testing::TempDir dir;
  constexpr uid_t kOther = 4242, kOperator = 3000042;
  const SourceOwner op{kOperator, 65534};
  for (const char* d : {"other/sub", "mine/deeper", "services", "roots", "projects/shop/private"}) {
    std::filesystem::create_directories(dir.Join(d));
  }
  auto give = [&](const char* name, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(dir.Join(name).c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(dir.Join(name).c_str(), mode), 0);
  };
  give("other", kOther, 0700);
  give("mine", kOperator, 0755);
  give("mine/deeper", kOperator, 0755);
  give("services", 65534, 0777);
  give("roots", 0, 0700);
  give("projects/shop/private", kOther, 0700);
  {
    std::FILE* f = std::fopen(dir.Join("mine/conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  give("mine/conf", kOperator, 0644);
  ASSERT_EQ(::mknod(dir.Join("mine/fifo").c_str(), S_IFIFO | 0600, 0), 0);
  give("mine/fifo", kOperator, 0600);
  const MountPolicy policy{.project_root = dir.Join("projects")};
  const OwnTree none;
  const OwnTree shop = OwnTreeOf({.project_slug = "shop"}, policy);
  const std::string rule =
      "a mount source must be a folder or file of the deploying user's "
      "account (uid 3000042)";
  struct Case {
    std::string path;
    const OwnTree* own;
    std::string owned_by;  // the element the refusal names, with its owner; empty: accepted
  } cases[] = {
      {dir.Join("other"), &none, "\"" + dir.Join("other") + "\" is owned by uid 4242"},
      {dir.Join("other/sub"), &none, "\"" + dir.Join("other") + "\" is owned by uid 4242"},
      {dir.Join("other/missing"), &none, "\"" + dir.Join("other") + "\" is owned by uid 4242"},
      {dir.Join("roots"), &none, "\"" + dir.Join("roots") + "\" is owned by uid 0"},
      {dir.Join("services"), &none, "\"" + dir.Join("services") + "\" is owned by uid 65534"},
      {dir.Join("mine"), &none, ""},
      {dir.Join("mine/deeper"), &none, ""},
      {dir.Join("mine/conf"), &none, ""},
      {dir.Join("mine/new"), &none, ""},
      {dir.Join("projects/shop/private"), &shop, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = ValidateMountPath(c.path, policy, *c.own, op);
    ASSERT_EQ(st.has_value(), c.owned_by.empty()) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message(), "mount path \"" + c.path + "\" belongs to another account (" +
                                          c.owned_by + "; " + rule + ")");
      EXPECT_TRUE(st.error().Is(base::ErrorReason::kMountRefused));
    }
  }
  auto fifo = ValidateMountPath(dir.Join("mine/fifo"), policy, none, op);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "mount path \"" + dir.Join("mine/fifo") +
                                        "\" is not a folder or regular file (" + rule + ")");
  // A source the node makes for the container is the account's.
  workload::Account account{.uid = kOperator, .gid = 65534};
  CreateRequest req{.volumes = {{dir.Join("mine/made"), "/data", false}}, .account = account};
  ASSERT_OK(PrepareMountSources(req));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("mine/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOperator);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(PrepareMountSources, CreatesMissingSourcesWithMode0750AndHandsThemOverCanonical) {
  testing::TempDir dir;
  CreateRequest req{.volumes = {{dir.Join("fresh"), "/data", false},
                                {dir.Join("fresh/./") + "/", "/again", true}}};
  auto got = PrepareMountSources(req);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].host_path, dir.Join("fresh"));
  EXPECT_EQ((*got)[1].host_path, dir.Join("fresh"));
  EXPECT_TRUE((*got)[1].read_only);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777 & ~0750, 0u);

  // A link where the source should be is not followed, and nothing is made through it.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("ln").c_str()), 0);
  EXPECT_FALSE(PrepareMountSources({.volumes = {{dir.Join("ln/sub"), "/d", false}}}));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("elsewhere")));
}

// Every name below an allowed root is looked up without following links: a link is refused
// wherever it points, inside the root too, since whoever can write its directory can point it
// elsewhere before the engine's next start.
TEST(CanonicalMountSource, RefusesEveryLinkBelowTheRoot) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("d/sub"));
  ASSERT_EQ(::symlink(dir.Join("d").c_str(), dir.Join("to-d").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("d/sub").c_str(), dir.Join("d/link").c_str()), 0);
  {
    std::FILE* f = std::fopen(dir.Join("d/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::string want;  // the canonical form; empty: refused with `error`
    std::string error;
  } cases[] = {
      {dir.Join("d/sub"), dir.Join("d/sub"), ""},
      {dir.Join("d//sub/./"), dir.Join("d/sub"), ""},
      {dir.Join("d/x/../sub"), dir.Join("d/sub"), ""},
      {dir.Join("d/file"), dir.Join("d/file"), ""},  // a file may be a source
      {dir.Join("d/new"), dir.Join("d/new"), ""},    // made at create
      {dir.Join("d/link"), "",
       "mount path \"" + dir.Join("d/link") + "\" passes through the symbolic link \"" +
           dir.Join("d/link") + "\""},
      {dir.Join("to-d/sub"), "",
       "mount path \"" + dir.Join("to-d/sub") + "\" passes through the symbolic link \"" +
           dir.Join("to-d") + "\""},
      {dir.Join("d/link/x"), "",
       "mount path \"" + dir.Join("d/link/x") + "\" passes through the symbolic link \"" +
           dir.Join("d/link") + "\""},
      {dir.Join("d/file/x"), "",
       "cannot resolve mount path: lstat " + dir.Join("d/file") + ": Not a directory"},
      {"/tmp/../etc", "",
       "mount path \"/tmp/../etc\" is not allowed (must start with one of: /opt/morvek/, "
       "/var/lib/morvek/, /tmp/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = CanonicalMountSource(c.path, false);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("d/new")));
}

// Before each start the sources the engine holds must still be canonical and pass the check
// with the tree the container's name gives it; a directory swapped for a link fails.
TEST(ValidateStartMounts, SourcesAsHandedOverAndTheTreesOfTheirNames) {
  testing::TempDir dir;
  const std::string state = dir.Join("state");
  std::filesystem::create_directories(state + "/data/databases/abc");
  std::filesystem::create_directories(state + "/projects/shop/app");
  std::filesystem::create_directories(dir.Join("d/link"));
  const MountPolicy policy{.protected_paths = {state + "/data", state + "/projects"},
                           .database_root = state + "/data/databases",
                           .project_root = state + "/projects"};
  const std::string db = state + "/data/databases/abc";
  const std::string shop = state + "/projects/shop/app";
  struct Case {
    const char* name;
    std::string container;
    std::string source;
    bool ok;
  } cases[] = {
      {"plain directory", "stack-a-web", dir.Join("d/link"), true},
      {"not canonical", "stack-a-web", dir.Join("d/./link"), false},
      {"database's own data", "morvek-db-abc", db, true},
      {"database data for another name", "stack-a-web", db, false},
      {"project's own workspace", "stack-project-shop-web", shop, true},
      {"another project's name", "stack-project-shopx-web", shop, false},
      {"a plain stack", "stack-shop-web", shop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateStartMounts(c.container, {c.source}, policy, kNode);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
  }
  // A container made before the node recorded its owner keeps only its own tree's sources.
  EXPECT_OK(ValidateStartMounts("morvek-db-abc", {db}, policy, std::nullopt));
  auto unowned = ValidateStartMounts("stack-a-web", {dir.Join("d/link")}, policy, std::nullopt);
  ASSERT_FALSE(unowned.has_value());
  EXPECT_EQ(unowned.error().message(),
            "mount path \"" + dir.Join("d/link") +
                "\": the container records no owner account; deploy it again");
  // The container swapped the directory for a link to the node's data.
  std::filesystem::remove(dir.Join("d/link"));
  ASSERT_EQ(::symlink((state + "/data").c_str(), dir.Join("d/link").c_str()), 0);
  auto st = ValidateStartMounts("stack-a-web", {dir.Join("d/link")}, policy, kNode);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mount path \"" + dir.Join("d/link") +
                                      "\" passes through the symbolic link \"" +
                                      dir.Join("d/link") + "\"");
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

  EXPECT_EQ(CreateBody({.restart_by_node = true})["HostConfig"]["RestartPolicy"]["Name"], "no");

  const auto plain = CreateBody({.name = "p", .image = "i"});
  EXPECT_FALSE(plain.contains("Cmd"));
  EXPECT_FALSE(plain["HostConfig"].contains("Memory"));
  EXPECT_FALSE(plain["HostConfig"].contains("NanoCpus"));
}

// Every container, whatever made it, runs with a small capability set, cannot gain rights
// through exec and has a bounded number of tasks.
TEST(CreateBody, DropsCapabilitiesAndBoundsTasks) {
  for (const CreateRequest& req : {CreateRequest{.name = "p", .image = "i"},
                                   CreateRequest{.name = "morvek-db-x", .database_data = true},
                                   CreateRequest{.name = "s", .restart_by_node = true}}) {
    SCOPED_TRACE(req.name);
    const auto host = CreateBody(req)["HostConfig"];
    EXPECT_EQ(host["CapDrop"], base::Json::array({"ALL"}));
    EXPECT_EQ(host["SecurityOpt"], base::Json::array({"no-new-privileges"}));
    EXPECT_EQ(host["PidsLimit"], kContainerPidsLimit);
    const auto caps = host["CapAdd"].get<std::vector<std::string>>();
    for (const char* must : {"CHOWN", "SETUID", "SETGID", "DAC_OVERRIDE", "NET_BIND_SERVICE"}) {
      EXPECT_NE(std::find(caps.begin(), caps.end(), must), caps.end()) << must;
    }
    for (const char* never : {"MKNOD", "SETFCAP", "SYS_ADMIN", "NET_RAW", "SETPCAP"}) {
      EXPECT_EQ(std::find(caps.begin(), caps.end(), never), caps.end()) << never;
    }
    EXPECT_FALSE(host.contains("Privileged"));
  }
}

TEST(InfoRemapsUsers, ReadsTheUsernsSecurityOption) {
  struct Case {
    const char* info;
    bool want;
  } cases[] = {
      {R"({"SecurityOptions":["name=apparmor","name=seccomp,profile=builtin"]})", false},
      {R"({"SecurityOptions":["name=seccomp,profile=builtin","name=userns"]})", true},
      {R"({"SecurityOptions":["name=userns,foo=bar"]})", true},
      {R"({"SecurityOptions":["name=usernsx","name=rootless"]})", false},
      {R"({"SecurityOptions":"name=userns"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InfoRemapsUsers(base::Json::parse(c.info)), c.want) << c.info;
  }
}

// Without remapping, a container that mounts a host tree, read-only too, loses what would let
// root inside act as root on host files and runs as its deploying user's account, whatever the
// image says; a database's container with a data directory runs as the node's database account.
// Remapped engines and containers without a mount keep the usual set and the image's user.
TEST(CreateBody, CapabilitiesAndUserFollowTheEngineMode) {
  const std::vector<std::string> privileged = {"CHOWN",  "DAC_OVERRIDE", "FOWNER",
                                               "FSETID", "SETGID",       "SETUID"};
  const workload::Account op{.uid = 3000005, .gid = 65534};
  const std::string database = std::to_string(kDatabaseUID) + ":" + std::to_string(kDatabaseGID);
  struct Case {
    const char* what;
    CreateRequest req;
    bool remapped;
    bool reduced;
    std::string user;  // empty: the image's
  } cases[] = {
      {"no mount", {.name = "a", .account = op}, false, false, ""},
      {"read-only mount",
       {.name = "b", .volumes = {{"/tmp/x", "/x", true}}, .account = op},
       false,
       true,
       "3000005:65534"},
      {"writable mount",
       {.name = "c", .volumes = {{"/tmp/x", "/x", true}, {"/tmp/y", "/y", false}}, .account = op},
       false,
       true,
       "3000005:65534"},
      {"writable mount, remapped",
       {.name = "d", .volumes = {{"/tmp/y", "/y", false}}, .account = op},
       true,
       false,
       ""},
      {"database with data",
       {.name = "morvek-db-e", .volumes = {{"/tmp/z", "/data", false}}, .database_data = true},
       false,
       true,
       database},
      {"database with data, remapped",
       {.name = "morvek-db-f", .volumes = {{"/tmp/z", "/data", false}}, .database_data = true},
       true,
       false,
       ""},
      {"database without data", {.name = "morvek-db-g", .database_data = true}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = CreateBody(c.req, {}, c.remapped);
    const auto caps = body["HostConfig"]["CapAdd"].get<std::vector<std::string>>();
    EXPECT_EQ(body["HostConfig"]["CapDrop"], base::Json::array({"ALL"}));
    for (const std::string& cap : privileged) {
      EXPECT_EQ(std::find(caps.begin(), caps.end(), cap) != caps.end(), !c.reduced) << cap;
    }
    EXPECT_NE(std::find(caps.begin(), caps.end(), "NET_BIND_SERVICE"), caps.end());
    if (!c.user.empty()) {
      EXPECT_EQ(body["User"], c.user);
    } else {
      EXPECT_FALSE(body.contains("User"));
    }
  }
}

// A tree handed to the database account: every entry but a file with a second name (which may
// lie outside the tree), never through a link.
TEST(HandTreeTo, FollowsNoLinkAndLeavesFilesWithOtherNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other accounts";
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const std::string tree = dir.Join("data");
  fs::create_directories(tree + "/sub/deeper");
  std::FILE* f = std::fopen((tree + "/sub/deeper/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  f = std::fopen(dir.Join("outside").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::link(dir.Join("outside").c_str(), (tree + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (tree + "/sym").c_str()), 0);

  ASSERT_OK(HandTreeTo(tree, 4321, 4322));
  auto owner = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::make_pair(st.st_uid, st.st_gid);
  };
  const auto handed = std::make_pair(uid_t{4321}, gid_t{4322});
  for (const char* p : {"", "/sub", "/sub/deeper", "/sub/deeper/file", "/sym"}) {
    EXPECT_EQ(owner(tree + p), handed) << p;
  }
  EXPECT_EQ(owner(dir.Join("outside")), std::make_pair(::geteuid(), ::getegid()));
  // A link in the tree's place is refused, not followed.
  ASSERT_EQ(::symlink(tree.c_str(), dir.Join("alias").c_str()), 0);
  EXPECT_FALSE(HandTreeTo(dir.Join("alias"), 1, 1));
}

}  // namespace
}  // namespace vt::docker
