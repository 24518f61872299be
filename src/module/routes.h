// The route vocabulary shared by the server and every subsystem: the seven chains, the record
// of one registered route, the audit specs of wrapped routes, and the registrar through which a
// subsystem adds its routes. A subsystem's RegisterRoutes(registrar, <its managers>, <audit
// sink>) calls Add or AddAudited once per route; the server builds each chain and decides the
// order of the table. A registrar is used by one thread while the server is being built.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace vt::module {

// The seven chains, outermost check first:
//   kPublic          security headers, request id, caught failure, slow-request log
//   kSessionOnly     session
//   kPasswordChange  JSON content type, session + CSRF
//   kViewer          session, permission
//   kMutation        rate limit, session + CSRF, permission
//   kMutationJSON    JSON content type, rate limit, session + CSRF, permission
//   kAdminOnly       session, role "admin"
enum class ChainKind {
  kPublic,
  kSessionOnly,
  kPasswordChange,
  kViewer,
  kMutation,
  kMutationJSON,
  kAdminOnly
};

// True when the media type of the request's Content-Type is "application/json" (any letter
// case, parameters after ";" ignored), as the JSON chains require.
bool HasJSONContentType(const http::Request& r);
// The refusal of a request whose body is not declared as JSON.
inline constexpr std::string_view kWrongContentType = "Content-Type must be application/json";

struct RouteInfo {
  std::string pattern;  // "GET /api/v1/users/{id}"
  ChainKind chain;
  std::string permission;  // the permission of viewer and mutation chains; "admin" for admin-only
};

// Where an audit wrapper finds the identifier of its resource.
enum class AuditResourceID {
  kPathID,         // the route's {id}
  kPathName,       // the route's {name}
  kBodyUserID,     // the `user_id` text of the JSON request body ("" when absent)
  kReplyDataID,    // `data.id` of a successful reply, else "unknown"
  kReplyDataName,  // `data.name` of a successful reply, else "unknown"
  kFixedKey,       // always "key"
};

// One audited route whose handler writes no record of its own: after the handler the wrapper
// writes exactly one record (result "ok" below status 400 with `success`, else "error" with
// `failure`); the resource is kind + ":" + identifier.
struct AuditSpec {
  std::string_view event;  // "cron_create"
  std::string_view kind;   // "cron-job"
  AuditResourceID id;
  std::string_view success;
  std::string_view failure;
  // A failure's record says why: "<failure>: <the reply's error message>".
  bool failure_with_reason = false;
};

class RouteRegistrar {
 public:
  virtual ~RouteRegistrar() = default;
  // Registers `pattern` ("METHOD /path/{param}") behind `chain`. `permission` names the
  // permission of the viewer and mutation chains, "admin" for kAdminOnly, "" otherwise.
  virtual void Add(std::string pattern, ChainKind chain, std::string permission,
                   http::Handler handler) = 0;
  // As Add, with `handler` run inside the audit wrapper of `spec`.
  virtual void AddAudited(std::string pattern, ChainKind chain, std::string permission,
                          const AuditSpec& spec, http::Handler handler) = 0;
};

// A handler that calls the member function `fn` of `self`; `self` must outlive the route table
// (a part's handlers are members of the part that registers them).
template <class T>
http::Handler Method(T* self, void (T::*fn)(http::ResponseWriter&, http::Request&)) {
  return [self, fn](http::ResponseWriter& w, http::Request& r) { (self->*fn)(w, r); };
}

}  // namespace vt::module
