/*
 * Runs deploys, stops, deletes and rollbacks of a stack named "shop" and compares the ordered
 * callback lines, the error text and the record on disk with exact expectations. FakeCallbacks
 * takes the place of the engine, process, domain and network steps: it notes a line per action and
 * fails those a test named beforehand. The fixture supplies a temporary directory, a fake clock
 * and the held deploy lock, and its helpers make a new Deployer per operation, so state passes
 * from one to the next through the files. Tests with several phases clear the call list between
 * them, while planned failures and owners stay in force until changed.
 */
#include "stack/deployer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "crypto/id.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/invariant.h"
#include "testing/temp_dir.h"

namespace vt::stack {
namespace {

// Records every call as one line; a step fails when its "<op> <service>" is listed in `fail`.
class FakeCallbacks final : public DeployCallbacks, public DomainRemover, public NetworkRemover {
 public:
  // Failed actions are listed too, because Plain appends before it looks for a failure. Owner
  // lookups are not listed, so expected lists hold actions alone.
  std::vector<std::string> calls;
  // The name is the service for a deploy step but the container reference for a stop or remove, as
  // in "deploy-docker b" and "remove c-shop-b". An entry fails on every matching call until it is
  // erased.
  std::map<std::string, std::string> fail;  // "<op> <name>" -> message
  // Models a container that was created but did not start: the error arrives together with an
  // identifier, which gives the deployer something to remove.
  std::set<std::string> id_with_failure;    // services whose failed deploy still returns an id
  std::function<void(const std::string&)> on_deploy;  // runs inside each deploy step
  bool offers_remove_domain = true;
  bool offers_remove_network = false;
  // Tests that leave this empty get kUnknown for every reference and expect the deployer to act on
  // those names as on its own.
  std::map<std::string, Owner> owners;  // container ref -> whose; kUnknown when not listed

  // The "c-" identifier differs on purpose from the "stack-shop-<service>" name the stack owns, so
  // an expected list shows whether a container was reached by its recorded identifier or by name.
  Deployed DeployDocker(const Context&, const std::string& stack, const std::string& service,
                        const Service&) override {
    return Step("deploy-docker", service, "c-" + stack + "-" + service);
  }
  base::Status DeployDomain(const Domain& d, const StackFile&) override {
    return Plain("deploy-domain", d.name);
  }
  Deployed DeployProcess(const Context&, const std::string& stack, const std::string& service,
                         const Service&) override {
    return Step("deploy-process", service, "stack-" + stack + "-" + service);
  }
  // Here the identifier equals the name the stack owns, so ending a static site shows up once, not
  // once by identifier and again by name.
  Deployed DeployStatic(const Context&, const std::string& stack, const std::string& service,
                        const Service&) override {
    return Step("deploy-static", service, "stack-" + stack + "-static-" + service);
  }
  base::Status RemoveDocker(const std::string&, const std::string& ref) override {
    return Plain("remove", ref);
  }
  base::Status StopDocker(const std::string&, const std::string& ref) override {
    return Plain("stop", ref);
  }
  base::Status StopProcess(const std::string&, const std::string& id) override {
    return Plain("stop-process", id);
  }
  // Null tells the deployer that this set of callbacks cannot remove domains; network_remover()
  // works the same way.
  DomainRemover* domain_remover() override { return offers_remove_domain ? this : nullptr; }
  base::Status RemoveDomain(const Context&, const Domain& d, const StackFile*) override {
    return Plain("remove-domain", d.name);
  }
  NetworkRemover* network_remover() override { return offers_remove_network ? this : nullptr; }
  base::Status RemoveNetwork(const Context&, const std::string& name) override {
    return Plain("remove-network", name);
  }
  Owner ContainerOwner(const std::string&, const std::string&, const std::string& ref) override {
    auto it = owners.find(ref);
    return it == owners.end() ? Owner::kUnknown : it->second;
  }

 private:
  // The whole line serves both as the log entry and as the key into `fail`, so a test can copy a
  // line from an expected list to make that action fail.
  base::Status Plain(const std::string& op, const std::string& name) {
    const std::string call = op + " " + name;
    calls.push_back(call);
    auto it = fail.find(call);
    if (it != fail.end()) return base::Internal(it->second);
    return base::Ok();
  }
  // With "deploy-docker b" in `fail`, service b yields an empty identifier and the error; with b
  // also in id_with_failure it yields "c-shop-b" and the same error.
  Deployed Step(const std::string& op, const std::string& service, std::string id) {
    // The hook runs before the call is recorded and before its result is settled, so it sees the
    // record as the deployer left it on entering the step.
    if (on_deploy) on_deploy(service);
    base::Status st = Plain(op, service);
    if (!st && !id_with_failure.count(service)) id.clear();
    return {id, st};
  }
};

// Domains route "/" to the first service in the argument, not the first by name, so a call that
// passes domains must pass at least one service.
StackFile Sample(std::vector<std::pair<std::string, std::string>> services,
                 std::vector<std::string> domains = {}) {
  StackFile f{.version = "1", .name = "shop"};
  for (auto& [name, type] : services) {
    f.services[name] = Service{.type = type, .command = "run", .image = "i", .working_dir = "/w"};
  }
  for (auto& d : domains) f.domains.push_back(Domain{d, "public", {{"/", services[0].first}}});
  return f;
}

class DeployerTest : public ::testing::Test {
 protected:
  // A child of the temporary directory, so a first deploy has to create it and its mode can be
  // checked.
  std::string Dir() const { return tmp_.Join("shop"); }
  // The test body runs on the thread of SetUp and TearDown, so it holds the stack's deploy lock
  // as every caller of a Deployer must.
  void SetUp() override { lock_.lock(); }
  void TearDown() override { lock_.unlock(); }
  Deployer NewDeployer() { return Deployer(Dir(), lock_, clock_); }
  // A failed load is reported without ending the test, and an empty State is returned in its
  // place.
  State Load() {
    auto s = NewDeployer().LoadState();
    EXPECT_OK(s);
    return s.value_or(State{});
  }
  // `yaml` is separate from `f`: the deployer hashes these bytes for the record and does not need
  // them to describe the same stack.
  base::Status Deploy(const StackFile& f, FakeCallbacks& cb, std::string_view yaml = "y") {
    return NewDeployer().Deploy(Context(clock_), f, yaml, &cb);
  }

  testing::TempDir tmp_;
  // Time stands still until a test advances it, which lets timestamps in records be compared as
  // exact strings.
  testing::FakeClock clock_;
  FakeCallbacks cb_;
  DeployLock lock_;
};

// A deploy whose caller does not hold the stack's deploy lock could run beside another on the
// same stack: the deployer checks it first.
TEST_F(DeployerTest, DeployingWithoutTheDeployLockIsABrokenInvariant) {
  const StackFile f = Sample({{"web", "static"}});
  lock_.unlock();
  EXPECT_BROKEN_INVARIANT((void)Deploy(f, cb_), "stack deploy lock held");
  // Taken again so that the unlock in TearDown has a lock to match.
  lock_.lock();
}

TEST_F(DeployerTest, FirstDeployBringsContainersUpFirstAndWritesTheRecord) {
  // By name the static a-site would lead; the expected list has b-api ahead of it, which shows
  // that docker services are moved to the front.
  const StackFile f =
      Sample({{"a-site", "static"}, {"b-api", "docker"}, {"c-worker", "go"}}, {"shop.example"});
  ASSERT_OK(Deploy(f, cb_, "bytes"));
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"deploy-docker b-api", "deploy-static a-site",
                                      "deploy-process c-worker", "deploy-domain shop.example"}));
  // There was no earlier record to keep, so a first deploy leaves nothing to roll back to.
  EXPECT_FALSE(base::FileExists(Dir() + "/state.json.previous"));
  auto text = base::ReadFile(Dir() + "/state.json");
  ASSERT_OK(text);
  // The full text pins the key order, the two-space indent and the missing final newline. It also
  // shows that a static site's name is stored as container_id while a process uses process_id, and
  // that the hash is taken over the yaml bytes.
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"shop\",\n"
            "  \"deployed_at\": \"2027-01-15T08:00:00Z\",\n"
            "  \"status\": \"running\",\n"
            "  \"yaml_hash\": \"" +
                crypto::Sha256Hex("bytes") +
                "\",\n"
                "  \"services\": {\n"
                "    \"a-site\": {\n"
                "      \"type\": \"static\",\n"
                "      \"container_id\": \"stack-shop-static-a-site\",\n"
                "      \"status\": \"running\"\n"
                "    },\n"
                "    \"b-api\": {\n"
                "      \"type\": \"docker\",\n"
                "      \"container_id\": \"c-shop-b-api\",\n"
                "      \"status\": \"running\"\n"
                "    },\n"
                "    \"c-worker\": {\n"
                "      \"type\": \"go\",\n"
                "      \"process_id\": \"stack-shop-c-worker\",\n"
                "      \"status\": \"running\"\n"
                "    }\n"
                "  }\n"
                "}");
  struct stat st {};
  ASSERT_EQ(stat((Dir() + "/state.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Mode 0640 lets the owner write and the group
  // read, and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(DeployerTest, RedeployRemovesThePreviousContainersFirst) {
  const StackFile f = Sample({{"api", "docker"}, {"site", "static"}, {"worker", "go"}});
  ASSERT_OK(Deploy(f, cb_));
  const State first = Load();
  cb_.calls.clear();
  // The api container is ended twice because c-shop-api and stack-shop-api are different names;
  // site and worker are ended once because their recorded identifiers equal the owned names.
  ASSERT_OK(Deploy(f, cb_));
  // Each previous workload ends by its recorded identifier and by the name the stack owns.
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{
                           "stop c-shop-api", "remove c-shop-api", "stop stack-shop-api",
                           "remove stack-shop-api", "stop stack-shop-static-site",
                           "remove stack-shop-static-site", "stop-process stack-shop-worker",
                           "deploy-docker api", "deploy-static site", "deploy-process worker"}));
  auto previous = base::ReadFile(Dir() + "/state.json.previous");
  ASSERT_OK(previous);
  // The earlier record is kept byte for byte, still with its "running" status, and not rewritten
  // to say that its containers are gone.
  EXPECT_EQ(*previous, *FormatState(first));
}

// Two stacks can arrive at one container name: a redeploy, a stop and a delete act on a name
// only when its labels say it is this stack's service; what the record names by identifier is
// this stack's even without labels (made by an earlier version), unless labelled for another.
TEST_F(DeployerTest, ContainersOfOtherStacksAreLeftAlone) {
  const StackFile f = Sample({{"api", "docker"}, {"db", "docker"}, {"site", "static"}});
  ASSERT_OK(Deploy(f, cb_));
  cb_.calls.clear();
  // Traced through the second deploy: stack-shop-api belongs to another stack and is skipped;
  // c-shop-db has no labels but is recorded, so it goes; stack-shop-db has no labels and is known
  // by name alone, so it stays; the site's recorded identifier is labelled for another stack, so
  // even the record does not make it ours.
  cb_.owners = {{"stack-shop-api", Owner::kOther},
                {"c-shop-db", Owner::kUnlabelled},
                {"stack-shop-db", Owner::kUnlabelled},
                {"stack-shop-static-site", Owner::kOther}};
  ASSERT_OK(Deploy(f, cb_));
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"stop c-shop-api", "remove c-shop-api", "stop c-shop-db",
                                      "remove c-shop-db", "deploy-docker api", "deploy-docker db",
                                      "deploy-static site"}));
  cb_.calls.clear();
  ASSERT_OK(NewDeployer().Stop(cb_));
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{"stop c-shop-api", "stop c-shop-db"}));
  cb_.calls.clear();
  // Once both api names are labelled for this service, the delete ends both; the db and site
  // entries keep their earlier owners and give the same outcome as before.
  cb_.owners["c-shop-api"] = Owner::kThisService;
  cb_.owners["stack-shop-api"] = Owner::kThisService;
  ASSERT_OK(NewDeployer().Destroy(cb_));
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{"stop c-shop-api", "remove c-shop-api",
                                                 "stop stack-shop-api", "remove stack-shop-api",
                                                 "stop c-shop-db", "remove c-shop-db"}));
}

// A network the stack may not join refuses the deploy before anything is made or written; a
// deploy that fails later removes the networks of its file again.
TEST_F(DeployerTest, NetworksAreCheckedFirstAndRemovedAfterAFailure) {
  cb_.offers_remove_network = true;
  StackFile f = Sample({{"api", "docker"}, {"db", "docker"}});
  f.services["api"].networks = {"front"};
  // The service "api" is fine on its own; the bad network on "db" must still stop the deploy
  // before api is started, so the check has to cover all services first.
  f.services["db"].networks = {"front", "container:stack-x-app"};
  auto st = Deploy(f, cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "service \"db\": network \"container:stack-x-app\": the engine's own network modes "
            "are not allowed");
  EXPECT_TRUE(cb_.calls.empty());
  EXPECT_FALSE(base::FileExists(Dir() + "/state.json"));

  f.services["db"].networks = {"back"};
  cb_.fail["deploy-docker db"] = "image missing";
  ASSERT_FALSE(Deploy(f, cb_).has_value());
  // Containers go before networks, since Docker refuses to remove a network that still has
  // containers attached. The network of db is removed too, although db itself never came up.
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"deploy-docker api", "deploy-docker db", "stop c-shop-api",
                                      "remove c-shop-api", "remove-network mv_stack_shop.front",
                                      "remove-network mv_stack_shop.back"}));
}

TEST_F(DeployerTest, FailingServiceRollsBackTheEarlierOnesInReverse) {
  const StackFile f = Sample({{"a", "docker"}, {"b", "docker"}, {"c", "docker"}, {"d", "go"}});
  // No identifier comes back with this failure, so the rollback has nothing to end for c and
  // starts with b. Service d is never attempted and gets no entry in the record.
  cb_.fail["deploy-docker c"] = "image missing";
  auto st = Deploy(f, cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deploy service \"c\": image missing");
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{
                           "deploy-docker a", "deploy-docker b", "deploy-docker c", "stop c-shop-b",
                           "remove c-shop-b", "stop c-shop-a", "remove c-shop-a"}));
  const State s = Load();
  EXPECT_EQ(s.status, "rolled_back");
  EXPECT_EQ(s.services.at("a").status, "removed");
  // A rolled-back service keeps its identifier next to the status "removed", whereas the failed
  // one has none to keep.
  EXPECT_EQ(s.services.at("a").container_id, "c-shop-a");
  EXPECT_EQ(s.services.at("c").status, "failed");
  // The entry holds the bare message; the "deploy service" prefix is added to the returned error
  // alone.
  EXPECT_EQ(s.services.at("c").error, "image missing");
  EXPECT_EQ(s.services.at("c").container_id, "");
  EXPECT_EQ(s.services.count("d"), 0u);
}

TEST_F(DeployerTest, ContainerThatDidNotStartIsRemovedBeforeTheRollback) {
  const StackFile f = Sample({{"a", "docker"}, {"b", "docker"}});
  cb_.fail["deploy-docker b"] = "start failed";
  cb_.id_with_failure = {"b"};
  ASSERT_FALSE(Deploy(f, cb_).has_value());
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"deploy-docker a", "deploy-docker b", "stop c-shop-b",
                                      "remove c-shop-b", "stop c-shop-a", "remove c-shop-a"}));
  // The identifier came back with the failure but is dropped once the container has been removed.
  EXPECT_EQ(Load().services.at("b").container_id, "");
}

TEST_F(DeployerTest, FailingDomainUnpublishesTheEarlierDomainsThenTheServices) {
  // The domains are out of alphabetical order, so the expected calls show that list order counts:
  // "three" would sort before "two", yet it is never reached.
  const StackFile f = Sample({{"api", "docker"}, {"web", "go"}}, {"one", "two", "three"});
  cb_.fail["deploy-domain two"] = "host owned";
  auto st = Deploy(f, cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "deploy domain \"two\": host owned");
  // Domain two is not removed, because it never became published. Services then go in reverse
  // order of their start, the process before the container.
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{"deploy-docker api", "deploy-process web",
                                                 "deploy-domain one", "deploy-domain two",
                                                 "remove-domain one", "stop-process stack-shop-web",
                                                 "stop c-shop-api", "remove c-shop-api"}));
  EXPECT_EQ(Load().status, "rolled_back");
}

// The caller going away, or the deploy's own deadline passing, between two services.
TEST_F(DeployerTest, CancellationBetweenServicesRollsBack) {
  struct Case {
    std::string name;
    // Runs inside the deploy step of the first service, which itself still succeeds; the deployer
    // notices the change before it starts the second.
    std::function<void(bool& cancelled)> during_first;
  };
  const Case cases[] = {
      {"caller gone", [](bool& cancelled) { cancelled = true; }},
      {"ten minutes passed", [this](bool&) { clock_.Advance(kDeployTimeout); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeCallbacks cb;
    bool cancelled = false;
    std::vector<std::string> statuses;
    // Reads the record from within the step to show that "deploying" is on disk before the first
    // service is started.
    cb.on_deploy = [&](const std::string& service) {
      auto s = LoadStateFile(dir.Join("state.json"));
      if (s) statuses.push_back(s->status);
      if (service == "a") c.during_first(cancelled);
    };
    // Each case has its own directory and callbacks, so the second one does not find the first
    // one's record and clean up after it.
    Deployer d(dir.path(), lock_, clock_);
    // The predicate captures the flag by reference, so a change made in the middle of a step is
    // seen at the next check.
    auto st = d.Deploy(Context(clock_).WithCancel([&] { return cancelled; }),
                       Sample({{"a", "docker"}, {"b", "docker"}}), "y", &cb);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "deployment cancelled");
    EXPECT_EQ(cb.calls,
              (std::vector<std::string>{"deploy-docker a", "stop c-shop-a", "remove c-shop-a"}));
    // One entry means one deploy step ran, so this also shows that b was not started.
    EXPECT_EQ(statuses, std::vector<std::string>{"deploying"});
    auto s = d.LoadState();
    ASSERT_OK(s);
    EXPECT_EQ(s->status, "rolled_back");
    EXPECT_EQ(s->services.count("b"), 0u);
  }
}

TEST_F(DeployerTest, StopAndDestroy) {
  // Nothing was deployed yet. The error gains a prefix but keeps its kNotFound code, so a caller
  // can still tell a missing record from other failures.
  auto st = NewDeployer().Stop(cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("read state: ")) << st.error().message();
  EXPECT_TRUE(st.error().Is(base::ErrorCode::kNotFound));

  const StackFile f =
      Sample({{"api", "docker"}, {"db", "docker"}, {"site", "static"}, {"web", "go"}});
  ASSERT_OK(Deploy(f, cb_));
  cb_.calls.clear();
  ASSERT_OK(NewDeployer().Stop(cb_));
  // Stop leaves the containers in place: there is no "remove" line, and docker services are
  // stopped under both names.
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"stop c-shop-api", "stop stack-shop-api", "stop c-shop-db",
                                      "stop stack-shop-db", "stop stack-shop-static-site",
                                      "stop-process stack-shop-web"}));
  State s = Load();
  EXPECT_EQ(s.status, "stopped");
  for (const auto& [name, e] : s.services) EXPECT_EQ(e.status, "stopped") << name;

  cb_.calls.clear();
  cb_.fail["remove c-shop-api"] = "in use";
  st = NewDeployer().Destroy(cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "in use");
  // The count is 4 for api and 4 for db (stop and remove under two names), 2 for site, whose two
  // names are the same, and 1 for the web process.
  EXPECT_EQ(cb_.calls.size(), 11u);  // every entry was tried, by identifier and by name
  s = Load();
  // The record is updated although an error is returned, and api is marked "removed" like the
  // rest.
  EXPECT_EQ(s.status, "deleted");
  for (const auto& [name, e] : s.services) EXPECT_EQ(e.status, "removed") << name;
}

// A redeploy ends the previous record's process before the new one starts; one that does not
// end keeps its identifier in the record, fails the deploy and starts nothing.
TEST_F(DeployerTest, RedeployEndsThePreviousProcessOrKeepsIt) {
  const StackFile f = Sample({{"api", "docker"}, {"w", "python"}});
  ASSERT_OK(Deploy(f, cb_));
  cb_.calls.clear();
  ASSERT_OK(Deploy(f, cb_));
  // Takes the cleanup part alone; the deploy lines that follow are checked elsewhere.
  const std::vector<std::string> first(cb_.calls.begin(), cb_.calls.begin() + 5);
  EXPECT_EQ(first,
            (std::vector<std::string>{"stop c-shop-api", "remove c-shop-api", "stop stack-shop-api",
                                      "remove stack-shop-api", "stop-process stack-shop-w"}));
  EXPECT_EQ(Load().services.at("w").process_id, "stack-shop-w");

  cb_.calls.clear();
  cb_.fail["stop-process stack-shop-w"] = "service stack-shop-w did not stop within timeout";
  auto st = Deploy(f, cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "clean up previous deployment: service \"w\": service stack-shop-w did not stop "
            "within timeout");
  for (const std::string& call : cb_.calls) EXPECT_FALSE(call.starts_with("deploy")) << call;
  const State s = Load();
  EXPECT_EQ(s.status, "failed");
  ASSERT_EQ(s.services.count("w"), 1u);
  // The identifier has to survive the failure, since the process may still be running and a later
  // stop needs to find it.
  EXPECT_EQ(s.services.at("w").process_id, "stack-shop-w");
  EXPECT_EQ(s.services.at("w").status, "failed");

  // Stop ends it by the name the stack owns even though a failed step dropped its identifier.
  State dropped = s;
  dropped.services["w"].process_id.clear();
  // Writes the record directly, in place of a deploy, to set up an entry with no identifier.
  ASSERT_OK(SaveStateFile(Dir() + "/state.json", dropped));
  cb_.calls.clear();
  st = NewDeployer().Stop(cb_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "stop service \"w\": service stack-shop-w did not stop within timeout");
  // No call is made for api, although the first deploy had recorded a container for it.
  EXPECT_EQ(cb_.calls, std::vector<std::string>{"stop-process stack-shop-w"});
  // The status does not become "stopped" while a process refuses to end; with the failure cleared
  // below, the same call succeeds.
  EXPECT_EQ(Load().status, "failed");
  cb_.fail.clear();
  ASSERT_OK(NewDeployer().Stop(cb_));
  EXPECT_EQ(Load().status, "stopped");
}

// A deploy that was cut short left a record naming a service without an identifier (its
// container was being made) and knew nothing of the services after it: the redeploy clears
// every name the stack owns before it creates any.
TEST_F(DeployerTest, RedeployAfterAnInterruptedDeployClearsTheOwnedNames) {
  State cut{.name = "shop", .status = "failed", .error = "interrupted"};
  cut.services["a"] = SvcState{.type = "docker", .container_id = "c-shop-a", .status = "running"};
  cut.services["b"] = SvcState{.type = "docker", .status = "failed", .error = "interrupted"};
  ASSERT_OK(SaveStateFile(Dir() + "/state.json", cut));
  ASSERT_OK(Deploy(Sample({{"a", "docker"}, {"b", "docker"}, {"c", "docker"}}), cb_));
  // Service a is cleared by identifier and by name, b by name alone because its entry has no
  // identifier, and c by name because the new file lists it although the record does not.
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{
                "stop c-shop-a", "remove c-shop-a", "stop stack-shop-a", "remove stack-shop-a",
                "stop stack-shop-b", "remove stack-shop-b", "stop stack-shop-c",
                "remove stack-shop-c", "deploy-docker a", "deploy-docker b", "deploy-docker c"}));
  EXPECT_EQ(Load().status, "running");
  // The "interrupted" error belongs to the old record and must not carry over into the new one.
  EXPECT_EQ(Load().error, "");
}

// A record that no longer parses names nothing; the names the new file's services own are
// cleared as after a cut-short deploy, so the new workloads can take them.
TEST_F(DeployerTest, RedeployOverADamagedRecordClearsTheOwnedNames) {
  ASSERT_OK(base::MakeDirs(Dir(), 0750));
  // The text breaks off inside a key, so parsing fails and no recorded identifier can be used.
  ASSERT_OK(base::WriteFileAtomic(Dir() + "/state.json", "{\"name\": \"shop\", \"serv", 0640));
  ASSERT_OK(Deploy(Sample({{"a", "docker"}, {"w", "go"}}), cb_));
  // The name c-shop-a is absent, since that form could come only from a readable record.
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{"stop stack-shop-a", "remove stack-shop-a",
                                                 "stop-process stack-shop-w", "deploy-docker a",
                                                 "deploy-process w"}));
  EXPECT_EQ(Load().status, "running");
  // The unreadable record is not kept as the one to roll back to.
  EXPECT_FALSE(base::FileExists(Dir() + "/state.json.previous"));
}

// A container that exists although its step failed keeps its identifier in the record while
// it cannot be removed.
TEST_F(DeployerTest, FailedStepKeepsTheIdentifierOfWhatStillExists) {
  cb_.fail["deploy-docker b"] = "start failed";
  // The stop succeeds and the removal fails, so the container is still there after the rollback.
  cb_.fail["remove c-shop-b"] = "engine busy";
  cb_.id_with_failure = {"b"};
  ASSERT_FALSE(Deploy(Sample({{"a", "docker"}, {"b", "docker"}}), cb_).has_value());
  const State s = Load();
  // Compare the test where removal works and this field ends up empty: the identifier is kept as
  // long as something is left to remove.
  EXPECT_EQ(s.services.at("b").container_id, "c-shop-b");
  EXPECT_EQ(s.services.at("b").status, "failed");
}

class RollbackTest : public DeployerTest {
 protected:
  // Creates the directory first because these tests may write records without any deploy having
  // run.
  void Write(const std::string& file, const std::string& text) {
    ASSERT_OK(base::MakeDirs(Dir(), 0750));
    ASSERT_OK(base::WriteFileAtomic(Dir() + "/" + file, text, 0640));
  }
  // An empty string stands for success, so one comparison checks both the outcome and the message.
  std::string Rollback() {
    auto st = NewDeployer().Rollback(cb_);
    return st ? "" : st.error().message();
  }
};

TEST_F(RollbackTest, Refusals) {
  struct Case {
    std::string name;
    std::string state;     // "" : no file
    std::string previous;  // "" : no file
    std::string want;      // beginning of the message
  };
  const Case cases[] = {
      {"deployed once", R"({"name":"shop"})", "", "no previous state available for rollback"},
      {"previous without name", R"({"name":"shop"})", R"({"status":"running"})",
       "no previous state available for rollback"},
      {"previous not JSON", R"({"name":"shop"})", "{oops",
       "load previous state: parse previous state: "},
      {"current not JSON", "[1", R"({"name":"shop"})", "load current state: parse state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so files of the case before would otherwise stand in for ones
    // this case leaves out.
    std::filesystem::remove_all(Dir());
    if (!c.state.empty()) Write("state.json", c.state);
    if (!c.previous.empty()) Write("state.json.previous", c.previous);
    // Availability depends on the file being there, not on its content: the nameless and the
    // unparsable records count as available here and are still refused by the rollback itself.
    EXPECT_EQ(NewDeployer().HasRollbackAvailable(), !c.previous.empty());
    EXPECT_TRUE(Rollback().starts_with(c.want)) << Rollback();
    if (!c.state.empty()) {
      // A refused rollback must leave the current record untouched, down to the byte, even when
      // that record is not valid JSON.
      EXPECT_EQ(*base::ReadFile(Dir() + "/state.json"), c.state);
    }
    EXPECT_TRUE(cb_.calls.empty());
  }
}

TEST_F(RollbackTest, RestoresThePreviousRecordAndStopsAllButStaticSites) {
  const StackFile f = Sample({{"api", "docker"}, {"site", "static"}, {"web", "go"}});
  ASSERT_OK(Deploy(f, cb_));
  const std::string first_at = Load().deployed_at;
  // The hour sets the two deploys apart, so the timestamps below show which record was restored.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_OK(Deploy(f, cb_));
  clock_.Advance(std::chrono::hours(1));
  cb_.calls.clear();
  // A container that cannot be stopped does not block the rollback: the result is still success,
  // and web is stopped after it.
  cb_.fail["stop c-shop-api"] = "no such container";
  EXPECT_EQ(Rollback(), "");
  EXPECT_EQ(cb_.calls,
            (std::vector<std::string>{"stop c-shop-api", "stop-process stack-shop-web"}));
  const State restored = Load();
  EXPECT_EQ(restored.status, "rolled_back");
  // Holds the time of the rollback, two hours after the first deploy, and not the time stored in
  // the restored record.
  EXPECT_EQ(restored.deployed_at, "2027-01-15T10:00:00Z");
  EXPECT_EQ(restored.services.size(), 3u);

  auto info = NewDeployer().GetPreviousStateInfo();
  ASSERT_OK(info);
  EXPECT_EQ((*info)["status"], "running");
  // The previous record still has its own status and time, so the rollback changed a copy and left
  // the file as it was.
  EXPECT_EQ((*info)["deployed_at"], first_at);
  EXPECT_EQ((*info)["services"], 3);

  auto record = base::ParseJSON(*base::ReadFile(Dir() + "/state.json.rollback"));
  ASSERT_OK(record);
  EXPECT_EQ((*record)["rollback_at"], "2027-01-15T10:00:00Z");
  // The rollback file embeds the record as restored, with the status "rolled_back" and the new
  // time.
  EXPECT_EQ((*record)["previous_state"], StateJSON(restored));

  // A second rollback restores the same record again.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Rollback(), "");
  State again = Load();
  // The second rollback ran an hour later, so the times differ; they are made equal to compare
  // everything else.
  again.deployed_at = restored.deployed_at;
  EXPECT_EQ(*FormatState(again), *FormatState(restored));
}

TEST_F(RollbackTest, WithoutCurrentRecordRestoresWithoutStopping) {
  Write("state.json.previous", R"({"name":"shop","status":"running","services":{}})");
  EXPECT_EQ(Rollback(), "");
  // With no current record there are no identifiers to stop, and that absence is not an error.
  EXPECT_TRUE(cb_.calls.empty());
  EXPECT_EQ(Load().status, "rolled_back");
}

}  // namespace
}  // namespace vt::stack
