#include "server/workload_audit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "server/http_audit.h"
#include "server/server.h"

namespace vt::server {
namespace {

// The text member `key` of the JSON object `text`; "" when the text is no object or the member
// is missing or not a text.
std::string TextMemberOf(std::string_view text, std::string_view key) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find(std::string(key));
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
}

// The text member `key` of `data` in a reply envelope; "" when any step is missing.
std::string ReplyDataMember(std::string_view body, std::string_view key) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_object()) return "";
  auto it = data->find(std::string(key));
  return it != data->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string WorkloadAuditResource(const WorkloadAuditSpec& spec, const http::Request& r, int status,
                                  std::string_view reply_body) {
  std::string id;
  switch (spec.id) {
    case AuditResourceID::kPathID:
      id = r.PathValue("id");
      break;
    case AuditResourceID::kPathName:
      id = r.PathValue("name");
      break;
    case AuditResourceID::kBodyUserID:
      id = TextMemberOf(r.body, "user_id");
      break;
    case AuditResourceID::kReplyDataID:
    case AuditResourceID::kReplyDataName: {
      if (status == 0) status = 200;
      if (status < 400) {
        id = ReplyDataMember(reply_body, spec.id == AuditResourceID::kReplyDataID ? "id" : "name");
      }
      if (id.empty()) id = "unknown";
      break;
    }
    case AuditResourceID::kFixedKey:
      id = "key";
      break;
  }
  return std::string(spec.kind) + ":" + id;
}

http::Handler WrapWorkloadAudit(Server& s, const WorkloadAuditSpec& spec, http::Handler inner) {
  return [&s, spec, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // Path values and the body are read before the handler runs, so nothing it does to the
    // request can change the identifier. The body was read whole before any handler ran, so
    // the handler sees exactly the bytes the client sent.
    const bool from_reply =
        spec.id == AuditResourceID::kReplyDataID || spec.id == AuditResourceID::kReplyDataName;
    std::string resource;
    if (!from_reply) resource = WorkloadAuditResource(spec, r, 0, "");
    AuditStatusRecorder rec(w);
    inner(rec, r);
    if (from_reply) resource = WorkloadAuditResource(spec, r, rec.recorded_status(), rec.body());
    LogWrappedAudit(s, r, &rec, spec.event, resource, spec.success, spec.failure);
  };
}

}  // namespace vt::server
