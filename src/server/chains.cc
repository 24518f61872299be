/*
 * Wraps each route's handler in links that check a request before it gets through: content type,
 * rate limit, session, CSRF token, permission or role. A link either answers the request and stops
 * or calls the next one, so a refused request never reaches the handler. The session links put the
 * session into r.ctx, where the permission and role links read it; those must therefore sit inside
 * a session link. BuildChain picks the links for a chain kind and has exceptions answered with a
 * 500. The clock and the limiter are held by reference and must outlive the handlers.
 */
#include "server/chains.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/log.h"
#include "crypto/id.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/routes.h"
#include "server/dispatch.h"

namespace vt::server {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Puts `next_ctx` into the request for the call of `next` and restores the caller's context
// afterwards, so every link sees the request as it was handed to it.
void CallWithContext(const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                     request::RequestContext next_ctx) {
  // The destructor puts the context back also when next throws, so code that catches further out
  // sees the caller's context again.
  struct Restore {
    http::Request& r;
    request::RequestContext saved;
    ~Restore() { r.ctx = std::move(saved); }
  } restore{r, std::exchange(r.ctx, std::move(next_ctx))};
  next(w, r);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Rejects control characters, bytes from 0x7f up, double quotes, semicolons and backslashes. An
// empty value passes, and FindCookie depends on that.
bool ValidCookieValue(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// The first well-formed cookie of that name, also when its value is empty; none when absent.
// (Request::Cookie cannot tell an empty cookie from a missing one, and the session token
// lookup must: an empty auth_token cookie still wins over the Authorization header.)
std::optional<std::string> FindCookie(const http::Request& r, std::string_view name) {
  // Goes through the Cookie headers in turn, not just the first. For a=1; auth_token="x" the part
  // a=1 does not match, the next part is trimmed, its quotes come off and x is returned.
  for (const auto& [key, line] : r.headers) {
    if (!http::EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from being taken as an opening and closing pair; it then
      // fails ValidCookieValue.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // A malformed value does not end the search: a later cookie of the same name can still
      // match.
      if (ValidCookieValue(value)) return std::string(value);
    }
  }
  return std::nullopt;
}

bool IsMutatingMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

// Token lookup and validation shared by both session links. On success returns the session;
// otherwise it has answered the request.
std::shared_ptr<const auth::Session> Authenticate(const ChainDeps& deps, http::ResponseWriter& w,
                                                  const http::Request& r) {
  const std::string token = SessionToken(r);
  if (token.empty()) {
    http::SendError(w, 401, "UNAUTHORIZED", kMissingToken);
    return nullptr;
  }
  auto session = deps.auth.ValidateToken(token);
  if (!session) {
    http::SendError(w, 401, "UNAUTHORIZED", session.error().message());
    return nullptr;
  }
  return std::make_shared<const auth::Session>(std::move(session).value());
}

void PassWithSession(const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                     std::shared_ptr<const auth::Session> session) {
  // Copied out first: the statement below moves session away, and the id and name have to survive
  // that.
  std::string user_id = session->user_id;
  std::string username = session->username;
  request::RequestContext ctx = module::ContextWithSession(r.ctx, std::move(session))
                                    .SetUser(std::move(user_id), std::move(username));
  CallWithContext(next, w, r, std::move(ctx));
}

// Answers a failure a handler threw: "PANIC <method> <path> (request <id>): <what>" in the
// panel log, and 500 "INTERNAL_ERROR" "internal error" with that id, through the one fault path.
void AnswerPanic(http::ResponseWriter& w, const http::Request& r, std::string_view what) {
  const std::string id = http::RequestIDOf(w);
  VT_PANEL_LOG("PANIC {} {} (request {}): {}", r.method, LogSafePath(r.DecodedPath()), id, what);
  http::SendFault(w, 500, "INTERNAL_ERROR", "internal error", fmt::format("panic: {}", what));
}

// Runs `next`; a failure it throws is answered by AnswerPanic, so no handler's fault drops the
// connection unanswered.
void RunCatching(const http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  try {
    next(w, r);
  } catch (const std::exception& e) {
    AnswerPanic(w, r, e.what());
  } catch (...) {
    AnswerPanic(w, r, "unknown failure");
  }
}

std::string NewRequestID(const base::Clock& clock) {
  auto id = crypto::GenerateID();
  if (id) return std::move(id).value();
  // Used when no random id can be had, so the request still gets an id to log; it is only as
  // unique as the clock's nanoseconds.
  return "fallback-" + std::to_string(clock.Now().UnixNano());
}

}  // namespace

void SetSecurityHeaders(http::Headers& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  // Scripts load from the page's own origin only, so an inline script will not run; inline styles
  // are allowed.
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "connect-src 'self'; img-src 'self' data:; font-src 'self'");
  h.Set("Permissions-Policy", "geolocation=(), camera=(), microphone=()");
}

std::string SessionToken(const http::Request& r) {
  // A well-formed auth_token cookie wins even when empty. With an empty cookie and a valid bearer
  // header the result is "", which Authenticate answers with 401.
  if (auto cookie = FindCookie(r, "auth_token")) return std::move(*cookie);
  const std::string* header = r.headers.Find("Authorization");
  if (header == nullptr) return "";
  std::string_view v = *header;
  // The prefix is matched exactly, case included. A header without it is taken whole as the token:
  // "Bearer abc" and "abc" both give abc.
  if (v.substr(0, kBearerPrefix.size()) == kBearerPrefix) v.remove_prefix(kBearerPrefix.size());
  return std::string(v);
}

http::Handler PublicHandler(const ChainDeps& deps, http::Handler next) {
  return [&clock = deps.clock, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the handler runs, so that error replies carry these headers and the id too.
    SetSecurityHeaders(w.header());
    const std::string id = NewRequestID(clock);
    w.header().Set("X-Request-ID", id);
    // Overwrites an id sent by the client, so the handler, the reply and the log share the one
    // made here.
    r.headers.Set("X-Request-ID", id);
    // Monotonic time, so a change of the wall clock cannot make a request look slow.
    const auto start = clock.Monotonic();
    RunCatching([&](http::ResponseWriter& w2,
                    http::Request& r2) { CallWithContext(next, w2, r2, r2.ctx.SetRequestID(id)); },
                w, r);
    const auto elapsed = clock.Monotonic() - start;
    if (elapsed > std::chrono::milliseconds(kSlowRequestMillis)) {
      VT_PANEL_LOG("SLOW_REQUEST [{}]: {} {} {}ms", id, r.method, r.DecodedPath(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  };
}

// Asks for no CSRF token, whatever the method; the mutation and password-change chains use
// AuthAndCSRFMiddleware instead.
http::Handler AuthMiddleware(const ChainDeps& deps, http::Handler next) {
  return [deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto session = Authenticate(deps, w, r);
    if (!session) return;
    PassWithSession(next, w, r, std::move(session));
  };
}

http::Handler AuthAndCSRFMiddleware(const ChainDeps& deps, http::Handler next) {
  return [deps, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto session = Authenticate(deps, w, r);
    if (!session) return;
    if (IsMutatingMethod(r.method)) {
      const std::string csrf = r.headers.Get("X-CSRF-Token");
      if (csrf.empty()) {
        http::SendError(w, 403, "CSRF_REQUIRED", kCSRFMissing);
        return;
      }
      // Needs the session first, since the CSRF token is checked against the session token. A
      // missing or empty header has already given CSRF_REQUIRED; a wrong one gives CSRF_INVALID.
      if (auto st = deps.auth.ValidateCSRFToken(session->token, csrf); !st) {
        http::SendError(w, 403, "CSRF_INVALID", st.error().message());
        return;
      }
    }
    PassWithSession(next, w, r, std::move(session));
  };
}

http::Handler RequirePermission(std::string permission, http::Handler next) {
  return [permission = std::move(permission), next = std::move(next)](http::ResponseWriter& w,
                                                                      http::Request& r) {
    const auto session = module::SessionFromContext(r.ctx);
    if (!session) {
      http::SendError(w, 401, "UNAUTHORIZED", kAuthRequired);
      return;
    }
    const auth::PermissionSet perms = session->Permissions();
    // A permission that is absent and one that is present but false are both refused.
    if (auto it = perms.find(permission); it != perms.end() && it->second) {
      next(w, r);
      return;
    }
    http::SendError(w, 403, "FORBIDDEN",
                    "insufficient privileges: '" + permission + "' permission required");
  };
}

http::Handler RequireRole(std::string role, http::Handler next) {
  return
      [role = std::move(role), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const auto session = module::SessionFromContext(r.ctx);
        if (!session) {
          http::SendError(w, 401, "UNAUTHORIZED", kAuthRequired);
          return;
        }
        // Roles are compared by equality, with admin let through as the one exception:
        // RequireRole("operator") admits operator and admin, not viewer.
        if (session->role == auth::kRoleAdmin || session->role == role) {
          next(w, r);
          return;
        }
        http::SendError(w, 403, "INSUFFICIENT_PRIVILEGE",
                        "this action requires '" + role + "' role or higher");
      };
}

http::Handler RequireAdmin(http::Handler next) {
  return RequireRole(std::string(auth::kRoleAdmin), std::move(next));
}

http::Handler RequireJSONContentType(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // DELETE is left out, so it passes with any content type, although IsMutatingMethod asks it
    // for a CSRF token.
    const bool has_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (has_body && !module::HasJSONContentType(r)) {
      http::SendError(w, 415, "BAD_REQUEST", module::kWrongContentType);
      return;
    }
    next(w, r);
  };
}

http::Handler RateLimitMiddleware(const ChainDeps& deps, http::Handler next) {
  return [&limiter = deps.mutation_rate, next = std::move(next)](http::ResponseWriter& w,
                                                                 http::Request& r) {
    // Counts by client address. In the mutation chains it sits outside the session link, so
    // requests without a valid session use up the budget too.
    if (!limiter.Allow(module::ClientIP(r))) {
      http::SendError(w, 429, "RATE_LIMITED", kMutationLimited);
      return;
    }
    next(w, r);
  };
}

http::Handler CatchFailures(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    RunCatching(next, w, r);
  };
}

http::Handler BuildChain(const ChainDeps& deps, module::ChainKind chain,
                         const std::string& permission, http::Handler handler) {
  // The body is read only once every check of the chain has passed: a refused request is
  // answered from its head, and its body is never read.
  handler = http::WithBody(std::move(handler));
  // PublicHandler catches what the handler throws by itself; the guarded chains need CatchFailures
  // around them.
  if (chain != module::ChainKind::kPublic) {
    return CatchFailures(BuildGuardedChain(deps, chain, permission, std::move(handler)));
  }
  return PublicHandler(deps, std::move(handler));
}

http::Handler BuildGuardedChain(const ChainDeps& deps, module::ChainKind chain,
                                const std::string& permission, http::Handler handler) {
  switch (chain) {
    case module::ChainKind::kPublic:
      return PublicHandler(deps, std::move(handler));
    case module::ChainKind::kSessionOnly:
      return AuthMiddleware(deps, std::move(handler));
    // Has no rate limit link: attempts are counted against the login budget later, when the
    // handler has the old password checked.
    case module::ChainKind::kPasswordChange:
      return RequireJSONContentType(AuthAndCSRFMiddleware(deps, std::move(handler)));
    case module::ChainKind::kViewer:
      return AuthMiddleware(deps, RequirePermission(permission, std::move(handler)));
    case module::ChainKind::kMutation:
      return RateLimitMiddleware(
          deps, AuthAndCSRFMiddleware(deps, RequirePermission(permission, std::move(handler))));
    // Order of refusals: 415 for the content type, 429 for the rate limit, 401 for the session,
    // 403 for the CSRF token, 403 for the permission. A wrong content type therefore costs no
    // budget.
    case module::ChainKind::kMutationJSON:
      return RequireJSONContentType(RateLimitMiddleware(
          deps, AuthAndCSRFMiddleware(deps, RequirePermission(permission, std::move(handler)))));
    case module::ChainKind::kAdminOnly:
      return AuthMiddleware(deps, RequireAdmin(std::move(handler)));
  }
  // Unreachable for the enum's values; refuse rather than leave a route unguarded.
  return [](http::ResponseWriter& w, http::Request&) {
    http::SendError(w, 500, "INTERNAL_ERROR", "internal error");
  };
}

}  // namespace vt::server
