/*
 * Drives the service endpoints in-process: a fixture test builds a JSON body, passes it to a
 * handler method through `Call`, then compares the status, message, stored row and recorded audit
 * lines. The fixture holds a store, a supervisor limited to one working root and a handler that
 * refers to both, so they are built in that order and dropped in reverse. Validation runs as
 * tables of cases, and refused requests must leave the store and the audit records as they were.
 * Three plain tests call the update check, the environment parser and the activity timeline
 * directly, without store or handler.
 */
#include "services/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "module/handler_fixture.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::services {
namespace {

using module::JSONReply;
using module::RecordingAudit;

// The handlers on a fresh store and a supervisor whose services may work inside one root; the
// process runtime is off unless a test turns it on. Nothing here starts a process.
class ServicesHandlerTest : public store::StoreFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the handler built below takes `db()` from it.
    StoreFixture::SetUp();
    // The account a service runs as ("nobody" when the test runs as root) enters the root.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // mkdir makes one level at a time, so the root has to exist before its "app" folder, the
    // directory that the accepting cases use as working_dir.
    ASSERT_EQ(mkdir((root_ + "/app").c_str(), 0755), 0);
    process::Supervisor::Options o;
    // The lambda holds its own copy of the root, so it stays valid inside the supervisor however
    // long that keeps it.
    o.working_roots = [root = root_] { return std::vector<std::string>{root}; };
    supervisor_ = std::make_unique<process::Supervisor>(clock_, std::move(o));
    // The config lambda reads `cfg_` at the moment of the call, so a test can replace the pointer
    // after SetUp and the handler sees the new settings. The last argument leaves the handler
    // without an audit tail, so no test here may rely on one.
    handler_ = std::make_unique<Handler>(
        db(), *supervisor_, [this] { return cfg_; }, clock_, audit_, nullptr);
  }
  // The handler keeps references to the supervisor and the store, so it goes first and the store
  // last; another order would leave it with dangling references.
  void TearDown() override {
    handler_.reset();
    supervisor_.reset();
    StoreFixture::TearDown();
  }

  // Runs one handler method on a made-up request. An empty id leaves the "id" path parameter
  // unset, as for list and create. `.get()` is needed because unique_ptr has no `->*` operator to
  // apply a member pointer through.
  JSONReply Call(void (Handler::*method)(http::ResponseWriter&, http::Request&),
                 std::string id = "", std::string body = "") {
    http::Request r;
    r.body = std::move(body);
    if (!id.empty()) r.path_params["id"] = std::move(id);
    return module::CallJSON(
        [&](http::ResponseWriter& w, http::Request& req) { (handler_.get()->*method)(w, req); }, r);
  }

  // Creates a service through the endpoint, so this also adds one audit record that later counts
  // must include. A refusal marks the test failed but does not stop it: the caller goes on with an
  // empty id.
  std::string Create(const base::Json& body) {
    JSONReply rep = Call(&Handler::HandleCreate, "", body.dump());
    EXPECT_EQ(rep.status, 201) << rep.body.dump();
    return rep.status == 201 ? rep.data().at("id").get<std::string>() : "";
  }

  size_t Stored() { return store::ListServicesPaged(db(), 0, 0)->size(); }

  // `dir_` is inherited and therefore already constructed when this initializer runs. This is only
  // the path; SetUp makes the directory.
  const std::string root_ = dir_.Join("apps");
  std::shared_ptr<const config::Config> cfg_ = std::make_shared<config::Config>();
  RecordingAudit audit_;
  // Declared before the handler, so that even without TearDown the reverse order of destruction
  // would drop the handler first.
  std::unique_ptr<process::Supervisor> supervisor_;
  std::unique_ptr<Handler> handler_;
};

// Shared by the cases that spell the flag differently: plain, quoted, with a backslash, and
// bundled as -Bc. The message names '-c' in each of them, which shows that the check works on the
// parsed arguments and not on the raw text.
constexpr std::string_view kFlag =
    "binary 'python3' with flag '-c' is not allowed (arbitrary code execution risk)";

TEST_F(ServicesHandlerTest, CreateRefusesWhatTheStartWouldRefuse) {
  struct Case {
    base::Json change;
    std::string message;
  };
  // Lengths sit one above the limit: 65 for type, 4097 for command, 65537 for env, and "/" plus
  // 1024 letters, 1025, for working_dir. A member of the wrong type gives a plain "invalid JSON"
  // here, while an update names the member. The lower-case ld_preload shows that variable names
  // are matched without regard to case. One raw string needs the delimiter x because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {{{"type", std::string(65, 't')}}, "type exceeds maximum length of 64 characters"},
      {{{"type", ""}}, "type is required"},
      {{{"name", "a/b"}}, "Service name contains invalid character: /"},
      {{{"name", ""}}, "Service name is required"},
      {{{"port", "80"}}, "invalid JSON"},
      {{{"auto_restart", 1}}, "invalid JSON"},
      {{{"cpu_limit", "1"}}, "invalid JSON"},
      {{{"command", std::string(4097, 'c')}}, "command exceeds maximum length"},
      {{{"command", "bash run.sh"}}, "invalid command: binary 'bash' is not in the allowed list"},
      {{{"command", "python3 -c x"}}, "invalid command: " + std::string(kFlag)},
      {{{"command", R"x(python3 "-c" "open('ran', 'w')")x"}},
       "invalid command: " + std::string(kFlag)},
      {{{"command", R"(python3 \-c x)"}}, "invalid command: " + std::string(kFlag)},
      {{{"command", "python3 -Bc x"}}, "invalid command: " + std::string(kFlag)},
      {{{"working_dir", "/" + std::string(1024, 'w')}}, "working_dir exceeds maximum length"},
      {{{"working_dir", root_ + "/../etc"}}, "working_dir contains invalid character sequence: .."},
      {{{"working_dir", "/etc"}},
       "invalid working directory: outside the application and project roots"},
      {{{"env", std::string(65537, 'e')}}, "env exceeds maximum length"},
      {{{"env", R"({"NODE_OPTIONS":"--require x"})"}},
       "environment variable 'NODE_OPTIONS' is not allowed for security reasons"},
      {{{"env", R"({"ld_preload":"/x.so"})"}},
       "environment variable 'ld_preload' is not allowed for security reasons"},
      {{{"env", R"({"HOME=":"x"})"}},
       "environment variable name \"HOME=\" is not valid: use letters, digits and '_', not "
       "starting with a digit"},
      {{{"domain_id", "nope"}}, "invalid domain_id: domain not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.dump());
    base::Json body = {{"name", "edge"}, {"type", "process"}};
    // The case replaces or adds a member of an otherwise acceptable body, so the message can only
    // come from that member.
    for (const auto& [k, v] : c.change.items()) body[k] = v;
    JSONReply rep = Call(&Handler::HandleCreate, "", body.dump());
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body.at("error").at("code"), "BAD_REQUEST");
    EXPECT_EQ(rep.message(), c.message);
  }
  // Broken JSON and well-formed JSON that is not an object get the same answer.
  for (std::string_view body : {"{", "[]", "5"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call(&Handler::HandleCreate, "", std::string(body)).message(), "invalid JSON");
  }
  // Checked once after both loops: a single row or audit record left by any refused body would
  // show here.
  EXPECT_EQ(Stored(), 0u);
  EXPECT_TRUE(audit_.records.empty());
}

TEST_F(ServicesHandlerTest, CreateStoresAStoppedServiceWithAFreshIDAndAuditsIt) {
  // Type and command sit exactly on their limits: 64 letters, and "node " with 5 characters plus
  // 4091 makes 4096. The body also sends id, status and pid, which a client does not get to
  // choose.
  JSONReply rep = Call(&Handler::HandleCreate, "",
                       base::Json{{"id", "chosen"},
                                  {"name", "web"},
                                  {"type", std::string(64, 't')},
                                  {"command", "node " + std::string(4091, 'c')},
                                  {"working_dir", root_ + "/app"},
                                  {"status", "running"},
                                  {"pid", 42},
                                  {"port", 8080}}
                           .dump());
  ASSERT_EQ(rep.status, 201) << rep.body.dump();
  const base::Json& d = rep.data();
  const std::string id = d.at("id").get<std::string>();
  EXPECT_EQ(id.size(), 64u);  // the client's id is not taken
  EXPECT_EQ(d.at("status"), "stopped");
  EXPECT_EQ(d.at("port"), 8080);
  EXPECT_EQ(d.at("working_dir"), root_ + "/app");
  EXPECT_FALSE(d.at("created_at").get<std::string>().empty());
  // Comparing the whole vector also proves that the create wrote exactly one record.
  EXPECT_EQ(audit_.records,
            std::vector<std::string>{"service_create service:" + id + " ok service created: web"});
}

TEST_F(ServicesHandlerTest, UpdateChecksEveryPresentMemberAndStoresOnlyAcceptedChanges) {
  const std::string id = Create({{"name", "kept"}, {"type", "process"}, {"command", "true"}});
  struct Case {
    base::Json change;
    int status;
    std::string message;  // the start of the message of a refusal
  };
  // The cases run against the same row, one after another. `env_json` is the member that sets the
  // environment; `env` itself passes the value checks and is refused as a column, hence 500
  // instead of 400. An unknown domain needs a store lookup, which ValidateServiceUpdates cannot
  // make because it receives only the JSON.
  const Case cases[] = {
      {{{"working_dir", "/srv/../etc"}},
       400,
       "working_dir contains invalid character sequence: .."},
      {{{"working_dir", "/tmp"}},
       400,
       "invalid working directory: outside the application and project roots"},
      {{{"port", 80.5}}, 400, "port must be an integer"},
      {{{"port", "80"}}, 400, "port must be an integer"},
      {{{"port", 70000}}, 400, "port must be between 0 and 65535"},
      {{{"port", -1}}, 400, "port must be between 0 and 65535"},
      {{{"name", 5}}, 400, "name must be a text"},
      {{{"name", "a/b"}}, 400, "Service name contains invalid character: /"},
      {{{"health_check", nullptr}}, 400, "health_check must be a text"},
      {{{"max_restarts", "3"}}, 400, "max_restarts must be an integer"},
      {{{"cpu_limit", "1"}}, 400, "cpu_limit must be a number"},
      {{{"auto_restart", "yes"}}, 400, "auto_restart must be true or false"},
      {{{"domain_id", 5}}, 400, "domain_id must be a text or null"},
      {{{"domain_id", "nope"}}, 400, "invalid domain_id: domain not found"},
      {{{"env_json", "[1]"}}, 400, "invalid env_json: the value is not a JSON object"},
      {{{"env_json", "{"}}, 400, "invalid env_json: "},
      {{{"env_json", R"({"A":1})"}}, 400, "invalid env_json: the value of \"A\" is not a text"},
      {{{"env_json", R"({"ld_preload":"/x.so"})"}},
       400,
       "environment variable 'ld_preload' is not allowed for security reasons"},
      {{{"env_json", R"({"1A":"x"})"}}, 400, "environment variable name \"1A\" is not valid"},
      {{{"env_json", std::string(65537, 'e')}}, 400, "env exceeds maximum length of 65536"},
      {{{"command", "bash run.sh"}},
       400,
       "invalid command: binary 'bash' is not in the allowed list"},
      {{{"command", std::string(4097, 'c')}},
       400,
       "command exceeds maximum length of 4096 characters"},
      {{{"env", "{}"}}, 500, "disallowed columns: env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.dump());
    JSONReply rep = Call(&Handler::HandleUpdate, id, c.change.dump());
    EXPECT_EQ(rep.status, c.status);
    // Compares just the beginning, since some messages go on with details, such as the parser's
    // own text after "invalid env_json: ". A message shorter than expected simply fails the
    // comparison, because substr clamps the count.
    EXPECT_EQ(rep.message().substr(0, c.message.size()), c.message) << rep.message();
  }
  // Reads the row from the store and not from a reply, so a change that was stored despite its
  // refusal would be seen.
  auto kept = store::GetService(db(), id);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->name, "kept");
  EXPECT_EQ(kept->port, 0);
  EXPECT_EQ(kept->env, "");
  EXPECT_EQ(audit_.records.size(), 1u);  // the create

  // Accepted: the members given, with "id" and the stamps ignored; "" for domain_id clears it.
  JSONReply rep = Call(&Handler::HandleUpdate, id,
                       R"({"env_json":"{\"A\": \"1\"}","port":8080,"id":"other","domain_id":"",)"
                       R"("working_dir":")" +
                           root_ + R"(/app","cpu_limit":0.5,"auto_restart":true})");
  ASSERT_EQ(rep.status, 200) << rep.body.dump();
  EXPECT_EQ(rep.data().at("id"), id);
  // The space after the colon survives, so the text is stored as it was sent and not written anew
  // from the parsed object.
  EXPECT_EQ(rep.data().at("env"), R"({"A": "1"})");
  EXPECT_EQ(rep.data().at("port"), 8080);
  EXPECT_EQ(rep.data().at("auto_restart"), true);
  // An update without members is accepted and audited like any other, and the record compared next
  // is the one it wrote.
  EXPECT_EQ(Call(&Handler::HandleUpdate, id, "{}").status, 200);
  EXPECT_EQ(audit_.records.back(),
            "service_update service:" + id + " ok service configuration updated");
  EXPECT_EQ(Call(&Handler::HandleUpdate, std::string(64, '0'), R"({"port":1})").status, 404);
  // Three records: the create, the full update and the empty one. The update of an unknown id
  // answered 404 and added none.
  EXPECT_EQ(audit_.records.size(), 3u);
}

// The update check on its own: the types come first, so a later value rule never reads a member
// of the wrong type, and a whole number is accepted in either JSON form.
TEST(ValidateServiceUpdatesTest, TypesFirstThenValues) {
  struct Case {
    const char* changes;
    const char* message;  // "" when accepted
  };
  // 80.0 counts as whole. 18446744073709551615 is 2^64-1, above the signed 64-bit range, and 1e300
  // is beyond any 64-bit integer, so both are refused by the type rule before a conversion could
  // wrap or overflow. With a text port and the name "a/b", the port's type error wins although the
  // name is bad too; with port 70000 the types are right and the name's value error is reported
  // first.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"port":80.0,"max_restarts":3,"health_port":0,"memory_limit_mb":512})", ""},
      {R"({"port":65535,"cpu_limit":1.5,"auto_restart":false,"domain_id":null})", ""},
      {R"({"command":"","working_dir":"","env_json":"{}"})", ""},
      {R"({"memory_limit_mb":18446744073709551615})", "memory_limit_mb must be an integer"},
      {R"({"health_port":1e300})", "health_port must be an integer"},
      {R"({"port":"x","name":"a/b"})", "port must be an integer"},
      {R"({"name":"a/b","port":70000})", "Service name contains invalid character: /"},
      {R"({"type":[],"port":70000})", "type must be a text"},
      {R"({"log_path":{}})", "log_path must be a text"},
      {R"({"working_dir":"a..b"})", "working_dir contains invalid character sequence: .."},
      {R"({"command":"python3 -c 1"})",
       "invalid command: binary 'python3' with flag '-c' is not allowed (arbitrary code "
       "execution risk)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    auto changes = base::ParseJSON(c.changes);
    ASSERT_OK(changes);
    const base::Status st = ValidateServiceUpdates(*changes);
    if (*c.message == '\0') {
      EXPECT_OK(st);
    } else {
      // ASSERT and not EXPECT: the lines below read the error, which an accepted update does not
      // have.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code(), base::ErrorCode::kInvalidArgument);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(ParseEnvTest, KeepsTheTextMembersOfAnObject) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;
  };
  // In the last case the number B and the null C are dropped one by one while A stays, and D is
  // kept because an empty text is still a text. Input that is no object, or no JSON, yields an
  // empty map and no error.
  const Case cases[] = {
      {"", {}},
      {"{}", {}},
      {"[1]", {}},
      {"{", {}},
      {R"({"A":"1","B":2,"C":null,"D":""})", {{"A", "1"}, {"D", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseEnv(c.text), c.want);
  }
}

TEST_F(ServicesHandlerTest, WithTheRuntimeOffNothingStartsAndAServiceNotHeldReadsStopped) {
  const std::string id = Create({{"name", "idle"}, {"type", "process"}, {"command", "true"}});
  // A status stored by an earlier run of the node does not make the service run now.
  ASSERT_OK(store::UpdateServiceStatus(db(), id, "running", 4242));
  // The service is stored, so the 403 comes from the disabled runtime, which a default config
  // leaves off. The number 33 below is the length of the expected beginning, semicolon included.
  for (auto method : {&Handler::HandleStart, &Handler::HandleRestart}) {
    JSONReply rep = Call(method, id);
    EXPECT_EQ(rep.status, 403);
    EXPECT_EQ(rep.message().substr(0, 33), "host process runtime is disabled;");
  }
  // Stop is not held back by the disabled runtime: it reaches the supervisor, which does not hold
  // the service, and that answer becomes a 400.
  JSONReply stop = Call(&Handler::HandleStop, id);
  EXPECT_EQ(stop.status, 400);
  EXPECT_EQ(stop.message(), "service " + id + " not found");
  // An unknown id gives 404 even with the runtime off, so the existence of the service takes
  // precedence over the 403 seen above.
  EXPECT_EQ(Call(&Handler::HandleStart, std::string(64, '0')).status, 404);

  // The row still says "running" with process id 4242; the reply must show "stopped" and 0,
  // because the supervisor's view replaces the stored one.
  JSONReply got = Call(&Handler::HandleGet, id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.data().at("status"), "stopped");
  EXPECT_EQ(got.data().at("pid"), 0);
  JSONReply list = Call(&Handler::HandleList);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().at("items").size(), 1u);
  // A list item carries the status under two names, and both must follow the supervisor.
  const base::Json& item = list.data().at("items").at(0);
  EXPECT_EQ(item.at("status"), "stopped");
  EXPECT_EQ(item.at("svc_status"), "stopped");
  EXPECT_EQ(item.at("pid"), 0);
  EXPECT_EQ(list.data().at("total"), 1);

  // Neither the disabled runtime nor the stored "running" stands in the way of deleting a service
  // the supervisor does not hold.
  JSONReply del = Call(&Handler::HandleDelete, id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.data(), base::Json({{"status", "deleted"}}));
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(audit_.records.back(), "service_delete service:" + id + " ok service deleted");
}

TEST(ServiceActivityTest, TimelineNewestFirstWithItsCounts) {
  // Designated initializers must follow the declaration order of the struct's fields, so
  // reordering store::Service can break this line.
  store::Service svc{.id = "s1", .name = "web", .type = "process", .status = "running"};
  svc.created_at = base::Time::FromUnix(1000);
  svc.updated_at = base::Time::FromUnix(2000);
  store::Domain domain;
  domain.name = "example.test";
  domain.created_at = base::Time::FromUnix(1500);
  // Creation is at 1000, the domain at 1500 and the last change at 2000, so the route must land
  // between the creation and the two newer entries. The empty audit list keeps the timeline to
  // what the records themselves give.
  const auto items = ServiceActivityEvents(svc, &domain, {});
  std::vector<std::string> ids;
  for (const module::Event& e : items) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"service-updated:s1", "service-status:s1",
                                           "service-route:s1", "service-created:s1"}));
  EXPECT_EQ(items[1].title, "Service is running");
  const base::Json reply = ServiceActivityJSON(svc, items);
  EXPECT_EQ(reply.at("summary").at("count"), 4);
  // Updated, status and created make the three lifecycle items; the route is the one routing item,
  // and together they give the count of 4.
  EXPECT_EQ(reply.at("summary").at("lifecycle"), 3);
  EXPECT_EQ(reply.at("summary").at("routing"), 1);
  EXPECT_EQ(reply.at("summary").at("runtime_state"), "service");
  EXPECT_EQ(reply.at("workload").at("kind"), "service");

  // A record never updated shows only its creation.
  svc.updated_at = base::Time();
  // Of the four events above, the null domain removes the route, and the unset update time removes
  // both the change and the status entry, though `status` still says "running".
  EXPECT_EQ(ServiceActivityEvents(svc, nullptr, {}).size(), 1u);
}

}  // namespace
}  // namespace vt::services
