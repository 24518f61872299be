/*
 * Runs the deployer against the fixture's store with a fake engine, an in-memory audit sink and
 * scripted image and port checks. A test creates a project row, calls Run, and then compares four
 * things: the returned outcome, the rows in the store, the audit rows and the YAML the engine
 * received. The config, the refused images, the busy ports and the probe counter live in the
 * fixture and are read when the deployer calls back, so a test can change them after building the
 * deployer. The last test needs none of this and checks the quoting of the container command by
 * itself.
 */
#include "projects/deploy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "stack/stack_file.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::projects {
namespace {

// Holds owned strings because the sink receives views that need not outlive the call to Record.
struct AuditRow {
  std::string event, resource, result, detail;
};

class RecordingAudit final : public module::AuditSink {
 public:
  void Record(const http::Request&, std::string_view event, std::string_view resource,
              std::string_view result, std::string_view detail) override {
    // The request is ignored, which is why tests can pass a default-constructed one to Deploy.
    rows.push_back(
        {std::string(event), std::string(resource), std::string(result), std::string(detail)});
  }
  std::vector<AuditRow> rows;
};

// Keeps every stack file it is given; fails with `error` when set.
class FakeEngine final : public StackEngine {
 public:
  // The text is stored before `error` is looked at, so a deployment the engine refuses still adds
  // an entry. An empty `files` therefore proves that the engine was not reached at all.
  base::Status DeployYAML(std::string_view yaml, const DeployCaller&,
                          const std::function<bool()>&) override {
    files.emplace_back(yaml);
    if (!error.empty()) return base::Internal(error);
    return base::Ok();
  }
  // Reads the newest YAML back through the stack parser, so tests compare parsed values instead of
  // text. At least one deployment must have reached the engine, since back() on an empty vector is
  // undefined. A parse error fails the test and yields an empty StackFile, on which
  // services.at("web") would throw.
  stack::StackFile Last() const {
    auto f = stack::Parse(files.back());
    EXPECT_OK(f);
    return f ? *f : stack::StackFile{};
  }
  std::vector<std::string> files;
  std::string error;
};

class DeployTest : public store::StoreFixture {
 protected:
  // The project root is pointed into the test's own directory; with a blank root and app_dir,
  // ProjectRootDir would fall back to a fixed system path. The CPU and memory defaults are the
  // values that the first deployment test expects to find in the service.
  void SetUp() override {
    StoreFixture::SetUp();
    cfg_ = std::make_shared<config::Config>();
    cfg_->project_root_dir = dir_.Join("projects");
    cfg_->project_default_cpu = 1;
    cfg_->project_default_memory_mb = 512;
  }

  // The callbacks capture `this`, so the fixture must outlive the deployer. They read cfg_,
  // refused_images_ and busy_ at the time of the call, not when the deployer is built. `engine`
  // may be null, which stands for a node without one.
  Deployer MakeDeployer(StackEngine* engine) {
    return Deployer(
        db(), [this] { return std::shared_ptr<const config::Config>(cfg_); }, engine,
        [this](std::string_view image) -> base::Status {
          // The whole image string must match, tag included. The message names docker.io whatever
          // the image is, so tests can expect one fixed text.
          if (refused_images_.count(std::string(image))) {
            return base::InvalidArgument("registry \"docker.io\" is not in the allowed whitelist");
          }
          return base::Ok();
        },
        audit_, clock_,
        [this](int port) {
          // Counted before the answer is worked out, so a probe of a busy port counts as well. An
          // unchanged counter means that no port was probed.
          ++probes_;
          return busy_.count(port) == 0;
        });
  }

  // Stores a draft project whose id and name derive from the slug: "shop" becomes id "id-shop" and
  // name "Name shop". No port is set, so a test that needs a stored one must update the row.
  // `kind` is copied, not moved, because it is read again for the default container port.
  store::Project Create(std::string slug, std::string kind, std::string source_type = "",
                        std::string source_ref = "") {
    store::Project p{.id = "id-" + slug,
                     .name = "Name " + slug,
                     .slug = slug,
                     .kind = kind,
                     .source_type = std::move(source_type),
                     .source_ref = std::move(source_ref),
                     .container_port = DefaultContainerPort(kind),
                     .status = "draft"};
    EXPECT_OK(store::CreateProject(db(), p));
    return p;
  }

  // A store error and a missing row both come back as a default project, so the caller's
  // comparisons fail instead of an empty value being dereferenced.
  store::Project Stored(const std::string& id) {
    auto p = store::GetProject(db(), id);
    return p && p->has_value() ? **p : store::Project{};
  }

  // Loads the row afresh before deploying, so a second run sees the port, the status and the
  // source that the first one stored. The callback reports that the client is still connected.
  DeployOutcome Run(Deployer& d, const std::string& id, const ProjectRequest& req) {
    const store::Project p = Stored(id);
    return d.Deploy(http::Request{}, &p, req, [] { return false; });
  }

  // Handed to the deployer as a pointer to const, but it is the same object, so edits made here
  // show up in the next deployment.
  std::shared_ptr<config::Config> cfg_;
  RecordingAudit audit_;
  std::set<std::string> refused_images_;
  std::set<int> busy_;
  int probes_ = 0;
};

TEST_F(DeployTest, NodeProjectAllocatesPortOnceAndReusesCommands) {
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  store::Project other = Create("other", "nodejs");
  // 18000 is taken by another project's row and 18001 by the probe, so both filters of
  // AllocateProjectPort are exercised and the scan must settle on 18002.
  ASSERT_OK(store::UpdateProject(db(), other.id, {{"port", 18000}}));
  busy_.insert(18001);
  Create("shop", "nodejs");

  DeployOutcome first =
      Run(d, "id-shop", {.build_command = "npm ci", .start_command = "node server.js"});
  ASSERT_OK(first.status);
  ASSERT_TRUE(first.row);
  EXPECT_EQ(first.row->version, 1);
  EXPECT_EQ(first.row->status, "running");
  EXPECT_EQ(first.row->message, "stack deployed");
  EXPECT_EQ(first.row->port, 18002);
  EXPECT_TRUE(first.row->completed_at.has_value());

  const stack::StackFile file = engine.Last();
  EXPECT_EQ(file.name, "project-shop");
  ASSERT_EQ(file.services.count("web"), 1u);
  const stack::Service& web = file.services.at("web");
  EXPECT_EQ(web.type, "docker");
  EXPECT_EQ(web.image, "node:20-alpine");
  // The parts are joined with `&&`, so a build that fails keeps the start command from running.
  EXPECT_EQ(web.command, "sh -c 'cd /app && npm ci && node server.js'");
  EXPECT_EQ(web.working_dir, "/app");
  // The process is told the port inside the container; 18002 is just the host side of the mapping.
  EXPECT_EQ(web.env.at("PORT"), "3000");
  ASSERT_EQ(web.ports.size(), 1u);
  EXPECT_EQ(web.ports[0].container_port, 3000);
  EXPECT_EQ(web.ports[0].host_port, 18002);
  ASSERT_EQ(web.volumes.size(), 1u);
  EXPECT_EQ(web.volumes[0].host_path, dir_.Join("projects/shop/app"));
  EXPECT_EQ(web.volumes[0].container_path, "/app");
  // The app directory is mounted writable here, as `npm ci` writes its modules below it. The
  // static kind gets a read-only mount instead.
  EXPECT_FALSE(web.volumes[0].read_only);
  EXPECT_EQ(web.networks, std::vector<std::string>{"mv_proj_shop"});
  EXPECT_EQ(web.cpu_limit, 1.0);
  EXPECT_EQ(web.memory_limit_mb, 512);
  EXPECT_TRUE(file.domains.empty());
  EXPECT_OK(stack::Validate(file));

  const store::Project after = Stored("id-shop");
  EXPECT_EQ(after.status, "running");
  EXPECT_EQ(after.port, 18002);
  EXPECT_EQ(after.stack_name, "project-shop");
  EXPECT_TRUE(after.last_deployed_at.has_value());

  // The second deployment reuses the stored port without probing and the commands of the
  // newest row.
  const int probes = probes_;
  // The request is empty, so the commands and the port expected below can come from nowhere but
  // the store.
  DeployOutcome second = Run(d, "id-shop", {});
  ASSERT_OK(second.status);
  EXPECT_EQ(second.row->version, 2);
  EXPECT_EQ(second.row->port, 18002);
  EXPECT_EQ(second.row->build_command, "npm ci");
  EXPECT_EQ(second.row->start_command, "node server.js");
  EXPECT_EQ(probes_, probes);

  // One record for each of the two deployments; the direct store update of the other project adds
  // none.
  ASSERT_EQ(audit_.rows.size(), 2u);
  EXPECT_EQ(audit_.rows[0].event, "project_deploy");
  EXPECT_EQ(audit_.rows[0].resource, "project:id-shop");
  EXPECT_EQ(audit_.rows[0].result, "ok");
  EXPECT_EQ(audit_.rows[0].detail, "project deployed: Name shop");
}

// Failures after the history row mark the row and the project "failed" and write an "error"
// audit record; the project keeps its other fields.
TEST_F(DeployTest, FailuresAfterTheRow) {
  struct Case {
    std::string kind;
    std::string source_type;
    std::string source_ref;
    ProjectRequest req;
    std::string error;
  };
  // Apart from the case that tests its absence, the language kinds carry a start_command, so the
  // error under test cannot be the missing-command one. Port -1 shows that a negative value is
  // refused rather than taken as unset. The build command of 4097 characters is one over the limit
  // of 4096.
  const Case cases[] = {
      {"nodejs", "", "", {.port = 70000, .start_command = "x"}, "a valid runtime port is required"},
      {"nodejs", "", "", {.port = -1, .start_command = "x"}, "a valid runtime port is required"},
      {"nodejs",
       "",
       "",
       {.container_port = 70000, .start_command = "x"},
       "a valid container port is required"},
      {"nodejs",
       "",
       "",
       {},
       "nodejs projects require a start_command (e.g. the command that "
       "serves traffic)"},
      {"go",
       "upload",
       "",
       {.start_command = "x"},
       "go projects support existing_path sources (code placed under the project app path); "
       "\"upload\" sources are not implemented"},
      {"go", "", "relative/path", {.start_command = "x"}, "project path must be absolute"},
      {"rust",
       "",
       "/etc",
       {.start_command = "x"},
       "project path \"/etc\" is not isolated: path must stay inside the project workspace"},
      {"static",
       "",
       "/etc",
       {},
       "static project path \"/etc\" is not isolated: path must stay inside the project workspace"},
      {"static", "git", "", {}, "static projects require an existing path source"},
      {"docker", "git", "", {}, "docker projects require a docker image source"},
      {"docker", "docker_image", "", {}, "docker image is required"},
      {"docker",
       "docker_image",
       "evil/app:1",
       {},
       "image registry not allowed: registry \"docker.io\" is not in the allowed whitelist"},
      {"php",
       "",
       "",
       {.start_command = "x"},
       "runtime image not allowed: registry \"docker.io\" is not in the allowed whitelist"},
      {"wordpress",
       "",
       "",
       {},
       "wordpress projects need a managed multi-service runtime; deploy them as kind=docker "
       "with the wordpress image for this runtime today"},
      {"nodejs",
       "",
       "",
       {.build_command = std::string(4097, 'b'), .start_command = "x"},
       "build_command exceeds maximum length of 4096 characters"},
  };
  // The first image is named by the project's source. The second is what the php case runs on,
  // although that project names no image, so the runtime image goes through the same check.
  refused_images_ = {"evil/app:1", "php:8.3-cli-alpine"};
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.error);
    // A new project for each case (p1, p2 and so on) keeps the ids unique and lets the test expect
    // exactly one deployment row.
    const std::string slug = "p" + std::to_string(++n);
    Create(slug, c.kind, c.source_type, c.source_ref);
    // Cleared so that the single audit row expected below belongs to this case.
    audit_.rows.clear();
    DeployOutcome out = Run(d, "id-" + slug, c.req);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.error);
    ASSERT_TRUE(out.row);
    EXPECT_EQ(out.row->status, "failed");
    auto rows = store::ListProjectDeployments(db(), "id-" + slug, 0);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().status, "failed");
    EXPECT_EQ(rows->front().message, c.error);
    const store::Project p = Stored("id-" + slug);
    EXPECT_EQ(p.status, "failed");
    // The stack name is stored even though the deployment failed. HandleDelete looks at this
    // field, so such a project can be deleted only with force=true.
    EXPECT_EQ(p.stack_name, "project-" + slug);
    EXPECT_EQ(p.port, 0);  // an allocated port is recorded only in the row
    ASSERT_EQ(audit_.rows.size(), 1u);
    EXPECT_EQ(audit_.rows[0].result, "error");
    EXPECT_EQ(audit_.rows[0].detail, c.error);
  }
  // The fake keeps text even when it fails, so this shows that the cases above were refused before
  // the engine was called.
  EXPECT_TRUE(engine.files.empty());

  // The engine's own failure and a node without an engine end the same way.
  Create("eng", "docker", "docker_image", "vt/app:1");
  engine.error = "stack validation failed";
  EXPECT_EQ(Run(d, "id-eng", {}).status.error().message(), "stack validation failed");
  // Deploys the same project again, so this attempt starts from a row already marked "failed".
  Deployer none = MakeDeployer(nullptr);
  DeployOutcome absent = Run(none, "id-eng", {});
  EXPECT_EQ(absent.status.error().message(), "stack deployment engine is not available");
  EXPECT_EQ(absent.row->status, "failed");
}

// A start command of a failed deployment is still the one the next deployment reuses.
TEST_F(DeployTest, ReusesCommandsOfFailedRow) {
  FakeEngine engine;
  engine.error = "boom";
  Deployer d = MakeDeployer(&engine);
  Create("app", "nodejs");
  // The apostrophe is there to check that the row keeps the command as typed and that quoting is
  // applied to the stack file alone.
  EXPECT_FALSE(Run(d, "id-app", {.start_command = "node it's.js"}).status);
  // The deployer holds a pointer to this engine, so clearing the error is enough for the next run
  // to succeed.
  engine.error.clear();
  DeployOutcome ok = Run(d, "id-app", {});
  ASSERT_OK(ok.status);
  EXPECT_EQ(ok.row->start_command, "node it's.js");
  // Inside single quotes the apostrophe becomes '"'"': close the string, add a double-quoted
  // apostrophe, open it again. The shell then sees it's.js.
  EXPECT_EQ(engine.Last().services.at("web").command, "sh -c 'cd /app && node it'\"'\"'s.js'");
}

// Some checks run before the history row is written. When one of them fails there is no row and no
// audit record, and the project stays "draft".
TEST_F(DeployTest, FailuresBeforeTheRowChangeNothing) {
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  Create("a", "nodejs");
  DeployOutcome bad_domain = Run(d, "id-a", {.domain = "no_dots", .start_command = "x"});
  EXPECT_EQ(bad_domain.status.error().message(), "domain must be DNS-compatible");
  EXPECT_FALSE(bad_domain.row);
  // An end below the start makes AllocateProjectPort give up before it reads the projects or
  // probes a port. The deployer was built earlier and still sees the change.
  cfg_->project_port_start = 19000;
  cfg_->project_port_end = 18999;
  DeployOutcome bad_range = Run(d, "id-a", {.start_command = "x"});
  EXPECT_EQ(bad_range.status.error().message(), "invalid project port allocation range");
  EXPECT_FALSE(bad_range.row);
  EXPECT_TRUE(store::ListProjectDeployments(db(), "id-a", 0)->empty());
  EXPECT_EQ(Stored("id-a").status, "draft");
  EXPECT_TRUE(audit_.rows.empty());
  EXPECT_EQ(d.Deploy(http::Request{}, nullptr, {}, [] { return false; }).status.error().message(),
            "project is required");
}

TEST_F(DeployTest, StaticProjectServesItsPublicDirReadOnly) {
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  Create("site", "static");
  DeployOutcome out =
      Run(d, "id-site", {.domain = " Shop.Example.com ", .health_check = "/health"});
  ASSERT_OK(out.status);
  const std::string public_dir = dir_.Join("projects/site/app/public");
  // The project was created without a source, so the deployment fills in the public directory and
  // stores it in both the history row and the project.
  EXPECT_EQ(out.row->source_type, "existing_path");
  EXPECT_EQ(out.row->source_ref, public_dir);
  const stack::StackFile file = engine.Last();
  const stack::Service& web = file.services.at("web");
  EXPECT_EQ(web.image, "nginx:alpine");
  EXPECT_EQ(web.ports[0].container_port, 80);
  // The request asked for "/health", yet the static service is expected to carry no health check.
  EXPECT_EQ(web.health_check, "");
  // With no command given, the image's own one runs; nginx serves the directory mounted below.
  EXPECT_TRUE(web.command.empty());
  ASSERT_EQ(web.volumes.size(), 1u);
  EXPECT_EQ(web.volumes[0].host_path, public_dir);
  EXPECT_EQ(web.volumes[0].container_path, "/usr/share/nginx/html");
  EXPECT_TRUE(web.volumes[0].read_only);
  ASSERT_EQ(file.domains.size(), 1u);
  // The domain was sent as " Shop.Example.com ", so it is trimmed and lowercased before it is used
  // and stored.
  EXPECT_EQ(file.domains[0].name, "shop.example.com");
  EXPECT_EQ(file.domains[0].type, "magic");
  ASSERT_EQ(file.domains[0].routes.size(), 1u);
  EXPECT_EQ(file.domains[0].routes[0].path, "/");
  EXPECT_EQ(file.domains[0].routes[0].service, "web");
  EXPECT_OK(stack::Validate(file));
  const store::Project p = Stored("id-site");
  EXPECT_EQ(p.source_type, "existing_path");
  EXPECT_EQ(p.source_ref, public_dir);
  EXPECT_EQ(p.domain, "shop.example.com");
}

// A symbolic link inside the workspace does not let a mount leave it.
TEST_F(DeployTest, MountThroughLinkOutOfWorkspaceRefused) {
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  vt::testing::TempDir outside;
  // The link's own path lies under the project's public directory while its target is a separate
  // temporary directory. A refusal therefore shows that the target counts, not just the text of
  // the path.
  const std::string link = dir_.Join("projects/site/app/public/elsewhere");
  Create("site", "static", "existing_path", link);
  // The parent directories must exist before symlink() can place the link, and Create writes
  // nothing but the store row.
  ASSERT_OK(base::MakeDirs(dir_.Join("projects/site/app/public"), 0750));
  ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
  DeployOutcome out = Run(d, "id-site", {});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "static project path " + base::Quote(link) +
                                              " is not isolated: path must stay inside the "
                                              "project workspace");
  // A link whose target stays inside is fine.
  const std::string inner = dir_.Join("projects/site/app/public/inner");
  ASSERT_EQ(::symlink(dir_.Join("projects/site/data").c_str(), inner.c_str()), 0);
  // The stored source is still the refused link; the source_ref of the request takes its place for
  // this run.
  EXPECT_OK(Run(d, "id-site", {.source_ref = inner}).status);

  // The language kinds mount the app directory; a link in its place is refused too.
  Create("code", "nodejs");
  // Just the project directory is made, leaving the name "app" free for the link.
  ASSERT_OK(base::MakeDirs(dir_.Join("projects/code"), 0750));
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.Join("projects/code/app").c_str()), 0);
  EXPECT_FALSE(Run(d, "id-code", {.start_command = "x"}).status);
}

TEST_F(DeployTest, ResourceLimits) {
  struct Case {
    double cpu;
    int64_t memory;
    double want_cpu;
    int want_memory;
  };
  // A negative setting falls back to the built-in default, so -1 and -1 give 1.0 CPU and 512 MB.
  // Zero is kept as zero and means no limit. The two settings are handled separately: 2.5 and 0
  // give 2.5 CPUs and no memory limit.
  const Case cases[] = {{0, 256, 0, 256}, {-1, -1, 1.0, 512}, {2.5, 0, 2.5, 0}};
  FakeEngine engine;
  Deployer d = MakeDeployer(&engine);
  Create("img", "docker", "docker_image", "vt/app:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpu);
    // Changed between runs of one deployer, which must read the config anew for each deployment.
    cfg_->project_default_cpu = c.cpu;
    cfg_->project_default_memory_mb = c.memory;
    ASSERT_OK(Run(d, "id-img", {}).status);
    const stack::StackFile file = engine.Last();
    const stack::Service& web = file.services.at("web");
    EXPECT_EQ(web.cpu_limit, c.want_cpu);
    EXPECT_EQ(web.memory_limit_mb, c.want_memory);
    EXPECT_EQ(web.image, "vt/app:1");
    EXPECT_EQ(web.ports[0].container_port, 8080);
  }
  // A zero limit is left out of the file altogether.
  cfg_->project_default_cpu = 0;
  ASSERT_OK(Run(d, "id-img", {}).status);
  // The raw text is searched because a parsed value of 0 would not tell a missing key from an
  // explicit zero.
  EXPECT_EQ(engine.files.back().find("cpu_limit"), std::string::npos);
}

TEST(ContainerCommand, Quoting) {
  struct Case {
    std::string build, start, want;
  };
  // A blank build command is dropped together with its `&&`, and the start command is trimmed. In
  // the last case both quotes around hi are escaped, so the text ends with the escaped quote
  // followed by the one that closes the sh argument.
  const Case cases[] = {
      {"npm ci", "node server.js", "sh -c 'cd /app && npm ci && node server.js'"},
      {"  ", " httpd -f -p 3000 ", "sh -c 'cd /app && httpd -f -p 3000'"},
      {"", "echo 'hi'", "sh -c 'cd /app && echo '\"'\"'hi'\"'\"''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(ContainerCommand(c.build, c.start), c.want);
  }
}

}  // namespace
}  // namespace vt::projects
