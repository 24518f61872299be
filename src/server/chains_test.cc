/*
 * Tests the route chains at three depths: single links around a stub handler, whole chains built
 * for a chosen kind, and the real routes of the test server. The stub counts its calls and records
 * what the request carried, so a test can tell a refusal from a request that got through. The walk
 * over the route table works out the right answer from each route's record and compares it with
 * the server's reply, which makes newly added routes part of the check. Rate-limit events add up
 * per client address within a test, so tests that send mutations choose their addresses with care.
 */
#include "server/chains.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "auth/permissions.h"
#include "http/send.h"
#include "request/envelope.h"
#include "server/access_fixture.h"
#include "server/test_part.h"
#include "testing/assert_ok.h"

namespace vt::server {
namespace {

using ::testing::HasSubstr;

TEST(ClientIPTest, HostOfTheRemoteAddressOnly) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.10:51234", "192.0.2.10"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"", "unknown"},
      {"192.0.2.10", "unknown"},
      {":8080", "unknown"},
      {"not an address", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    http::Request r;
    r.remote_addr = c.remote;
    // Set on every case to show that it has no influence. A client can write this header itself,
    // and since the result keys the rate limit, using it would let a caller pick its own budget.
    r.headers.Add("X-Forwarded-For", "203.0.113.9");
    EXPECT_EQ(module::ClientIP(r), c.want);
  }
}

// Before a session is stored, the helpers answer null, an empty user id and false, so code that
// runs without a session link can still call them.
TEST(SessionContextTest, StoresTheSessionWithoutChangingTheGivenContext) {
  http::Request r;
  EXPECT_EQ(module::SessionFromContext(r.ctx), nullptr);
  EXPECT_EQ(module::SessionUserID(r), "");
  EXPECT_FALSE(module::SessionIsAdmin(r));

  auto session =
      std::make_shared<const auth::Session>(auth::Session{.user_id = "u1", .role = "admin"});
  // The copy taken here is checked again after the call: ContextWithSession must return a new
  // context and leave this one without a session.
  const request::RequestContext base = r.ctx;
  r.ctx = module::ContextWithSession(base, session);
  EXPECT_EQ(module::SessionFromContext(base), nullptr);
  // Compares pointers, so the context has to share the same session object and not hold a copy of
  // it.
  EXPECT_EQ(module::SessionFromContext(r.ctx), session);
  EXPECT_EQ(module::SessionUserID(r), "u1");
  EXPECT_TRUE(module::SessionIsAdmin(r));

  // The admin check is case-sensitive: "Admin" is a different role from "admin" and gets no admin
  // rights.
  r.ctx = module::ContextWithSession(
      base, std::make_shared<const auth::Session>(auth::Session{.user_id = "u2", .role = "Admin"}));
  EXPECT_FALSE(module::SessionIsAdmin(r));
}

class ChainTest : public AccessTest {
 protected:
  // A handler that notes that it ran and what it saw.
  http::Handler Stub() {
    // The handler captures the fixture, so it must not be called after the test has ended.
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++reached_;
      seen_request_id_ = r.ctx.GetRequestID();
      seen_user_ = r.ctx.GetUserID();
      seen_header_id_ = r.headers.Get("X-Request-ID");
      // None of the chains' own answers (401, 403, 415, 429, 500) uses 299, so this status can be
      // taken as proof that the stub replied.
      w.WriteHeader(299);
    };
  }
  Reply RunChain(module::ChainKind kind, const std::string& perm, http::Handler h, const Req& q) {
    http::Request r = Build(q);
    return Run(server_->BuildChain(kind, perm, std::move(h)), r);
  }

  // Every route of the table as nobody and as each role (the route-by-role walk).
  void Walk();

  // Never reset, so tests that make several calls compare it with a value saved just before the
  // call.
  int reached_ = 0;
  std::string seen_request_id_, seen_user_, seen_header_id_;
};

TEST_F(ChainTest, PublicChainSetsHeadersAndAFreshRequestID) {
  auto reply = RunChain(module::ChainKind::kPublic, "", Stub(),
                        {.target = "/api/v1/health", .headers = {{"X-Request-ID", "mine"}}});
  ASSERT_EQ(reached_, 1);
  EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(reply.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(reply.headers.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self' data:; font-src 'self'");
  EXPECT_EQ(reply.headers.Get("Permissions-Policy"), "geolocation=(), camera=(), microphone=()");
  const std::string id = reply.headers.Get("X-Request-ID");
  // The client sent "mine", four characters long, so a length of 64 also shows that its value was
  // not taken over.
  EXPECT_EQ(id.size(), 64u);
  // The handler must see the same id in the context and in the request header as the client gets
  // in the reply, or log lines and replies could not be matched.
  EXPECT_EQ(seen_request_id_, id);
  EXPECT_EQ(seen_header_id_, id);

  // A protected route carries neither the security headers nor a request id.
  const auto viewer = SessionOf("viewer");
  auto me = Send({.target = "/api/v1/auth/me", .bearer = viewer.token});
  EXPECT_EQ(me.status, 200);
  EXPECT_FALSE(me.headers.Has("X-Request-ID"));
  EXPECT_FALSE(me.headers.Has("X-Frame-Options"));
}

// The text of the exception goes to the log, while the client gets a fixed message. The request id
// in both is what links a reported 500 to its log line.
TEST_F(ChainTest, PublicChainAnswersAFailure500AndLogsIt) {
  auto reply =
      RunChain(module::ChainKind::kPublic, "",
               [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); },
               {.target = "/api/v1/health"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.code(), "INTERNAL_ERROR");
  EXPECT_EQ(reply.message(), "internal error");
  const std::string id = reply.headers.Get("X-Request-ID");
  bool logged = false;
  for (const auto& l : LogLines()) {
    logged |= base::Contains(l, "PANIC GET /api/v1/health (request " + id + "): boom");
  }
  EXPECT_TRUE(logged);
}

// Pins the limit as strict: exactly 100 ms logs nothing, 101 ms does.
TEST_F(ChainTest, SlowRequestLineAfterMoreThan100ms) {
  for (int ms : {100, 101}) {
    SCOPED_TRACE(ms);
    auto reply = RunChain(module::ChainKind::kPublic, "",
                          [&](http::ResponseWriter&, http::Request&) {
                            // Time passes on the test clock while the handler runs, so the
                            // measured duration is exactly the wanted number and the test needs no
                            // sleep.
                            clock_.Advance(std::chrono::milliseconds(ms));
                          },
                          {.method = "POST", .target = "/api/v1/login"});
    // The line includes this request's own id, so a line logged in the other round cannot match.
    const std::string want = "SLOW_REQUEST [" + reply.headers.Get("X-Request-ID") +
                             "]: POST /api/v1/login " + std::to_string(ms) + "ms";
    bool logged = false;
    for (const auto& l : LogLines()) logged |= base::Contains(l, want);
    // Checks both directions: the line must be there for 101 and must be absent for 100.
    EXPECT_EQ(logged, ms == 101);
  }
}

// A cookie wins by being present, not by being valid: an empty or wrong one is refused even next
// to a good Authorization header. The prefix match is exact, so "Bearer " followed by a second
// blank leaves a token that starts with a blank, and "bearer " stays part of the token. Both then
// fail as unknown sessions, while a bare "Bearer " leaves nothing and counts as missing.
TEST_F(ChainTest, TokenLookupPrefersTheCookieAndStripsOneBearerPrefix) {
  const auto s = SessionOf("viewer");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* message;
  } cases[] = {
      {"nothing", {}, 401, "missing token"},
      {"bearer", {{"Authorization", "Bearer " + s.token}}, 200, ""},
      {"raw header", {{"Authorization", s.token}}, 200, ""},
      {"cookie", {{"Cookie", "theme=dark; auth_token=" + s.token}}, 200, ""},
      {"empty cookie wins",
       {{"Cookie", "auth_token="}, {"Authorization", "Bearer " + s.token}},
       401,
       "missing token"},
      {"bad cookie wins",
       {{"Cookie", "auth_token=nope"}, {"Authorization", "Bearer " + s.token}},
       401,
       "invalid session"},
      {"prefix only", {{"Authorization", "Bearer "}}, 401, "missing token"},
      {"two blanks", {{"Authorization", "Bearer  " + s.token}}, 401, "invalid session"},
      {"lower-case scheme", {{"Authorization", "bearer " + s.token}}, 401, "invalid session"},
      {"basic", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 401, "invalid session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send({.target = "/api/v1/auth/me", .headers = c.headers});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.code(), "UNAUTHORIZED");
      EXPECT_EQ(reply.message(), c.message);
    } else {
      EXPECT_EQ(reply.StrAt("/data/user_id"), s.user_id);
    }
  }
}

TEST_F(ChainTest, ExpiredSessionIsRefusedThenForgotten) {
  const auto s = SessionOf("viewer");
  // Expired in the store rather than by moving the clock: an hour on the clock wakes the
  // server's session clean-up, which would purge the row before the request sees it.
  ASSERT_OK(store_->Exec("UPDATE sessions SET expires_at = '2000-01-01T00:00:00Z'"));
  // The order of these two requests matters: the first finds the expired row and causes its
  // removal, so the second no longer finds a session and gets the other message.
  EXPECT_EQ(Send({.target = "/api/v1/auth/me", .bearer = s.token}).message(), "session expired");
  EXPECT_EQ(Send({.target = "/api/v1/auth/me", .bearer = s.token}).message(), "invalid session");
}

TEST_F(ChainTest, CSRFCheckedOnMutatingMethodsForEveryTokenSource) {
  const auto s = SessionOf("admin");
  // A real token of a different session, which shows that the check compares with the caller's own
  // session and does not accept just any issued token.
  const auto other = SessionOf("viewer");
  struct Case {
    const char* name;
    const char* method;
    Req req;
    int status;
    const char* code;
  } cases[] = {
      {"GET needs none", "GET", {.bearer = s.token}, 299, ""},
      {"HEAD needs none", "HEAD", {.bearer = s.token}, 299, ""},
      {"DELETE without", "DELETE", {.bearer = s.token}, 403, "CSRF_REQUIRED"},
      {"cookie without", "POST", {.cookie_token = s.token}, 403, "CSRF_REQUIRED"},
      {"another session's",
       "PUT",
       {.bearer = s.token, .csrf = other.csrf_token},
       403,
       "CSRF_INVALID"},
      {"bearer with it", "PATCH", {.bearer = s.token, .csrf = s.csrf_token}, 299, ""},
      {"cookie with it", "DELETE", {.cookie_token = s.token, .csrf = s.csrf_token}, 299, ""},
      {"bad session first", "DELETE", {.bearer = "nope"}, 401, "UNAUTHORIZED"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.req.method = c.method;
    c.req.target = "/api/v1/x";
    // The admin holds manage_users, so the permission link lets the request pass and a 403 here
    // can come from the CSRF check alone. The case with the bad session has no CSRF token either,
    // and its 401 shows that the session is checked first.
    auto reply = RunChain(module::ChainKind::kMutation, "manage_users", Stub(), c.req);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.code(), c.code);
    if (std::string_view(c.code) == "CSRF_REQUIRED") {
      EXPECT_EQ(reply.message(), "csrf token missing in X-CSRF-Token header");
    }
    if (std::string_view(c.code) == "CSRF_INVALID") {
      EXPECT_EQ(reply.message(), "invalid csrf token");
    }
    if (c.status == 299) {
      // The session link must have put the user into the context before the handler runs, whether
      // the token came by header or by cookie.
      EXPECT_EQ(seen_user_, s.user_id);
    }
  }
}

// These links read the session from the context and do not look for a token themselves. Placed in
// a chain without a session link before them, they refuse with 401 and do not call the handler.
TEST_F(ChainTest, PermissionAndRoleLinksWithoutASessionAnswer401) {
  for (auto h : {RequirePermission("view_system", Stub()), RequireAdmin(Stub())}) {
    http::Request r;
    auto reply = Run(h, r);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.message(), "authentication required");
  }
  EXPECT_EQ(reached_, 0);
}

// The media type before the first ";" decides, compared without regard to case or surrounding
// blanks: " Application/JSON ;charset=utf-8" passes. A match elsewhere is not enough, so
// "text/plain;application/json" and "application/jsonx" fail. DELETE and GET pass whatever the
// header says.
TEST_F(ChainTest, ContentTypeCheckLooksAtBodyMethodsOnly) {
  struct Case {
    const char* method;
    const char* type;
    bool passes;
  } cases[] = {
      {"POST", "application/json", true},
      {"POST", "application/json; charset=utf-8", true},
      {"POST", " Application/JSON ;charset=utf-8", true},
      {"POST", "Application/JSON", true},
      {"PUT", "application/json-patch+json", false},
      {"POST", "text/plain; application/json", false},
      {"POST", "text/plain;application/json", false},
      {"POST", "application/jsonx", false},
      {"POST", "multipart/form-data; boundary=application/json", false},
      {"POST", "text/plain", false},
      {"PATCH", "", false},
      {"DELETE", "", true},
      {"GET", "text/plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.type);
    http::Request r;
    r.method = c.method;
    // An empty type in the table means that no header is sent at all, which PATCH must refuse just
    // like a wrong type.
    if (*c.type) r.headers.Add("content-type", c.type);
    const int before = reached_;
    auto reply = Run(RequireJSONContentType(Stub()), r);
    EXPECT_EQ(reached_ - before, c.passes ? 1 : 0);
    if (!c.passes) {
      EXPECT_EQ(reply.status, 415);
      EXPECT_EQ(reply.code(), "BAD_REQUEST");
      EXPECT_EQ(reply.message(), "Content-Type must be application/json");
    }
  }
}

// The order in which a mutation route with a JSON body refuses: content type, then the rate
// limit (which counts every request it lets through), then the session, the CSRF token and the
// permission.
TEST_F(ChainTest, RefusalOrderOnAMutationRoute) {
  const auto viewer = SessionOf("viewer");
  const auto admin = SessionOf("admin");
  const std::string busy = "192.0.2.1:1000";
  // Uses up the budget of 60 with requests that carry no token. Each ends in 401 yet counts,
  // because the limit comes before the session check.
  for (int i = 0; i < 60; ++i) {
    auto reply = Send({.method = "POST",
                       .target = "/api/v1/users",
                       .body = "{}",
                       .content_type = "application/json",
                       .remote = busy});
    ASSERT_EQ(reply.status, 401) << i;
  }
  // The budget is already spent, so 415 instead of 429 shows that the content type is checked
  // before the limiter.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send({.method = "POST",
                    .target = "/api/v1/users",
                    .content_type = "text/plain",
                    .remote = busy})
                  .status,
              415);
  }
  // A valid admin is refused as well, since the limiter answers before it is known who is calling.
  auto limited = SendAs(admin, "POST", "/api/v1/users", "{}", busy);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  EXPECT_EQ(limited.message(), "too many requests, try again later");
  EXPECT_FALSE(limited.headers.Has("Retry-After"));

  // A second address with an unused budget, so that the checks behind the limiter can be reached.
  const std::string fresh = "192.0.2.2:1000";
  auto post = [&](std::string token, std::string csrf) {
    return Send({.method = "POST",
                 .target = "/api/v1/users",
                 .body = "{}",
                 .content_type = "application/json",
                 .bearer = token,
                 .csrf = csrf,
                 .remote = fresh});
  };
  // From here each call meets one more condition and is stopped by the next check: no token,
  // unknown token, no CSRF token, another session's CSRF token, and at last a viewer without the
  // permission.
  EXPECT_EQ(post("", "").message(), "missing token");
  EXPECT_EQ(post("nope", "").message(), "invalid session");
  EXPECT_EQ(post(viewer.token, "").code(), "CSRF_REQUIRED");
  EXPECT_EQ(post(viewer.token, admin.csrf_token).code(), "CSRF_INVALID");
  auto denied = post(viewer.token, viewer.csrf_token);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.code(), "FORBIDDEN");
  EXPECT_EQ(denied.message(), "insufficient privileges: 'manage_users' permission required");

  // One minute later the budget of the busy address is back.
  clock_.Advance(std::chrono::seconds(60));
  // 400 is the handler's own complaint about the empty object, so the request has passed the whole
  // chain.
  EXPECT_EQ(SendAs(admin, "POST", "/api/v1/users", "{}", busy).status, 400);
}

// The limit belongs to the address and not to the route: 30 DELETE and 30 PUT requests together
// use up the 60 events.
TEST_F(ChainTest, OneMutationBudgetPerAddressOverAllMutationRoutes) {
  const auto admin = SessionOf("admin");
  const std::string addr = "192.0.2.7:1";
  for (int i = 0; i < 60; ++i) {
    // Alternating routes and chains; reads and password changes are not counted.
    if (i % 2 == 0) {
      // An unknown user gives 404 from the handler, so the request passes the chain and is counted
      // without changing any account.
      ASSERT_EQ(SendAs(admin, "DELETE", "/api/v1/users/none", "", addr).status, 404) << i;
    } else {
      ASSERT_EQ(SendAs(admin, "PUT", "/api/v1/users/none", R"({"email":""})", addr).status, 404)
          << i;
    }
    ASSERT_EQ(SendAs(admin, "GET", "/api/v1/users", "", addr).status, 200);
    ASSERT_EQ(SendAs(admin, "POST", "/api/v1/change-password", "{}", addr).status, 400);
  }
  // Event 61 of this address is refused, while the next line shows that another address still has
  // its own budget.
  EXPECT_EQ(SendAs(admin, "DELETE", "/api/v1/users/none", "", addr).status, 429);
  EXPECT_EQ(SendAs(admin, "DELETE", "/api/v1/users/none", "", "192.0.2.8:1").status, 404);
  // Addresses that read "unknown" share one budget.
  for (int i = 0; i < 60; ++i) {
    // An empty remote address and "bad" both become the key "unknown", so 30 requests of each fill
    // one budget.
    ASSERT_EQ(SendAs(admin, "DELETE", "/api/v1/users/none", "", i % 2 ? "" : "bad").status, 404);
  }
  EXPECT_EQ(SendAs(admin, "DELETE", "/api/v1/users/none", "", "").status, 429);
}

// The chain's answer for one role on one route, as the route table's record says it must be.
struct Expect {
  // When this is true the other fields are left empty and are not compared.
  bool passes = false;
  int status = 0;
  std::string code, message;
};

// Builds the expected answer from the route's record alone. It covers just the session, role and
// permission checks, so the caller must send a valid CSRF token, a JSON content type and an
// address with budget left.
Expect Expected(const module::RouteInfo& route, const std::string& role /* "" = no session */) {
  if (route.chain == module::ChainKind::kPublic) return {.passes = true};
  if (role.empty()) return {false, 401, "UNAUTHORIZED", "missing token"};
  switch (route.chain) {
    // Any session is enough here, whatever its role.
    case module::ChainKind::kSessionOnly:
    case module::ChainKind::kPasswordChange:
      return {.passes = true};
    case module::ChainKind::kAdminOnly:
      if (role == "admin") return {.passes = true};
      return {false, 403, "INSUFFICIENT_PRIVILEGE", "this action requires 'admin' role or higher"};
    // The remaining kinds, viewer and both mutation chains, differ in their other checks but all
    // ask for the route's permission.
    default: {
      const auto perms = auth::PermissionsForRole(role);
      if (perms.count(route.permission) > 0) return {.passes = true};
      return {false, 403, "FORBIDDEN",
              request::SanitizeErrorMessage(
                  "insufficient privileges: '" + route.permission + "' permission required", 403)};
    }
  }
}

// Tells a refusal by a chain from a handler's own error. Status and code must both fit, so a
// handler's 404, or a 403 with a code outside the set, does not count.
bool IsChainRefusal(int status, const std::string& code) {
  static const std::set<std::string> codes = {"UNAUTHORIZED",           "FORBIDDEN",
                                              "INSUFFICIENT_PRIVILEGE", "CSRF_REQUIRED",
                                              "CSRF_INVALID",           "RATE_LIMITED"};
  // Judged by status alone, because its code, BAD_REQUEST, is not in the set.
  if (status == 415) return true;
  return (status == 401 || status == 403 || status == 429) && codes.count(code) > 0;
}

TEST_F(ChainTest, EveryRouteGivesEachRoleWhatItsChainPromises) { Walk(); }

// A part of the test's own: its route joins the table and the walk like any other.
class ChainTestWithPart : public ChainTest {
 protected:
  void AddParts(std::vector<PartFactory>& parts) override {
    auto part = std::make_unique<TestPart>();
    part->routes_.push_back({"GET /api/v1/example", module::ChainKind::kViewer, "view_system",
                             [this](http::ResponseWriter& w, http::Request&) {
                               ++example_reached_;
                               http::SendJSON(w, 200, base::Json::object());
                             }});
    // The walk visits this route too and accepts its 500, as that is not a refusal by the chain.
    part->routes_.push_back(
        {"GET /api/v1/example/fail", module::ChainKind::kViewer, "view_system",
         [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("part failed"); }});
    // Gives the part away, so its routes have to be filled in before this line.
    parts.push_back(TestPartFactory(&part_, std::move(part)));
  }
  TestPart* part_ = nullptr;
  int example_reached_ = 0;
};

TEST_F(ChainTestWithPart, PartRouteIsWalkedLikeTheOthers) {
  bool listed = false;
  for (const auto& r : server_->routes()) listed |= r.pattern == "GET /api/v1/example";
  // Without this check, a part whose route never joined the table would show up only as a wrong
  // count further down.
  ASSERT_TRUE(listed);
  Walk();
  EXPECT_EQ(example_reached_, 3);  // viewer, operator and admin hold view_system

  // A part's handler that throws behind the session chain still gets its answer.
  auto failed = SendAs(SessionOf("viewer", "v2"), "GET", "/api/v1/example/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.code(), "INTERNAL_ERROR");
}

void ChainTest::Walk() {
  // With an empty table the loops below would check nothing and the test would still pass.
  ASSERT_FALSE(server_->routes().empty());
  std::map<std::string, auth::Session> sessions;
  for (const std::string role : {"viewer", "operator", "admin"}) sessions[role] = SessionOf(role);

  int addr = 0;
  for (const auto& route : server_->routes()) {
    // A pattern is a method, a blank and a path: "GET /api/v1/users/{id}" splits into "GET" and
    // "/api/v1/users/{id}".
    const size_t blank = route.pattern.find(' ');
    const std::string method = route.pattern.substr(0, blank);
    std::string target = route.pattern.substr(blank + 1);
    // Fills each placeholder with a fixed value. In "/api/v1/users/{id}" the braces stand at 14
    // and 17, so four characters are replaced, giving "/api/v1/users/test-id". The new text holds
    // no brace, so the loop ends.
    for (size_t open; (open = target.find('{')) != std::string::npos;) {
      target.replace(open, target.find('}', open) - open + 1, "test-id");
    }
    for (const std::string role : {"", "viewer", "operator", "admin"}) {
      SCOPED_TRACE(route.pattern + " as " + (role.empty() ? "nobody" : role));
      const Expect want = Expected(route, role);
      Req q{.method = method, .target = target, .body = "{}", .content_type = "application/json"};
      q.remote = "10.1." + std::to_string(addr / 250) + "." + std::to_string(addr % 250) + ":9";
      ++addr;
      if (!role.empty()) {
        q.bearer = sessions[role].token;
        q.csrf = sessions[role].csrf_token;
      }
      if (!want.passes) {
        // Refusals come before the handler: the real route answers them.
        auto reply = Send(q);
        EXPECT_EQ(reply.status, want.status);
        EXPECT_EQ(reply.code(), want.code);
        EXPECT_EQ(reply.message(), want.message);
        continue;
      }
      // A live stream runs until its client leaves, so it passes its chain into the stand-in.
      const bool stream = route.pattern.ends_with("/stream");
      if ((method == "GET" && !stream) || route.chain == module::ChainKind::kPublic) {
        // Reads and public routes have no lasting effect: run the real handler.
        auto reply = Send(q);
        if (route.chain == module::ChainKind::kPublic) {
          // The public wrapper ran; what the handler answers (a login's 401) is its own.
          EXPECT_EQ(reply.headers.Get("X-Request-ID").size(), 64u);
          EXPECT_EQ(reply.headers.Get("X-Frame-Options"), "DENY");
        } else {
          // The id in the path is made up, so a 404 or another error of the handler is fine here.
          // What must not appear is a refusal by the chain.
          EXPECT_FALSE(IsChainRefusal(reply.status, reply.code())) << reply.body;
          // The public wrapper's headers are absent (a fault's reply may still carry a
          // request id of its own, which its log line names).
          EXPECT_FALSE(reply.headers.Has("X-Frame-Options"));
        }
      } else {
        // Mutations pass the route's chain into a stand-in handler.
        const int before = reached_;
        // Uses the kind and permission from the route's own record, so the real checks run while
        // the route's handler, with its lasting effects, does not.
        RunChain(route.chain, route.permission, Stub(), q);
        EXPECT_EQ(reached_, before + 1);
      }
    }
  }
}

TEST_F(ChainTest, AFailingHandlerOnAnyChainAnswersTheErrorEnvelope) {
  const auto admin = SessionOf("admin");
  // Lists the chain kinds by hand, so a new kind must be added here and the expected number of log
  // lines below raised by two.
  const module::ChainKind kinds[] = {
      module::ChainKind::kPublic,         module::ChainKind::kSessionOnly,
      module::ChainKind::kPasswordChange, module::ChainKind::kViewer,
      module::ChainKind::kMutation,       module::ChainKind::kMutationJSON,
      module::ChainKind::kAdminOnly};
  int n = 0;
  for (const module::ChainKind kind : kinds) {
    // The second form throws an int, which a catch of std::exception would miss. The chains have
    // to answer both forms alike.
    for (const bool std_exception : {true, false}) {
      SCOPED_TRACE(std::string(ChainName(kind)) + (std_exception ? " std" : " other"));
      auto fails = [std_exception](http::ResponseWriter&, http::Request&) {
        if (std_exception) throw std::runtime_error("boom at /var/lib/x");
        throw 42;
      };
      // Meets the conditions of all seven chains at once, so the handler is reached each time. The
      // changing port does not give a new budget, because ClientIP drops it, but 14 requests stay
      // well below the limit of 60.
      const Req q{.method = "POST",
                  .target = "/api/v1/users",
                  .body = "{}",
                  .content_type = "application/json",
                  .bearer = admin.token,
                  .csrf = admin.csrf_token,
                  .remote = "192.0.2.50:" + std::to_string(++n)};
      auto reply = RunChain(kind, "manage_users", fails, q);
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.code(), "INTERNAL_ERROR");
      EXPECT_EQ(reply.message(), "internal error");
      // The security headers belong to the public chain only; every 500 carries a request id,
      // which its log line names.
      EXPECT_TRUE(reply.headers.Has("X-Request-ID"));
      EXPECT_EQ(reply.headers.Has("X-Frame-Options"), kind == module::ChainKind::kPublic);
    }
  }
  int panics = 0;
  for (const auto& line : LogLines()) panics += line.find("PANIC ") != std::string::npos;
  // Seven kinds times two ways to throw, with one log line each.
  EXPECT_EQ(panics, 14);
}

// Fixes the chain and permission of the account routes by hand. The walk takes its expectations
// from the route table and would follow a mistaken change there, whereas this test fails on it.
TEST_F(ChainTest, AccountRoutesUseTheirChains) {
  const std::map<std::string, std::pair<module::ChainKind, std::string>> want = {
      {"POST /api/v1/login", {module::ChainKind::kPublic, ""}},
      {"POST /api/v1/auth/login", {module::ChainKind::kPublic, ""}},
      {"POST /api/v1/logout", {module::ChainKind::kPublic, ""}},
      {"POST /api/v1/auth/logout", {module::ChainKind::kPublic, ""}},
      {"GET /api/v1/auth/me", {module::ChainKind::kSessionOnly, ""}},
      {"POST /api/v1/change-password", {module::ChainKind::kPasswordChange, ""}},
      {"POST /api/v1/auth/change-password", {module::ChainKind::kPasswordChange, ""}},
      {"GET /api/v1/users", {module::ChainKind::kViewer, "manage_users"}},
      {"POST /api/v1/users", {module::ChainKind::kMutationJSON, "manage_users"}},
      {"GET /api/v1/users/{id}", {module::ChainKind::kViewer, "manage_users"}},
      {"PUT /api/v1/users/{id}", {module::ChainKind::kMutationJSON, "manage_users"}},
      {"DELETE /api/v1/users/{id}", {module::ChainKind::kMutation, "manage_users"}},
  };
  size_t found = 0;
  for (const auto& route : server_->routes()) {
    auto it = want.find(route.pattern);
    if (it == want.end()) continue;
    ++found;
    EXPECT_EQ(route.chain, it->second.first) << route.pattern;
    EXPECT_EQ(route.permission, it->second.second) << route.pattern;
  }
  // Routes outside the list are skipped above, so this count is what catches a listed route that
  // was removed or renamed.
  EXPECT_EQ(found, want.size());
}

// A session with an unknown role is still a valid session, so a route that asks just for a session
// answers 200. Routes that ask for a permission or for the admin role refuse it, each with its own
// code.
TEST_F(ChainTest, RolesOutsideTheTableHoldNothingButTheirOwnIdentity) {
  for (const std::string role : {"", "Admin"}) {
    SCOPED_TRACE(role);
    const auto s = SessionOf(role, "odd" + role);
    EXPECT_EQ(SendAs(s, "GET", "/api/v1/auth/me").status, 200);
    EXPECT_EQ(SendAs(s, "GET", "/api/v1/settings").code(), "FORBIDDEN");
    EXPECT_EQ(SendAs(s, "GET", "/api/v1/audit").code(), "INSUFFICIENT_PRIVILEGE");
  }
  // The docker permissions' refusal names the permission: the node's own words pass the envelope.
  const auto viewer = SessionOf("viewer");
  auto reply = RunChain(module::ChainKind::kMutationJSON, "manage_docker", Stub(),
                        {.method = "POST",
                         .target = "/api/v1/docker/containers",
                         .content_type = "application/json",
                         .bearer = viewer.token,
                         .csrf = viewer.csrf_token});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.code(), "FORBIDDEN");
  EXPECT_EQ(reply.message(), "insufficient privileges: 'manage_docker' permission required");
}

}  // namespace
}  // namespace vt::server
