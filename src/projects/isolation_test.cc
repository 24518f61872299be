/*
 * Checks the workspace layout, path guard, network name, directory creation and host port
 * allocation. Path and name cases are plain tables of input and expected output, while the
 * directory cases work on real files under a temporary directory. Allocation runs on the fixture's
 * store with a substitute probe, which keeps its results independent of the ports in use on the
 * host; the real probe is tested apart with loopback sockets.
 */
#include "projects/isolation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/files.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::projects {
namespace {

store::Project WithSlug(std::string slug) {
  store::Project p;
  // The id is built before slug is moved from; with the two assignments swapped it would come from
  // a moved-from string.
  p.id = "id-" + slug;
  p.slug = std::move(slug);
  return p;
}

TEST(ProjectIsolation, Layout) {
  config::Config cfg;
  cfg.project_root_dir = "/srv/p";
  const store::Project p = WithSlug("my-shop");
  auto iso = BuildProjectIsolation(&cfg, &p);
  ASSERT_OK(iso);
  EXPECT_EQ(iso->root_dir, "/srv/p/my-shop");
  EXPECT_EQ(iso->app_dir, "/srv/p/my-shop/app");
  EXPECT_EQ(iso->public_dir, "/srv/p/my-shop/app/public");
  EXPECT_EQ(iso->data_dir, "/srv/p/my-shop/data");
  EXPECT_EQ(iso->logs_dir, "/srv/p/my-shop/logs");
  EXPECT_EQ(iso->secrets_dir, "/srv/p/my-shop/secrets");
  EXPECT_EQ(iso->runtime_dir, "/srv/p/my-shop/runtime");
  EXPECT_EQ(iso->network, "mv_proj_my_shop");

  // A relative root is taken against the working directory; a root with a trailing separator
  // or doubled ones is cleaned.
  cfg.project_root_dir = "rel/p";
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(BuildProjectIsolation(&cfg, &p)->root_dir, std::string(cwd) + "/rel/p/my-shop");
  cfg.project_root_dir = " /srv//p/ ";
  EXPECT_EQ(BuildProjectIsolation(&cfg, &p)->root_dir, "/srv/p/my-shop");
}

TEST(ProjectIsolation, RefusedSlugs) {
  struct Case {
    std::string slug;
    std::string error;
  };
  // The first six are slugs that SlugifyProjectName would change: a--b would become a-b, .. would
  // become project, and 49 letters would be cut to 48. A slug of blanks is reported as missing,
  // the same as an empty one.
  const Case cases[] = {
      {"My-Shop", "project slug is not filesystem-safe"},
      {"my_shop", "project slug is not filesystem-safe"},
      {"-shop", "project slug is not filesystem-safe"},
      {"a--b", "project slug is not filesystem-safe"},
      {"..", "project slug is not filesystem-safe"},
      {std::string(49, 'a'), "project slug is not filesystem-safe"},
      {"", "project slug is required"},
      {"   ", "project slug is required"},
  };
  config::Config cfg;
  cfg.project_root_dir = "/srv/p";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    const store::Project p = WithSlug(c.slug);
    auto iso = BuildProjectIsolation(&cfg, &p);
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), c.error);
  }
  EXPECT_EQ(BuildProjectIsolation(&cfg, nullptr).error().message(), "project is required");
  const store::Project max = WithSlug(std::string(48, 'a'));
  EXPECT_OK(BuildProjectIsolation(&cfg, &max));
}

TEST(ProjectRootDir, Fallbacks) {
  struct Case {
    std::string root;
    std::string app;
    std::string want;
  };
  const Case cases[] = {
      {" /srv/p ", "/opt/apps", "/srv/p"},
      {" \t ", "/opt/apps", "/opt/apps/projects"},
      {"", " /opt/apps/ ", "/opt/apps/projects"},
      {"", "", "/opt/morvek/projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + "|" + c.app);
    config::Config cfg;
    cfg.project_root_dir = c.root;
    cfg.app_dir = c.app;
    EXPECT_EQ(ProjectRootDir(&cfg), c.want);
  }
  EXPECT_EQ(ProjectRootDir(nullptr), "/opt/morvek/projects");
}

TEST(ProjectNetworkName, Cases) {
  struct Case {
    std::string slug;
    std::string want;
  };
  // The prefix and the slug share 63 bytes. 54 letters and -b make 56 bytes, one too many; the cut
  // to 55 leaves a separator at the end, which is dropped, so the name has 8 + 54 = 62 bytes. 60
  // letters are cut to 55 and fill all 63.
  const Case cases[] = {
      {"my-shop-2", "mv_proj_my_shop_2"},
      {"a", "mv_proj_a"},
      // 8 bytes of prefix leave 55 of the slug; a cut that ends on a separator drops it.
      {std::string(48, 'a'), "mv_proj_" + std::string(48, 'a')},
      {std::string(54, 'a') + "-b", "mv_proj_" + std::string(54, 'a')},
      {std::string(60, 'a'), "mv_proj_" + std::string(55, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(ProjectNetworkName(c.slug), c.want);
    EXPECT_LE(ProjectNetworkName(c.slug).size(), 63u);
  }
}

TEST(RequirePathInsideProject, Cases) {
  const ProjectIsolation iso{.root_dir = "/srv/p/shop", .app_dir = "/srv/p/shop/app"};
  struct Case {
    std::string path;
    std::string error;  // "" when inside
  };
  // The root itself counts as inside. The row with .. is only caught once it is resolved to
  // /srv/p/other, and /srv/p/shopping begins with the same text as the root, so a bare prefix
  // comparison without the separator would let it through.
  const Case cases[] = {
      {"   ", "path is required"},
      {"/srv/p/shop", ""},
      {"/srv/p/shop/app/public", ""},
      {"/etc", "path must stay inside the project workspace"},
      {"/srv/p/shop/../other", "path must stay inside the project workspace"},
      {"/srv/p/shopping", "path must stay inside the project workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Status st = RequirePathInsideProject(c.path, &iso);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(RequirePathInsideProject("/x", nullptr).error().message(),
            "project isolation is required");
}

// The permission bits with setuid, setgid and sticky, without the file type. A path that stat
// fails on gives 0, which no expectation here equals, so a missing directory fails the check.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrepareProjectIsolation, CreatesEveryDirectory) {
  vt::testing::TempDir dir;
  config::Config cfg;
  cfg.project_root_dir = dir.Join("projects");
  const store::Project p = WithSlug("shop");
  // The umask is taken out of the mode given to mkdir. 022 removes nothing from 0750, while a
  // stricter one such as 077 would leave 0700 and fail the checks for reasons outside the code
  // under test.
  const mode_t old_mask = ::umask(022);
  auto iso = PrepareProjectIsolation(&cfg, &p);
  ASSERT_OK(iso);
  for (const std::string& d : {iso->root_dir, iso->app_dir, iso->public_dir, iso->data_dir,
                               iso->logs_dir, iso->secrets_dir, iso->runtime_dir}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(ModeOf(d), 0750u);
  }
  // A second call keeps what is there, mode included.
  ASSERT_EQ(::chmod(iso->data_dir.c_str(), 0700), 0);
  EXPECT_OK(PrepareProjectIsolation(&cfg, &p));
  EXPECT_EQ(ModeOf(iso->data_dir), 0700u);
  ::umask(old_mask);

  // A plain file where a directory belongs is a failure that names the directory.
  const store::Project other = WithSlug("other");
  // The project's root exists beforehand and is passed over, so app is the first path that can't
  // become a directory and the one named in the error.
  ASSERT_OK(base::MakeDirs(dir.Join("projects/other"), 0750));
  ASSERT_OK(base::WriteFileAtomic(dir.Join("projects/other/app"), "x", 0640));
  auto blocked = PrepareProjectIsolation(&cfg, &other);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind(
                "create project isolation directory " + dir.Join("projects/other/app") + ": ", 0),
            0u)
      << blocked.error().message();
}

// Without the right to write under the project root the workspace record still comes back.
// The root takes no writes (0555, which binds its owner too, so the test holds as any account)
// and runs in a child that gives up root, since root may write anywhere.
TEST(PrepareProjectIsolation, PermissionDeniedIsPassedOver) {
  vt::testing::TempDir dir;
  const std::string root = dir.Join("locked");
  ASSERT_OK(base::MakeDirs(root, 0555));
  ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
  // The child may run under another account and needs search permission on the temporary directory
  // to reach the root inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  config::Config cfg;
  cfg.project_root_dir = root;
  const store::Project p = WithSlug("shop");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 3 keeps a failure here apart from 1, a wrong result. _exit ends the child
    // without running the parent's teardown.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto iso = PrepareProjectIsolation(&cfg, &p);
    ::_exit(iso && iso->root_dir == root + "/shop" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Shows that the refusal really took place: had the child been able to write, it would have
  // returned the same root_dir and exit code 0 as well.
  EXPECT_FALSE(base::FileExists(root + "/shop"));
  ::chmod(root.c_str(), 0755);
}

class PortAllocationTest : public store::StoreFixture {
 protected:
  // Stores a project that occupies the port. The id doubles as name and slug, so one short string
  // identifies the holder.
  void Hold(const std::string& id, int64_t port) {
    store::Project p{.id = id, .name = id, .slug = id, .kind = "nodejs", .port = port};
    ASSERT_OK(store::CreateProject(db(), p));
  }
};

TEST_F(PortAllocationTest, SkipsTakenPorts) {
  Hold("a", 18000);
  Hold("b", 18001);
  Hold("self", 18003);
  std::set<int> busy;
  const PortProbe probe = [&](int port) { return busy.count(port) == 0; };
  EXPECT_EQ(*AllocateProjectPort(db(), nullptr, "new", probe), 18002);
  busy.insert(18002);
  // 18002 now fails the probe and 18003 belongs to the stored project self, so the search for new
  // ends at 18004.
  EXPECT_EQ(*AllocateProjectPort(db(), nullptr, "new", probe), 18004);
  // The deployed project's own stored port does not count as taken.
  EXPECT_EQ(*AllocateProjectPort(db(), nullptr, "self", probe), 18003);
}

TEST_F(PortAllocationTest, Ranges) {
  const PortProbe all_free = [](int) { return true; };
  const PortProbe none_free = [](int) { return false; };
  struct Case {
    int64_t start;
    int64_t end;
    const PortProbe* probe;
    std::string want;  // the port, or the error
  };
  // No project is stored here, so range and probe alone decide. Bounds of 0 or below take the
  // defaults; a start above the end, or an end beyond 65535, is refused.
  const Case cases[] = {
      {0, 0, &all_free, "18000"},
      {-5, 0, &all_free, "18000"},
      {20000, 20001, &all_free, "20000"},
      {19000, 18999, &all_free, "invalid project port allocation range"},
      {18000, 70000, &all_free, "invalid project port allocation range"},
      {0, 0, &none_free, "no free project port in range 18000-18999"},
      {30000, 30000, &none_free, "no free project port in range 30000-30000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    config::Config cfg;
    cfg.project_port_start = c.start;
    cfg.project_port_end = c.end;
    auto got = AllocateProjectPort(db(), &cfg, "p", *c.probe);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), c.want);
  }
}

// The real probe against a listener of this test on 127.0.0.1.
TEST(LocalhostPortFree, SeesListenerOnLoopback) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reports.
  // A fixed number could clash with something on the host.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(LocalhostPortFree(port));
  ::close(fd);
  EXPECT_TRUE(LocalhostPortFree(port));
  // Port 0 would bind successfully to a port of the kernel's choice, and 65536 would wrap to 0 in
  // 16 bits, so both must be refused by range.
  EXPECT_FALSE(LocalhostPortFree(0));
  EXPECT_FALSE(LocalhostPortFree(65536));
}

// A port whose last connection is in TIME_WAIT on this side is free for a new listener. The
// listener sets SO_REUSEADDR as servers commonly do (the kernel lets a port in TIME_WAIT be
// bound again only when both sockets ask for it).
TEST(LocalhostPortFree, TimeWaitIsFree) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int afd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  ::close(lfd);
  ::close(afd);  // the listener's side closes first and keeps the port in TIME_WAIT
  char buf[1];
  // Reading 0 bytes means the close from the accepted side has arrived. Only then is cfd closed,
  // which fixes the order and leaves TIME_WAIT on the listener's port instead of the client's.
  EXPECT_EQ(::read(cfd, buf, 1), 0);
  ::close(cfd);
  EXPECT_TRUE(LocalhostPortFree(ntohs(addr.sin_port)));
}

}  // namespace
}  // namespace vt::projects
