/*
 * Shared front and back ends of a handler: the body comes in as a JSON object, and failures go out
 * as 400 or 500 replies.
 */
#include "mailadmin/common.h"

#include <nlohmann/json.hpp>

#include "http/error_reply.h"
#include "http/send.h"

namespace vt::mailadmin {

std::optional<base::Json> ObjectBody(const http::Request& r) {
  auto body = http::ParseObjectBody(r);
  if (!body) return std::nullopt;
  if (body->is_null()) return base::Json::object();
  return std::move(*body);
}

bool ReadIntMember(const base::Json& obj, std::string_view name, int64_t* out, bool* present) {
  const base::Json* v = base::FindMember(obj, name);
  // An absent or null member succeeds and leaves both outputs untouched, so callers set their
  // defaults first.
  if (v == nullptr || v->is_null()) return true;
  if (present != nullptr) *present = true;
  return http::ReadIntMember(obj, name, out);
}

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

void StoreFailed(http::ResponseWriter& w, const base::Error& err) {
  http::SendErrorAs(w, 500, "INTERNAL_ERROR", err);
}

}  // namespace vt::mailadmin
