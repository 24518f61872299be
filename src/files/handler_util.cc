/*
 * Turns a request body into a JSON object for the endpoint handlers and pairs each kind of failure
 * with one HTTP status and error code.
 */
#include "files/handler_util.h"

#include <nlohmann/json.hpp>

#include "audit/logger.h"
#include "files/ops.h"
#include "http/send.h"

namespace vt::files::internal {

std::optional<base::Json> ObjectBody(const http::Request& r) {
  // Checked before parsing, since a body that was cut short could still happen to be valid JSON.
  if (!r.body_status) return std::nullopt;
  auto body = base::ParseJSON(r.body);
  if (!body) return std::nullopt;
  // A literal null becomes an empty object, so callers can look up members without a case of their
  // own for it; arrays, numbers and strings are refused below.
  if (body->is_null()) return base::Json::object();
  if (!body->is_object()) return std::nullopt;
  return std::move(body).value();
}

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}
void NotFound(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 404, "NOT_FOUND", message);
}
void Internal(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 500, "INTERNAL_ERROR", message);
}
void Forbidden(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 403, "FORBIDDEN", message);
}
void SendRefusal(http::ResponseWriter& w, const Refusal& refusal) {
  http::SendError(w, refusal.status, refusal.code, refusal.message);
}

bool IsMissing(const base::Error& e) { return e.Is(base::ErrorCode::kNotFound); }

base::Json TimeText(const struct stat& st) { return audit::FormatLocalRFC3339Nano(ModTime(st)); }

}  // namespace vt::files::internal
