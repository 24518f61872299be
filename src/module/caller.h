// Who is calling: the session that the route chains store in a request's context, read by any
// handler (ownership checks, audit records), and the client's address. Stateless; safe from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "auth/session.h"
#include "http/request.h"
#include "request/context.h"

namespace vt::module {

// A context that carries `session`; `ctx` itself is not changed.
request::RequestContext ContextWithSession(const request::RequestContext& ctx,
                                           std::shared_ptr<const auth::Session> session);
// The session stored by ContextWithSession, or null.
std::shared_ptr<const auth::Session> SessionFromContext(const request::RequestContext& ctx);
// The user id of the request's session; "" without one.
std::string SessionUserID(const http::Request& r);
// True exactly when the request's session has the role "admin".
bool SessionIsAdmin(const http::Request& r);

// The host part of the connection's remote address (an IPv6 host without brackets), or
// "unknown" when it is empty, has no port or an empty host. Forwarding headers are never read.
std::string ClientIP(const http::Request& r);

}  // namespace vt::module
