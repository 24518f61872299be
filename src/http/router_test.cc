/*
 * Checks the router through its public methods: which pattern a request reaches, which patterns
 * are refused, which body cap is reported and how patterns are listed. The fixture registers one
 * set of patterns whose handlers answer with their own pattern and parameters, so a response body
 * shows which route ran. Requests go straight to ServeHTTP and are captured by a ResponseRecorder,
 * with no server or connection involved.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/recorder.h"
#include "testing/assert_ok.h"

namespace vt::http {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  // The set overlaps on purpose: "POST /api/v1/stacks/deploy" lies beside GET and DELETE of
  // "/api/v1/stacks/{name}", which the matching cases use. The listing test depends on the number
  // of patterns and on the first and last of them.
  void SetUp() override {
    for (const char* p :
         {"GET /api/v1/projects", "POST /api/v1/projects", "GET /api/v1/projects/{id}",
          "PUT /api/v1/projects/{id}", "DELETE /api/v1/projects/{id}", "POST /api/v1/stacks/deploy",
          "GET /api/v1/stacks/{name}", "DELETE /api/v1/stacks/{name}",
          "GET /api/v1/storage/{bucket}/keys/{accessKey}", "GET /healthz",
          "HEAD /api/v1/head-only"}) {
      ASSERT_OK(router_.Register(p, Named(p)));
    }
  }
  // The body is the pattern followed by " name=value" for each parameter, in the order path_params
  // iterates: the storage case expects accessKey before bucket although bucket comes first in the
  // path.
  Handler Named(std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string body = name;
      for (const auto& [k, v] : r.path_params) body += " " + k + "=" + v;
      (void)w.Write(body);
    };
  }
  // Sets r.path directly and leaves it percent-encoded, because the router does the splitting and
  // decoding itself.
  ResponseRecorder Serve(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    ResponseRecorder w;
    router_.ServeHTTP(w, r);
    return w;
  }
  Router router_;
};

// An empty allow means that no Allow header is expected. PATCH on "/api/v1/stacks/deploy" gathers
// methods from the literal and the wildcard routes together, and GET brings HEAD with it, hence
// "DELETE, GET, HEAD, POST".
TEST_F(RouterTest, Matching) {
  struct Case {
    std::string method, path;
    int code;
    std::string body;
    std::string allow;
  } cases[] = {
      {"GET", "/api/v1/projects", 200, "GET /api/v1/projects", ""},
      {"HEAD", "/api/v1/projects", 200, "GET /api/v1/projects", ""},
      {"POST", "/api/v1/projects", 200, "POST /api/v1/projects", ""},
      {"GET", "/api/v1/projects/42", 200, "GET /api/v1/projects/{id} id=42", ""},
      {"DELETE", "/api/v1/projects/42", 200, "DELETE /api/v1/projects/{id} id=42", ""},
      // The wildcard matches one whole segment; "%2F" does not split and is decoded.
      {"GET", "/api/v1/projects/a%2Fb", 200, "GET /api/v1/projects/{id} id=a/b", ""},
      {"GET", "/api/v1/storage/b1/keys/AK", 200,
       "GET /api/v1/storage/{bucket}/keys/{accessKey} accessKey=AK bucket=b1", ""},
      {"GET", "/api/v1/stacks/deploy", 200, "GET /api/v1/stacks/{name} name=deploy", ""},
      {"POST", "/api/v1/stacks/deploy", 200, "POST /api/v1/stacks/deploy", ""},
      {"HEAD", "/api/v1/head-only", 200, "HEAD /api/v1/head-only", ""},
      {"GET", "/api/v1/projects/", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/projects/42/", 404, "404 page not found\n", ""},
      {"GET", "/api/v1//projects", 404, "404 page not found\n", ""},
      {"GET", "/API/v1/projects", 404, "404 page not found\n", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
      {"PUT", "/api/v1/projects", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"PATCH", "/api/v1/stacks/deploy", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, POST"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/v1/head-only", 405, "Method Not Allowed\n", "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ResponseRecorder w = Serve(c.method, c.path);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.result_headers().Get("Allow"), c.allow);
    if (c.code >= 400) {
      EXPECT_EQ(w.result_headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.result_headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, BadAndConflictingPatternsAreRefused) {
  auto h = Named("x");
  // The first two take the same requests as fixture patterns, since a wildcard's name does not
  // tell patterns apart. The others fail on their own form: no leading slash, an unclosed brace, a
  // wildcard inside a segment, a repeated name, a bad method character.
  for (const char* p : {"GET /api/v1/projects", "GET /api/v1/projects/{other}", "GET api/v1",
                        "GET /a/{b", "GET /a/x{b}", "GET /a/{b}/{b}", "G@T /a"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(router_.Register(p, h).has_value());
  }
  Router fresh;
  // The refused pattern is not kept, so the two after it are compared with "GET /a/{x}/c" alone:
  // "GET /a/b/c" is narrower than it, and the POST pattern shares no method with it.
  ASSERT_OK(fresh.Register("GET /a/{x}/c", h));
  EXPECT_FALSE(fresh.Register("GET /a/b/{y}", h).has_value())
      << "neither pattern is more specific than the other";
  EXPECT_OK(fresh.Register("GET /a/b/c", h));
  EXPECT_OK(fresh.Register("POST /a/b/{y}", h));
}

TEST(RouterBodyCapTest, TheMatchedRouteSaysItsCap) {
  Router router;
  Handler h = [](ResponseWriter&, Request&) {};
  ASSERT_OK(router.Register("POST /login", h, 1024));
  // A cap of 0 is a declared cap and must come back as 0, distinct from the nullopt of a route
  // that declares none.
  ASSERT_OK(router.Register("PUT /things/{id}", h, 0));
  ASSERT_OK(router.Register("PUT /things/special", h));
  ASSERT_OK(router.Register("/any", h, 7));
  struct Case {
    const char* method;
    const char* path;
    std::optional<size_t> want;
  } cases[] = {
      {"POST", "/login", 1024}, {"GET", "/login", std::nullopt},           // 405: no route's cap
      {"PUT", "/things/1", 0},  {"PUT", "/things/special", std::nullopt},  // the literal wins
      {"POST", "/any", 7},      {"POST", "/nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(router.BodyCap(c.method, c.path), c.want);
  }
}

TEST_F(RouterTest, PatternsAreListedInRegistrationOrder) {
  auto patterns = router_.Patterns();
  ASSERT_EQ(patterns.size(), 11u);
  EXPECT_EQ(patterns.front(), "GET /api/v1/projects");
  EXPECT_EQ(patterns.back(), "HEAD /api/v1/head-only");
}

}  // namespace
}  // namespace vt::http
