#include "stack/manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/invariant.h"
#include "crypto/id.h"
#include "stack/engine_stops.h"
#include "stack/handlers.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/fault_fs.h"
#include "testing/invariant.h"
#include "testing/temp_dir.h"

namespace vt::stack {
namespace {

class RecordingCallbacks final : public DeployCallbacks, public NetworkRemover {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> callers;  // the caller of each container deploy
  Deployed DeployDocker(const Context& ctx, const std::string& stack, const std::string& s,
                        const Service&) override {
    calls.push_back("deploy " + s);
    callers.push_back(ctx.owner_id());
    return {"stack-" + stack + "-" + s, base::Ok()};
  }
  base::Status DeployDomain(const Domain&, const StackFile&) override { return base::Ok(); }
  Deployed DeployProcess(const Context&, const std::string&, const std::string&,
                         const Service&) override {
    return {"", base::Internal("no processes here")};
  }
  Deployed DeployStatic(const Context&, const std::string&, const std::string&,
                        const Service&) override {
    return {"", base::Internal("no sites here")};
  }
  // Called with each container stopped or removed, as the engine's events of it would go out.
  std::function<void(const std::string& ref, bool stopped)> on_engine_event;
  base::Status RemoveDocker(const std::string&, const std::string& ref) override {
    calls.push_back("remove " + ref);
    if (on_engine_event) on_engine_event(ref, false);
    return base::Ok();
  }
  base::Status StopDocker(const std::string&, const std::string& ref) override {
    calls.push_back("stop " + ref);
    if (on_engine_event) on_engine_event(ref, true);
    return base::Ok();
  }
  std::map<std::string, std::string> process_fail;  // id -> message
  base::Status StopProcess(const std::string&, const std::string& id) override {
    calls.push_back("stop-process " + id);
    auto it = process_fail.find(id);
    if (it != process_fail.end()) return base::Unavailable(it->second);
    return base::NotFound("service " + id + " not found");
  }
  std::set<std::string> gone;  // containers the host no longer has
  Presence ContainerPresence(const std::string& ref) override {
    return gone.count(ref) ? Presence::kGone : Presence::kRunning;
  }
  NetworkRemover* network_remover() override { return this; }
  base::Status RemoveNetwork(const Context&, const std::string& name) override {
    calls.push_back("remove-network " + name);
    return base::Ok();
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  testing::FakeClock clock_;
  RecordingCallbacks cb_;
  Manager m_{tmp_.Join("compose"), cb_, clock_};
};

TEST_F(ManagerTest, RefusalsBeforeTheLockWriteNothing) {
  struct Case {
    std::string yaml;
    DeployOrigin origin;
    std::string want;
  };
  const Case cases[] = {
      // A bad name is named with every other problem of the file.
      {"version: '1'\n", DeployOrigin::kStacksAPI,
       "stack validation failed:\n  - name is required\n  - at least one service is required"},
      {"name: a.b\n", DeployOrigin::kStacksAPI,
       "stack validation failed:\n  - name \"a.b\": must contain only letters, numbers, hyphens, "
       "and underscores\n  - version is required\n  - at least one service is required"},
      {"name: project-x\nservices: {a: {type: docker, image: i}}\n", DeployOrigin::kStacksAPI,
       "invalid stack name: the prefix \"project-\" is reserved for project deployments"},
      {"name: x\nservices: {a: {type: docker, image: i, networks: [front, mv_proj_x]}}\n",
       DeployOrigin::kStacksAPI,
       "service \"a\": network \"mv_proj_x\": the prefix \"mv_proj_\" is reserved for project "
       "deployments"},
      {"name: x\nversion: '1'\nservices: {a: {type: docker, image: i, networks: [Host]}}\n",
       DeployOrigin::kProject,
       "service \"a\": network \"Host\": the engine's own network modes are not allowed"},
      {"name: x\nservices: {}\n", DeployOrigin::kProject,
       "stack validation failed:\n  - version is required\n  - at least one service is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto out = m_.DeployYAML(Context(clock_), c.yaml, c.origin);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
  }
  EXPECT_FALSE(base::FileExists(tmp_.Join("compose/x")));
  EXPECT_TRUE(cb_.calls.empty());
}

// An operator's deploy, of a project's stack too, publishes no host port below 1024; an
// administrator's and the node's own may.
TEST_F(ManagerTest, HostPortsBelow1024AreAnAdministratorsOnly) {
  const std::string yaml =
      "name: project-x\nversion: '1'\nservices: {a: {type: docker, image: i, ports: "
      "[{container_port: 80, host_port: 1024}, {container_port: 53, host_port: 53, protocol: "
      "udp}]}}\n";
  auto out = m_.DeployYAML(Context(clock_).WithCaller("op", false), yaml, DeployOrigin::kProject);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "service \"a\" publishes host port 53/udp: only an administrator's stacks may "
            "publish host ports below 1024");
  EXPECT_FALSE(base::FileExists(tmp_.Join("compose/project-x")));
  EXPECT_TRUE(cb_.calls.empty());
  ASSERT_OK(m_.DeployYAML(Context(clock_).WithCaller("admin", true), yaml, DeployOrigin::kProject));
  ASSERT_OK(m_.DeployYAML(Context(clock_), yaml, DeployOrigin::kProject));
}

// Project deployments may use the names that belong to them; deleting such a stack removes
// its containers, then each of its networks once: the project's and the stack's own.
TEST_F(ManagerTest, DeleteRemovesOwnedNetworksOnceAfterTheContainers) {
  const std::string yaml =
      "version: '1'\nname: project-p\nservices:\n"
      "  a: {type: docker, image: i, networks: [mv_proj_p, shared]}\n"
      "  b: {type: docker, image: i, networks: [mv_proj_p]}\n";
  auto out = m_.DeployYAML(Context(clock_), yaml, DeployOrigin::kProject);
  ASSERT_OK(out);
  EXPECT_EQ(out->status, "running");
  EXPECT_EQ(*base::ReadFile(tmp_.Join("compose/project-p/stack.yaml")), yaml);
  cb_.calls.clear();
  ASSERT_OK(m_.DeleteStack(Context(clock_), "project-p"));
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{
                "stop stack-project-p-a", "remove stack-project-p-a", "stop stack-project-p-b",
                "remove stack-project-p-b", "remove stack-project-p-a", "remove stack-project-p-b",
                "remove-network mv_proj_p", "remove-network mv_stack_project-p.shared"}));
  EXPECT_FALSE(base::FileExists(tmp_.Join("compose/project-p")));
}

// A process the stack owns that does not stop fails the delete and keeps the stack; once it
// stops, the delete goes through.
TEST_F(ManagerTest, DeleteEndsTheStacksProcessesFirstOrKeepsTheStack) {
  const std::string dir = tmp_.Join("compose/shop");
  ASSERT_OK(base::MakeDirs(dir, 0750));
  ASSERT_OK(base::WriteFileAtomic(dir + "/stack.yaml",
                                  "version: '1'\nname: shop\nservices:\n"
                                  "  w: {type: python, command: run, working_dir: /w}\n",
                                  0640));
  State s{.name = "shop", .status = "rolled_back"};
  s.services["w"] = SvcState{.type = "python", .status = "failed", .error = "already running"};
  ASSERT_OK(SaveStateFile(dir + "/state.json", s));
  cb_.process_fail["stack-shop-w"] = "service stack-shop-w did not stop within timeout";
  auto st = m_.DeleteStack(Context(clock_), "shop");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "stop process \"stack-shop-w\": service stack-shop-w did not stop within timeout");
  EXPECT_TRUE(base::FileExists(dir + "/stack.yaml"));
  cb_.process_fail.clear();
  ASSERT_OK(m_.DeleteStack(Context(clock_), "shop"));
  EXPECT_FALSE(base::FileExists(dir));
}

// A delete is kept once the stacks' directory is synced after the removal; a sync that fails
// is reported, not answered as done.
TEST_F(ManagerTest, DeleteSyncsTheStacksDirectoryAfterTheRemoval) {
  const std::string dir = tmp_.Join("compose/gone");
  ASSERT_OK(base::MakeDirs(dir + "/site", 0750));
  testing::FaultFs faults;
  faults.FailOn(testing::FaultFs::Op::kSyncDir, 1, EIO);
  auto st = m_.DeleteStack(Context(clock_), "gone");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sync " + tmp_.Join("compose") + ": Input/output error");
  EXPECT_FALSE(base::FileExists(dir));
  EXPECT_EQ(faults.Count(testing::FaultFs::Op::kSyncDir), 1);
}

// The keeper records the engine's stop of a container (and forgets it when the container goes)
// only while the stack's record names the container.
TEST_F(ManagerTest, EngineStopsAreRecordedForTheRecordsContainersOnly) {
  ASSERT_OK(m_.DeployYAML(Context(clock_),
                          "version: '1'\nname: shop\nservices:\n  a: {type: docker, image: i}\n"));
  const std::string dir = tmp_.Join("compose/shop");
  ASSERT_OK(m_.RecordEngineStop("shop", "stack-shop-a", true));
  ASSERT_OK(m_.RecordEngineStop("shop", "replaced-by-a-deploy", true));
  EXPECT_EQ(LoadEngineStops(dir), std::set<std::string>{"stack-shop-a"});
  ASSERT_OK(m_.RecordEngineStop("shop", "stack-shop-a", false));
  EXPECT_TRUE(LoadEngineStops(dir).empty());
  ASSERT_OK(m_.RecordEngineStop("gone", "stack-gone-a", true));
  EXPECT_FALSE(base::FileExists(tmp_.Join("compose/gone")));
}

// The stop and the removal of a delete's containers reach the keeper as engine events while
// the delete runs: their records wait for it and then write nothing, so the delete removes the
// whole directory.
TEST_F(ManagerTest, EngineStopsSeenDuringADeleteLeaveNothingBehind) {
  ASSERT_OK(m_.DeployYAML(Context(clock_),
                          "version: '1'\nname: shop\nservices:\n  a: {type: docker, image: i}\n"
                          "  b: {type: docker, image: i}\n"));
  std::mutex mu;
  std::vector<base::Status> recorded;
  std::vector<std::jthread> keeper;
  cb_.on_engine_event = [&](const std::string& ref, bool stopped) {
    keeper.emplace_back([&, ref, stopped] {
      base::Status st = m_.RecordEngineStop("shop", ref, stopped);
      std::lock_guard lock(mu);
      recorded.push_back(std::move(st));
    });
  };
  ASSERT_OK(m_.DeleteStack(Context(clock_), "shop"));
  for (std::jthread& t : keeper) t.join();
  cb_.on_engine_event = nullptr;
  for (const base::Status& st : recorded) EXPECT_OK(st);
  EXPECT_FALSE(base::FileExists(tmp_.Join("compose/shop")));
}

// At start-up a record left "deploying" reads "failed" ("interrupted"), and so does the entry
// that was starting; other records are left alone.
TEST_F(ManagerTest, InterruptedDeploysAreMarkedFailed) {
  State cut{.name = "cut", .status = "deploying"};
  cut.services["a"] = SvcState{.type = "docker", .container_id = "x", .status = "running"};
  cut.services["b"] = SvcState{.type = "docker", .status = "starting"};
  ASSERT_OK(SaveStateFile(tmp_.Join("compose/cut/state.json"), cut));
  const State fine{.name = "fine", .status = "running"};
  ASSERT_OK(SaveStateFile(tmp_.Join("compose/fine/state.json"), fine));
  m_.MarkInterruptedDeploys();
  auto got = LoadStateFile(tmp_.Join("compose/cut/state.json"));
  ASSERT_OK(got);
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->error, "interrupted");
  EXPECT_EQ(got->services.at("a").status, "running");
  EXPECT_EQ(got->services.at("b").status, "failed");
  EXPECT_EQ(got->services.at("b").error, "interrupted");
  EXPECT_EQ(LoadStateFile(tmp_.Join("compose/fine/state.json"))->status, "running");
}

// At the next start a deploy that was cut short is finished from its stack file, or, when the
// file is not the one it deployed, what it started is ended; project stacks stay as marked.
TEST_F(ManagerTest, InterruptedDeploysAreFinishedOrRolledBack) {
  const std::string yaml =
      "version: '1'\nname: cut\nservices:\n  a: {type: docker, image: busybox}\n"
      "  b: {type: docker, image: busybox}\n";
  const auto write = [&](const std::string& name, const std::string& text, State s) {
    ASSERT_OK(base::WriteFileAtomic(tmp_.Join("compose/" + name + "/stack.yaml"), text, 0640));
    s.yaml_hash = crypto::Sha256Hex(yaml);
    ASSERT_OK(SaveStateFile(tmp_.Join("compose/" + name + "/state.json"), s));
  };
  State cut{.name = "cut", .status = "deploying", .deployed_by = "carol"};
  cut.services["a"] = SvcState{.type = "docker", .container_id = "old-a", .status = "running"};
  cut.services["b"] = SvcState{.type = "docker", .status = "starting"};
  ASSERT_OK(base::MakeDirs(tmp_.Join("compose/cut"), 0750));
  write("cut", yaml, cut);
  // The stack as it stood before the cut-short deploy stays what a manual rollback restores.
  ASSERT_OK(SaveStateFile(tmp_.Join("compose/cut/state.json.previous"),
                          State{.name = "cut", .status = "running"}));
  State edited = cut;
  edited.name = "edited";
  edited.services["a"].container_id = "old-e";
  ASSERT_OK(base::MakeDirs(tmp_.Join("compose/edited"), 0750));
  write("edited", "version: '1'\nname: edited\nservices: {}\n", edited);
  State project = cut;
  project.name = "project-p";
  ASSERT_OK(base::MakeDirs(tmp_.Join("compose/project-p"), 0750));
  write("project-p", yaml, project);

  m_.MarkInterruptedDeploys();
  m_.SettleInterruptedDeploys(Context(clock_));

  auto finished = LoadStateFile(tmp_.Join("compose/cut/state.json"));
  ASSERT_OK(finished);
  EXPECT_EQ(finished->status, "running");
  EXPECT_EQ(finished->error, "");
  for (const char* svc : {"a", "b"}) {
    EXPECT_EQ(finished->services.at(svc).status, "running");
    EXPECT_EQ(finished->services.at(svc).container_id, std::string("stack-cut-") + svc);
  }
  EXPECT_EQ(LoadStateFile(tmp_.Join("compose/cut/state.json.previous"))->status, "running");
  // Finished on behalf of whoever deployed it, whose account its processes run as.
  EXPECT_EQ(finished->deployed_by, "carol");
  EXPECT_EQ(cb_.callers, (std::vector<std::string>{"carol", "carol"}));
  auto rolled = LoadStateFile(tmp_.Join("compose/edited/state.json"));
  ASSERT_OK(rolled);
  EXPECT_EQ(rolled->status, "rolled_back");
  EXPECT_EQ(rolled->error, "interrupted");
  EXPECT_EQ(rolled->services.at("a").status, "removed");
  auto kept = LoadStateFile(tmp_.Join("compose/project-p/state.json"));
  ASSERT_OK(kept);
  EXPECT_EQ(kept->status, "failed");
  EXPECT_EQ(kept->error, "interrupted");

  const auto called = [&](const std::string& call) {
    return std::count(cb_.calls.begin(), cb_.calls.end(), call);
  };
  // The finished stack's old container went before its services were deployed again; the
  // rolled-back one lost what its record named and deployed nothing.
  EXPECT_EQ(called("remove old-a"), 1);
  EXPECT_EQ(called("remove old-e"), 1);
  EXPECT_EQ(called("deploy a"), 1);
  EXPECT_EQ(called("deploy b"), 1);
  EXPECT_EQ(called("remove stack-project-p-a"), 0);

  // A second start finds nothing left to settle.
  cb_.calls.clear();
  m_.SettleInterruptedDeploys(Context(clock_));
  EXPECT_TRUE(cb_.calls.empty());
}

TEST_F(ManagerTest, RecordsFollowWhatRunsAfterARestartAndOnEachRead) {
  const std::string path = tmp_.Join("compose/mixed/state.json");
  State s{.name = "mixed", .status = "running"};
  s.services["a"] =
      SvcState{.type = "docker", .container_id = "stack-mixed-a", .status = "running"};
  s.services["w"] = SvcState{.type = "python", .process_id = "stack-mixed-w", .status = "running"};
  ASSERT_OK(SaveStateFile(path, s));

  // No process of the previous run is supervised any more.
  m_.MarkEndedProcesses();
  auto got = LoadStateFile(path);
  ASSERT_OK(got);
  EXPECT_EQ(got->services.at("w").status, "stopped");
  EXPECT_EQ(got->services.at("a").status, "running");
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->error, "service \"w\": process is not running");

  // A read while a deploy holds the stack's lock shows the record as it is.
  cb_.gone = {"stack-mixed-a"};
  {
    std::lock_guard deploying(*m_.DeploymentMutex("mixed"));
    auto read = m_.LiveState("mixed");
    ASSERT_OK(read);
    EXPECT_EQ(read->services.at("a").status, "running");
  }
  auto read = m_.LiveState("mixed");
  ASSERT_OK(read);
  EXPECT_EQ(read->services.at("a").status, "removed");
  EXPECT_EQ(read->services.at("a").error, "container no longer exists");
  EXPECT_EQ(LoadStateFile(path)->services.at("a").status, "removed");  // kept

  EXPECT_TRUE(m_.LiveState("absent").error().Is(base::ErrorCode::kNotFound));
}

// What acts on a stack's workloads checks that its caller holds the stack's deploy lock: held,
// the stop runs; not held, a test build stops at the broken invariant.
TEST_F(ManagerTest, ActingOnAStackWithoutItsDeployLockIsABrokenInvariant) {
  const std::string path = m_.StackDir("locked") + "/" + std::string(kStateFile);
  ASSERT_OK(base::MakeDirs(m_.StackDir("locked"), 0750));
  State s{.name = "locked", .deployed_at = "2027-01-15T08:00:00Z", .status = "running"};
  ASSERT_OK(SaveStateFile(path, s));
  {
    std::lock_guard held(*m_.DeploymentMutex("locked"));
    ASSERT_OK(m_.DeployerFor("locked").Stop(cb_));
  }
  EXPECT_EQ(LoadStateFile(path)->status, "stopped");
  EXPECT_BROKEN_INVARIANT((void)m_.DeployerFor("locked").Stop(cb_), "stack deploy lock held");
  EXPECT_BROKEN_INVARIANT((void)m_.DeployerFor("locked").Rollback(cb_), "stack deploy lock held");
}

TEST(StackActivityTest, OrderCountsAndAuditMatching) {
  State s{.name = "web", .deployed_at = "2027-01-15T08:00:00Z", .status = "running"};
  s.services["api"] = SvcState{.type = "docker", .status = "running"};
  s.services["job"] = SvcState{.type = "go", .status = ""};
  auto audit_at = [](int64_t unix, std::string resource, std::string result) {
    AuditLine l;
    l.event.timestamp = base::Time::FromUnix(unix);
    l.event.event = "stack_stop";
    l.event.resource = std::move(resource);
    l.event.result = std::move(result);
    l.event.username = "admin";
    return l;
  };
  const std::vector<AuditLine> audit = {
      audit_at(1'800'000'300, "stack:web", "ok"),
      audit_at(1'800'000'200, "/api/v1/stacks/website/stop", "error"),  // a plain prefix match
      audit_at(1'800'000'100, "stack:webx", "ok"),                      // another stack
      audit_at(1'799'999'000, "stack:web", "denied"),
  };
  const base::Json j = StackActivityJSON("web", s, audit);
  std::vector<std::string> ids;
  for (const auto& item : j["items"]) ids.push_back(item["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], "audit:2027-01-15T08:05:00Z:stack_stop");
  EXPECT_EQ(ids[1], "audit:2027-01-15T08:03:20Z:stack_stop");
  EXPECT_EQ(ids[2], "stack-deployed:web");
  EXPECT_EQ(ids[3], "audit:2027-01-15T07:43:20Z:stack_stop");
  EXPECT_EQ(j["items"][3]["type"], "warning");
  EXPECT_EQ(j["items"][1]["type"], "danger");
  EXPECT_EQ(j["items"][0]["actor"], "admin");
  for (size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(j["items"][i]["source"], "stack_service");
    EXPECT_EQ(j["items"][i]["timestamp"], "0001-01-01T00:00:00Z");
  }
  EXPECT_EQ(
      j["summary"],
      base::Json::parse(R"({"count":6,"audit":3,"deploy":1,"services":2,"state":"running"})"));
  EXPECT_EQ(j["workload"]["services"], 2);
}

TEST(StackActivityTest, KeepsTheNewestHundredAndCountsAll) {
  State s{.name = "web", .deployed_at = "not a time", .status = "failed"};
  std::vector<AuditLine> audit;
  for (int i = 0; i < 150; ++i) {
    AuditLine l;
    l.event.timestamp = base::Time::FromUnix(1'800'000'000 + i);
    l.event.resource = "stack:web";
    audit.push_back(l);
  }
  const base::Json j = StackActivityJSON("web", s, audit);
  EXPECT_EQ(j["items"].size(), 100u);
  EXPECT_EQ(j["summary"]["count"], 150);
  EXPECT_EQ(j["summary"]["deploy"], 0);
  EXPECT_EQ(j["items"][0]["title"], "Stack audit event");
  EXPECT_EQ(j["items"][0]["body"], "Operator activity recorded for this stack.");
  EXPECT_EQ(j["items"][0]["timestamp"], "2027-01-15T08:02:29Z");
}

// A listener on 127.0.0.1 at an ephemeral port, with the given accept queue; -1 on failure.
int ListenOnLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(PortProbeTest, OnlyARefusedPortIsFree) {
  int port = 0;
  const int fd = ListenOnLoopback(0, &port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsPortInUse(port));
  // Connections nobody accepts fill the queue; the next probe gets no answer, and the port is
  // still taken.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(c);
  }
  EXPECT_TRUE(IsPortInUse(port));
  for (int c : queued) ::close(c);
  ::close(fd);
  EXPECT_FALSE(IsPortInUse(port));
}

}  // namespace
}  // namespace vt::stack
