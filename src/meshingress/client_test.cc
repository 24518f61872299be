/*
 * Exercises the ingress client, its string helpers and the part that holds a client, all without a
 * network. A fake transport records every request and answers it from a function, so a test can
 * check the returned value or error text as well as the exact requests and their order. The usual
 * flow is to build a transport, pass it to NewClient, make a call and then read the transport's
 * record. The canned coordinator keeps no state: its list stays the same after a create, update or
 * delete.
 */
#include "meshingress/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "meshingress/part.h"
#include "testing/assert_ok.h"

namespace vt::meshingress {
namespace {

using base::Json;

// Answers every request with `answer` and keeps what it was sent.
class FakeTransport final : public Transport {
 public:
  using Answer = std::function<base::Result<Response>(const Request&)>;
  explicit FakeTransport(Answer answer) : answer_(std::move(answer)) {}
  // The request is recorded before the answer is computed, so an exchange that ends in an error
  // still counts in sent(). The answer runs while the lock is held; it must not call sent() or
  // Lines() on the same transport, which would take the lock again. The deadline, stop token and
  // body limit are ignored, so nothing here covers them.
  base::Result<Response> Do(const Request& req, const Call&, size_t) const override {
    base::MutexLock lock(mu_);
    sent_.push_back(req);
    return answer_(req);
  }
  // Returns a copy made under the lock, so callers can index and iterate without holding it.
  std::vector<Request> sent() const {
    base::MutexLock lock(mu_);
    return sent_;
  }
  // Reduces each request to "METHOD url", in sending order, for short comparisons.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Request& r : sent()) out.push_back(r.method + " " + r.url);
    return out;
  }

 private:
  Answer answer_;
  // Guards sent_. Both are mutable because Transport::Do is const, yet the fake has to record what
  // it was sent.
  mutable base::Mutex mu_;
  mutable std::vector<Request> sent_;
};

Response Reply(int status, std::string body = "") { return {status, std::move(body)}; }

// A coordinator holding `services` (a JSON array text) that answers list, create, update and
// delete with 200 and the request body.
FakeTransport::Answer Coordinator(std::string services) {
  // The list text is captured by value because the returned function outlives this call's
  // argument.
  return [services](const Request& r) -> base::Result<Response> {
    if (r.method == "GET") return Reply(200, services);
    // A delete gets an empty 204, a status whose body the client does not decode.
    if (r.method == "DELETE") return Reply(204);
    // Every other method must carry a JSON body, since the optional is dereferenced unchecked. The
    // reply echoes that body with "id" set to "new", so a caller can tell the service came from
    // the reply and not from its own spec.
    Json body = Json::parse(*r.body);
    body["id"] = "new";
    return Reply(200, body.dump());
  };
}

// The defaults exercise normalisation too: the trailing "/" of the URL is dropped before API paths
// are appended, "IPv4" is lowered to "ipv4", and the empty prefix becomes kDefaultServicePrefix.
// Returns null after recording a failure when the settings are refused.
std::shared_ptr<const Client> NewClient(std::shared_ptr<const Transport> t,
                                        std::string_view url = "https://coord.example/api/") {
  auto c = Client::New(url, "tok-secret", "peer-1", "IPv4", "", false, std::move(t));
  EXPECT_OK(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

TEST(ClientTest, NewRefusesBadSettings) {
  struct Case {
    std::string url, token, peer;
    std::string want;  // "" for success
  } cases[] = {
      {"https://c.example", "t", "p", ""},
      {"http://127.0.0.1:9000", "t", "p", ""},
      {"http://localhost:9000/x", "t", "p", ""},
      {"http://[::1]:9000", "t", "p", ""},
      {" https://c.example ", " ", "p", "coordinator URL, API token, and peer ID are required"},
      {"https://c.example", "t", "", "coordinator URL, API token, and peer ID are required"},
      {"coordinator.example", "t", "p", "coordinator URL must be an absolute URL"},
      {"ftp://coordinator.example", "t", "p", "coordinator URL must use http or https"},
      {"http://coordinator.example", "t", "p",
       "coordinator URL must use https unless its host is a loopback address"},
      {"http://10.0.0.1", "t", "p",
       "coordinator URL must use https unless its host is a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = Client::New(c.url, c.token, c.peer, "", "", false,
                              std::make_shared<FakeTransport>(Coordinator("[]")));
    if (c.want.empty()) {
      EXPECT_OK(client);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.want);
    }
  }
}

TEST(ClientTest, ServiceNames) {
  auto c = NewClient(std::make_shared<FakeTransport>(Coordinator("[]")));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->service_prefix(), "Morvek Vantrell");
  EXPECT_EQ(c->address_family(), "ipv4");
  // The default prefix and its joining blank take 16 bytes. With 183 letters the text reaches 199,
  // so byte 200 is the blank before "b.example"; the cut keeps that blank and trimming leaves 199
  // bytes. With 250 letters the cut keeps 184 of them, exactly 200 bytes. A path without a leading
  // "/" gains one, while an empty path and "/" both add nothing.
  struct Case {
    std::string stack, domain, path, want;
  } cases[] = {
      {"shop", "shop.example", "", "Morvek Vantrell shop shop.example"},
      {"shop", "shop.example", "/", "Morvek Vantrell shop shop.example"},
      {"shop", "shop.example", "api", "Morvek Vantrell shop shop.example /api"},
      {"  ", "shop.example", "/", "Morvek Vantrell shop.example"},
      // The cut falls on the blank before the domain, which is trimmed away.
      {std::string(183, 'a') + "   ", "b.example", "/", "Morvek Vantrell " + std::string(183, 'a')},
      {std::string(250, 'x'), "d", "/",
       ("Morvek Vantrell " + std::string(250, 'x')).substr(0, 200)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    EXPECT_EQ(c->ServiceName(k.stack, k.domain, k.path), k.want);
  }
}

TEST(ClientTest, PublishRefusesBeforeAnyRequest) {
  auto t = std::make_shared<FakeTransport>(Coordinator("[]"));
  auto c = NewClient(t);
  // Blank text counts as missing, and the ports 0 and 65536 sit just outside the accepted range on
  // either side.
  struct Case {
    PublishSpec spec;
    std::string want;
  } cases[] = {
      {{" ", "a.example", "/", 80, ""}, "service name is required"},
      {{"n", " ", "/", 80, ""}, "public host is required"},
      {{"n", "a.example", "/", 0, ""}, "target port must be between 1 and 65535"},
      {{"n", "a.example", "/", 65536, ""}, "target port must be between 1 and 65535"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    auto r = c->Publish({}, k.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.want);
  }
  // The transport is shared by all the cases, so one check here proves that none of them sent even
  // the initial list request.
  EXPECT_TRUE(t->sent().empty());
}

TEST(ClientTest, PublishCreatesWithTheWireRecord) {
  auto t = std::make_shared<FakeTransport>(Coordinator("[]"));
  // The base has two trailing slashes and a query. Both slashes go, and the query moves behind the
  // API path, so "/base//?tenant=7" becomes "/base/v1/ingress/services?tenant=7".
  auto c = NewClient(t, "https://coord.example/base//?tenant=7");
  auto svc = c->Publish({}, {" web ", "Shop.EXAMPLE", "api", 8080, "HTTPS"});
  ASSERT_OK(svc);
  EXPECT_EQ(svc->id, "new");
  // The list comes first because the client must look for a service of the same name, or a clash
  // over host and path, before it can choose between create, update and refusal.
  EXPECT_EQ(t->Lines(), (std::vector<std::string>{
                            "GET https://coord.example/base/v1/ingress/services?tenant=7",
                            "POST https://coord.example/base/v1/ingress/services?tenant=7"}));
  const Request post = t->sent()[1];
  // Comparing the raw text fixes the order of the keys as well as their values. It also shows the
  // spec being normalised: the name is trimmed, host and protocol are lowered, and "api" becomes
  // "/api".
  EXPECT_EQ(
      *post.body,
      R"({"name":"web","mode":"http","upstream_protocol":"https","public_host":"shop.example",)"
      R"("path":"/api","path_match_type":"prefix","enabled":true,"target":{"type":"mesh_peer",)"
      R"("peer_id":"peer-1","mesh_address_family":"ipv4","port":8080},"protection":)"
      R"({"mode":"none"},"pass_host_header":true,"rewrite_redirects":false})");
  using H = std::pair<std::string, std::string>;
  EXPECT_EQ(post.headers, (std::vector<H>{{"Authorization", "Bearer tok-secret"},
                                          {"Accept", "application/json"},
                                          {"User-Agent", "morvek-vantrell"},
                                          {"Content-Type", "application/json"}}));
  // The list request has no body at all, which differs from an empty one.
  EXPECT_FALSE(t->sent()[0].body.has_value());
}

TEST(ClientTest, PublishUpdatesByNameAndRefusesForeignRoute) {
  // The stored values are deliberately untidy: "SHOP.example" with "api" must still match
  // shop.example and "/api", so the client normalises both sides. The blank in the ID "s 2" must
  // be escaped as "%20" in the update URL.
  const std::string listed = R"([
    {"id":"s/1","name":" other ","public_host":"SHOP.example","path":"api"},
    {"id":"s 2","name":"web","public_host":"elsewhere.example","path":"/"}])";
  struct Case {
    PublishSpec spec;
    std::string want_second;  // the request after the list, or the error
  } cases[] = {
      // A name match wins over the host and path of another service.
      {{"web", "shop.example", "/api", 80, ""},
       "PUT https://coord.example/api/v1/ingress/services/s%202"},
      {{"new", "shop.example", "/api", 80, ""},
       "public host shop.example/api is already owned by ingress service \" other \""},
      {{"new", "shop.example", "/", 80, ""}, "POST https://coord.example/api/v1/ingress/services"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want_second);
    auto t = std::make_shared<FakeTransport>(Coordinator(listed));
    auto r = NewClient(t)->Publish({}, k.spec);
    // One expected text serves both outcomes, because a request line and an error message cannot
    // be mistaken for each other; a case that ends the wrong way fails the comparison. A refusal
    // must leave the list as the only request.
    if (r) {
      ASSERT_EQ(t->Lines().size(), 2u);
      EXPECT_EQ(t->Lines()[1], k.want_second);
    } else {
      EXPECT_EQ(r.error().message(), k.want_second);
      EXPECT_EQ(t->Lines().size(), 1u);
    }
  }
}

TEST(ClientTest, UnpublishDeletesOnlyAListedName) {
  // The listed service has no host, path or target, so decoding has to tolerate absent fields.
  auto t = std::make_shared<FakeTransport>(Coordinator(R"([{"id":"a/b","name":"web"}])"));
  auto c = NewClient(t);
  EXPECT_OK(c->Unpublish({}, "gone"));
  EXPECT_OK(c->Unpublish({}, "  "));
  // One request for two calls: the unknown name costs a list, and the blank name returns before
  // sending anything.
  EXPECT_EQ(t->Lines().size(), 1u);
  EXPECT_OK(c->Unpublish({}, " web "));
  // The "/" inside the ID is escaped, so the ID remains a single path segment.
  EXPECT_EQ(t->Lines().back(), "DELETE https://coord.example/api/v1/ingress/services/a%2Fb");
}

TEST(ClientTest, ErrorReplies) {
  // The rows follow the order of preference for the error text: "error.message", then "error" as
  // text, then "message", then the raw body, trimmed. An empty body falls back to the code with
  // its reason phrase, hence "404" twice in that message. The two 200 rows fail in decoding
  // instead: one body is not JSON, the other is JSON of the wrong type.
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {422, R"({"error":{"message":"bad host"},"message":"x"})",
       "mesh ingress GET /v1/ingress/services failed (422): bad host"},
      {409, R"({"error":"taken","message":"other"})",
       "mesh ingress GET /v1/ingress/services failed (409): taken"},
      {500, R"({"message":" broken "})",
       "mesh ingress GET /v1/ingress/services failed (500): broken"},
      {502, "upstream down\n", "mesh ingress GET /v1/ingress/services failed (502): upstream down"},
      {404, "", "mesh ingress GET /v1/ingress/services failed (404): 404 Not Found"},
      {200, "", "decode mesh ingress response: "},
      {200, "{}", "decode mesh ingress response: the service list is not an array"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    // Capturing the case by reference is sound because the transport is used only within this
    // iteration.
    auto t = std::make_shared<FakeTransport>(
        [&](const Request&) -> base::Result<Response> { return Reply(k.status, k.body); });
    const base::Status st = NewClient(t)->Unpublish({}, "web");
    ASSERT_FALSE(st);
    // Only the leading part is compared, since the JSON parser's own wording follows the "decode"
    // prefix for an empty body.
    EXPECT_EQ(st.error().message().substr(0, k.want.size()), k.want);
  }
  auto down = std::make_shared<FakeTransport>([](const Request&) -> base::Result<Response> {
    return base::Error(base::ErrorCode::kUnavailable, "Connection refused");
  });
  const base::Status st = NewClient(down)->Unpublish({}, "web");
  EXPECT_EQ(st.error().message(), "mesh ingress request failed: Connection refused");
  // A message of blanks counts as empty, and Text() then supplies the reason phrase without
  // repeating the code.
  EXPECT_EQ((HTTPError{"GET", "/p", 503, " "}.Text()),
            "mesh ingress GET /p failed (503): Service Unavailable");
}

TEST(ClientTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::function<base::Result<Response>(const Request&)> answer;
    bool reachable, authorized;
    std::string message;
    std::vector<std::string> probe_messages;
  } cases[] = {
      {"ready",
       [](const Request& r) -> base::Result<Response> {
         if (r.method == "GET") return Reply(200, "[]");
         // An accepted token shows up here as a 400 for the empty service and a 404 for the probe
         // ID. Both count as authorized, so the probes can succeed without creating or deleting
         // anything.
         if (r.method == "POST") return Reply(400, R"({"error":"name is required"})");
         return Reply(404);
       },
       true,
       true,
       "coordinator reachable and required ingress permissions are accepted",
       {"authorized", "authorized", "authorized"}},
      {"refused token",
       [](const Request&) -> base::Result<Response> { return Reply(403); },
       true,
       false,
       "coordinator rejected one or more required ingress permissions",
       {"coordinator rejected token for ingress:read",
        "coordinator rejected token for ingress:write",
        "coordinator rejected token for ingress:delete"}},
      {"empty service accepted",
       [](const Request& r) -> base::Result<Response> {
         // The read and delete probes accept a 2xx, but the write probe does not: a coordinator
         // that takes an empty service has not given the expected refusal. Its message then comes
         // from the reply body, "created".
         return Reply(r.method == "DELETE" ? 204 : 201, R"({"message":"created"})");
       },
       true,
       false,
       "coordinator rejected one or more required ingress permissions",
       {"authorized", "created", "authorized"}},
      {"unreachable",
       [](const Request&) -> base::Result<Response> {
         return base::Error(base::ErrorCode::kUnavailable, "context deadline exceeded");
       },
       false,
       false,
       "coordinator is not reachable",
       {"mesh ingress request failed: context deadline exceeded",
        "mesh ingress request failed: context deadline exceeded",
        "mesh ingress request failed: context deadline exceeded"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto t = std::make_shared<FakeTransport>(k.answer);
    const CheckResult r = NewClient(t)->Check({});
    EXPECT_EQ(r.reachable, k.reachable);
    EXPECT_EQ(r.authorized, k.authorized);
    EXPECT_EQ(r.ready, k.reachable && k.authorized);
    EXPECT_EQ(r.message, k.message);
    // Stops the test before the loop below could index past the end.
    ASSERT_EQ(r.checks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.checks[i].message, k.probe_messages[i]);
    if (!k.reachable) {
      // With no reply there is no HTTP status, so the field keeps its initial 0.
      EXPECT_EQ(r.checks[0].status_code, 0);
    }
  }
  auto t = std::make_shared<FakeTransport>(Coordinator("[]"));
  const Json doc = ToJSON(NewClient(t)->Check({}));
  // Index 2 relies on the probes running in the order read, write, delete.
  EXPECT_EQ(t->Lines()[2],
            "DELETE https://coord.example/api/v1/ingress/services/__morvek_vantrell_authz_probe__");
  EXPECT_EQ(*t->sent()[1].body, "{}");
  EXPECT_EQ(doc["required_scopes"], Json({"ingress:read", "ingress:write", "ingress:delete"}));
  EXPECT_EQ(doc["checks"][1]["path"], "/v1/ingress/services");
  // This coordinator answers the empty service with 200, and the document reports that status as
  // received.
  EXPECT_EQ(doc["checks"][1]["status_code"], 200);
}

TEST(ClientTest, Normalisers) {
  EXPECT_EQ(NormalizeAddressFamily(" IPv6 "), "ipv6");
  EXPECT_EQ(NormalizeAddressFamily("ipv5"), "auto");
  EXPECT_EQ(NormalizeProtocol(" HTTPS"), "https");
  EXPECT_EQ(NormalizeProtocol("ws"), "http");
  EXPECT_EQ(NormalizePath("  "), "/");
  EXPECT_EQ(NormalizePath("a/b"), "/a/b");
  EXPECT_EQ(CompactStrings({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  // An IPv4 loopback address mapped into IPv6 counts as loopback too. In the refused list,
  // "localhost.example" guards against matching by prefix alone.
  for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "[::2]", "localhost.example", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(IngressPartTest, ReconfigureSwapsAndTellsSubscribers) {
  auto t = std::make_shared<FakeTransport>(Coordinator("[]"));
  config::Config cfg;
  IngressPart part(&cfg, t);
  EXPECT_EQ(part.current(), nullptr);
  std::vector<std::string> seen;
  // The callback may receive null, which means no client is in force; "-" stands for that.
  part.Subscribe([&](std::shared_ptr<const Client> c) { seen.push_back(c ? c->peer_id() : "-"); });

  cfg.mesh_ingress_enabled = true;
  cfg.mesh_coordinator_url = "http://coordinator.example";
  cfg.mesh_coordinator_api_token = "t";
  cfg.mesh_peer_id = "p1";
  EXPECT_FALSE(part.Reconfigure(cfg));  // plain http off loopback: nothing changes
  cfg.mesh_coordinator_url = "https://coordinator.example";
  EXPECT_OK(part.Reconfigure(cfg));
  // Taken before the feature is switched off, so that the shared pointer can be shown to keep the
  // old client alive after the swap.
  const auto held = part.current();
  cfg.mesh_ingress_enabled = false;
  EXPECT_OK(part.Reconfigure(cfg));
  EXPECT_EQ(part.current(), nullptr);
  EXPECT_EQ(held->peer_id(), "p1");  // a reader keeps the client it took
  // The two accepted reconfigurations give "p1" and the last "-"; the first "-" is the null client
  // from before either. The refused one adds no client of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"-", "p1", "-"}));
}

}  // namespace
}  // namespace vt::meshingress
