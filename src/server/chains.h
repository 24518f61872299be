// The checks in front of the API's handlers: the links of the seven route chains (public
// wrapper, session, session with CSRF, permission, role, JSON content type, mutation rate
// limit), the client-certificate check, and the helpers through which every handler reads who
// is calling. Links keep no per-request state; they hold the Server by reference, which must
// outlive the handlers built here. Everything here is safe to call from any request thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "http/headers.h"
#include "http/request.h"
#include "module/routes.h"
#include "module/session.h"
#include "shared/context.h"

namespace vt::server {

class Server;

// Replies of the chains that other code matches on.
inline constexpr std::string_view kMissingToken = "missing token";
inline constexpr std::string_view kCSRFMissing = "csrf token missing in X-CSRF-Token header";
inline constexpr std::string_view kAuthRequired = "authentication required";
inline constexpr std::string_view kWrongContentType = "Content-Type must be application/json";
inline constexpr std::string_view kMutationLimited = "too many requests, try again later";
// A public handler slower than this (strictly) gets a SLOW_REQUEST line.
inline constexpr int kSlowRequestMillis = 100;

// Sets (replacing earlier values) the five security headers of public replies and of the web
// application: nosniff, frame denial, referrer policy, content security policy and
// permissions policy.
void SetSecurityHeaders(http::Headers& h);

// The host part of the connection's remote address (an IPv6 host without brackets), or
// "unknown" when it is empty, has no port or an empty host. Forwarding headers are never read.
std::string ClientIP(const http::Request& r);

// The session helpers of the module seam, under the server's short names.
using module::ContextWithSession;
using module::SessionFromContext;
using module::SessionIsAdmin;
using module::SessionUserID;

// The session token of a request: the "auth_token" cookie whenever one is sent (even empty),
// else the "Authorization" header with one leading "Bearer " removed.
std::string SessionToken(const http::Request& r);

// A handler function of the server's own areas bound to `s`.
using ServerHandlerFn = void (*)(Server&, http::ResponseWriter&, http::Request&);
http::Handler BindHandler(Server& s, ServerHandlerFn fn);

// --- Chain links; each returns a handler that either answers or calls `next`. ---

// Public routes: security headers, a fresh request id (reply header, request header and
// context), a failure thrown by `next` answered 500 "INTERNAL_ERROR" "internal error" and
// logged "PANIC [id]: ...", and a "SLOW_REQUEST [id]: METHOD path Nms" line over 100 ms.
http::Handler PublicHandler(Server& s, http::Handler next);
// Session from the token; 401 "UNAUTHORIZED" "missing token" or the session service's message.
http::Handler AuthMiddleware(Server& s, http::Handler next);
// AuthMiddleware plus, for POST, PUT, DELETE and PATCH, the "X-CSRF-Token" header checked
// against the session: 403 "CSRF_REQUIRED" or 403 "CSRF_INVALID".
http::Handler AuthAndCSRFMiddleware(Server& s, http::Handler next);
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
http::Handler RateLimitMiddleware(Server& s, http::Handler next);

// Every chain but the public one: a failure thrown by `next` is logged
// ("PANIC METHOD /path: ...") and answered 500 "INTERNAL_ERROR" "internal error", without the
// public chain's security headers and request id.
http::Handler CatchFailures(http::Handler next);

// The checks of `chain` around `handler`, without the outer failure catch of BuildChain.
http::Handler BuildGuardedChain(Server& s, module::ChainKind chain, const std::string& permission,
                                http::Handler handler);

// True when the request's Content-Type holds "application/json" (case-sensitive substring).
bool HasJSONContentType(const http::Request& r);

// --- Client certificates (mtls.cc). ---

// The per-request client-certificate check in front of the route table: by the live MTLSMode
// ("disabled": nothing), re-verifies a verified chain against the CA file on disk (403
// "MTLS_INVALID") and demands one where the mode or the path prefixes say so (403
// "MTLS_REQUIRED"); writes "mtls_validation" audit records.
http::Handler MTLSMiddleware(Server& s, http::Handler next);
// True when the leaf of `chain_der` verifies against the configured CA file as it is now.
// Logs its own file problems through the panel logger.
bool ValidateMeshCertificate(Server& s, const std::vector<std::string>& chain_der);

}  // namespace vt::server
