/*
 * Stores the session in a request context under a key type private to this code, so other code
 * reaches that entry through these functions. The user id and role checks both go through
 * SessionFromContext and treat a missing session as no user.
 */
#include "module/caller.h"

#include <utility>

#include "net/addr.h"

namespace vt::module {
namespace {

// The private key type of the session entry in the request context.
struct SessionKey {};

}  // namespace

request::RequestContext ContextWithSession(const request::RequestContext& ctx,
                                           std::shared_ptr<const auth::Session> session) {
  return ctx.WithValue<SessionKey, auth::Session>(std::move(session));
}

std::shared_ptr<const auth::Session> SessionFromContext(const request::RequestContext& ctx) {
  return ctx.Value<SessionKey, auth::Session>();
}

std::string SessionUserID(const http::Request& r) {
  const auto session = SessionFromContext(r.ctx);
  return session ? session->user_id : std::string();
}

bool SessionIsAdmin(const http::Request& r) {
  const auto session = SessionFromContext(r.ctx);
  return session && session->role == auth::kRoleAdmin;
}

std::string ClientIP(const http::Request& r) {
  if (r.remote_addr.empty()) return "unknown";
  // "[::1]:443" yields "::1"; text that does not split into host and port becomes "unknown" below.
  auto hp = net::SplitHostPort(r.remote_addr);
  if (!hp || hp->host.empty()) return "unknown";
  return std::move(hp->host);
}

}  // namespace vt::module
