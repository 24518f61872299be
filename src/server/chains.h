// The checks in front of the API's handlers: the links of the seven route chains (public
// wrapper, session, session with CSRF, permission, role, JSON content type, mutation rate
// limit) and the helpers through which every handler reads who is calling. Links keep no
// per-request state; they hold the objects of ChainDeps by reference, which must outlive the
// handlers built here. Everything here is safe to call from any request thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/service.h"
#include "auth/session.h"
#include "base/clock.h"
#include "base/rate_limiter.h"
#include "http/headers.h"
#include "http/request.h"
#include "module/caller.h"
#include "module/routes.h"
#include "request/context.h"

namespace vt::server {

// What the links read: the session service, the clock of request ids and slow-request times,
// and the mutation limiter.
struct ChainDeps {
  auth::Service& auth;
  const base::Clock& clock;
  base::RateLimiter& mutation_rate;
};

// Replies of the chains that other code matches on.
inline constexpr std::string_view kMissingToken = "missing token";
inline constexpr std::string_view kCSRFMissing = "csrf token missing in X-CSRF-Token header";
inline constexpr std::string_view kAuthRequired = "authentication required";
inline constexpr std::string_view kMutationLimited = "too many requests, try again later";
// A public handler slower than this (strictly) gets a SLOW_REQUEST line.
inline constexpr int kSlowRequestMillis = 100;

// Sets (replacing earlier values) the five security headers of public replies and of the web
// application: nosniff, frame denial, referrer policy, content security policy and
// permissions policy.
void SetSecurityHeaders(http::Headers& h);

// The session token of a request: the "auth_token" cookie whenever one is sent (even empty),
// else the "Authorization" header with one leading "Bearer " removed.
std::string SessionToken(const http::Request& r);

// --- Chain links; each returns a handler that either answers or calls `next`. ---

// Public routes: security headers, a fresh request id (reply header, request header and
// context), a failure thrown by `next` answered 500 "INTERNAL_ERROR" "internal error" and
// logged "PANIC [id]: ...", and a "SLOW_REQUEST [id]: METHOD path Nms" line over 100 ms.
http::Handler PublicHandler(const ChainDeps& deps, http::Handler next);
// Session from the token; 401 "UNAUTHORIZED" "missing token" or the session service's message.
http::Handler AuthMiddleware(const ChainDeps& deps, http::Handler next);
// AuthMiddleware plus, for POST, PUT, DELETE and PATCH, the "X-CSRF-Token" header checked
// against the session: 403 "CSRF_REQUIRED" or 403 "CSRF_INVALID".
http::Handler AuthAndCSRFMiddleware(const ChainDeps& deps, http::Handler next);
// The session's role must grant `permission`: 403 "FORBIDDEN"
// "insufficient privileges: '<permission>' permission required"; 401 without a session.
http::Handler RequirePermission(std::string permission, http::Handler next);
// The session's role must be "admin" or `role`: 403 "INSUFFICIENT_PRIVILEGE"
// "this action requires '<role>' role or higher"; 401 without a session.
http::Handler RequireRole(std::string role, http::Handler next);
http::Handler RequireAdmin(http::Handler next);
// POST, PUT and PATCH need a Content-Type holding "application/json": else 415 "BAD_REQUEST".
http::Handler RequireJSONContentType(http::Handler next);
// One event of the server's mutation limiter per request, keyed by ClientIP: else 429.
http::Handler RateLimitMiddleware(const ChainDeps& deps, http::Handler next);

// Every chain but the public one: a failure thrown by `next` is logged
// ("PANIC METHOD /path: ...") and answered 500 "INTERNAL_ERROR" "internal error", without the
// public chain's security headers and request id.
http::Handler CatchFailures(http::Handler next);

// The chain of one route around its handler: the public wrapper, or the checks of `chain`
// inside CatchFailures. A deferred body is read (http::WithBody) only after every check has
// passed, unless the handler reads its own (http::OwnBody).
http::Handler BuildChain(const ChainDeps& deps, module::ChainKind chain,
                         const std::string& permission, http::Handler handler);
// The checks of `chain` around `handler`, without the outer failure catch of BuildChain.
http::Handler BuildGuardedChain(const ChainDeps& deps, module::ChainKind chain,
                                const std::string& permission, http::Handler handler);

}  // namespace vt::server
