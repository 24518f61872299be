#include "request/envelope.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "text/unicode.h"

namespace vt::request {
namespace {

constexpr std::string_view kInternalText = "an internal error occurred";
constexpr std::string_view kDatabaseText = "a database error occurred";
constexpr std::string_view kContainerText = "a container management error occurred";

// Exact-case markers of host paths, format verbs and source positions ("server.cc:120").
constexpr std::string_view kInternalMarkers[] = {
    "C:\\", "/home/", "/var/", "/opt/", "/tmp/", "/srv/", "%", ".cc:", ".h:",
};
// Lower-case markers, tested against the lower-cased message.
constexpr std::string_view kDatabaseMarkers[] = {"sqlite", "sql:", "no such table",
                                                 "no such column"};
constexpr std::string_view kContainerMarkers[] = {"docker", "container"};
// Lower-case markers of the engine's own words, which a refusal below 500 may still carry: the
// prefix of every engine error reply, its daemon and runtimes, a failed call to it.
constexpr std::string_view kEngineMarkers[] = {"error response from daemon", "daemon", "containerd",
                                               "oci runtime", "docker request failed"};
// The word that heads a crash trace's stack section, exact case.
constexpr std::string_view kCrashTraceWord = "backtrace";

template <size_t N>
bool ContainsAny(std::string_view s, const std::string_view (&needles)[N]) {
  for (std::string_view n : needles) {
    if (base::Contains(s, n)) return true;
  }
  return false;
}

}  // namespace

std::string SanitizeErrorMessage(std::string_view message, int status, bool names_callers_path) {
  if (!names_callers_path && ContainsAny(message, kInternalMarkers)) {
    return std::string(kInternalText);
  }
  const std::string lower = text::ToLowerText(message);
  if (ContainsAny(lower, kDatabaseMarkers)) return std::string(kDatabaseText);
  if (status >= 500 ? ContainsAny(lower, kContainerMarkers) : ContainsAny(lower, kEngineMarkers)) {
    return std::string(kContainerText);
  }
  if (base::Contains(message, kCrashTraceWord)) return std::string(kInternalText);
  return std::string(message);
}

base::Result<std::string> EncodeSuccessBody(const base::Json* data) {
  if (data == nullptr) return std::string("{}\n");
  // Written around the value's own text, so a large result is not copied into an envelope.
  VT_ASSIGN_OR_RETURN(std::string value, base::WriteJSON(*data));
  return EncodeSuccessText(value);
}

std::string EncodeSuccessText(std::string_view data_json) {
  std::string body;
  body.reserve(data_json.size() + 11);
  body += "{\"data\":";
  body += data_json;
  body += "}\n";
  return body;
}

std::string EncodeErrorBody(std::string_view code, std::string_view message, int status,
                            bool names_callers_path) {
  base::Json error = base::Json::object();
  error["code"] = std::string(code);
  error["message"] = SanitizeErrorMessage(message, status, names_callers_path);
  base::Json envelope = base::Json::object();
  envelope["error"] = std::move(error);
  // Texts always encode; the fallback only guards against a future writer change.
  auto body = base::WriteJSON(envelope);
  if (!body) {
    base::Logf("[shared] failed to encode error response: {}", body.error().message());
    return "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"an internal error occurred\"}}\n";
  }
  return *body + "\n";
}

}  // namespace vt::request
