#include "module/audit.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vt::module {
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

// The message of the error envelope `body`; "" when it holds none.
std::string ReplyErrorMessage(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return "";
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return "";
  auto it = error->find("message");
  return it != error->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void AuditStatusRecorder::WriteHeader(int status) {
  recorded_status_ = status;
  inner_.WriteHeader(status);
}

base::Status AuditStatusRecorder::Write(std::string_view bytes) {
  if (recorded_status_ == 0) recorded_status_ = 200;
  body_.append(bytes);
  return inner_.Write(bytes);
}

void RecordWrapped(AuditSink& sink, const http::Request& r, const AuditStatusRecorder& rec,
                   std::string_view event, std::string_view resource,
                   std::string_view success_detail, std::string_view failure_detail) {
  const int status = rec.recorded_status() == 0 ? 200 : rec.recorded_status();
  if (status >= 400) {
    sink.Record(r, event, resource, "error", failure_detail);
  } else {
    sink.Record(r, event, resource, "ok", success_detail);
  }
}

std::string AuditResource(const AuditSpec& spec, const http::Request& r, int status,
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

http::Handler WrapAudit(AuditSink& sink, const AuditSpec& spec, http::Handler inner) {
  return [&sink, spec, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // Path values and the body are read before the handler runs, so nothing it does to the
    // request can change the identifier. The body was read whole before any handler ran, so
    // the handler sees exactly the bytes the client sent.
    const bool from_reply =
        spec.id == AuditResourceID::kReplyDataID || spec.id == AuditResourceID::kReplyDataName;
    std::string resource;
    if (!from_reply) resource = AuditResource(spec, r, 0, "");
    AuditStatusRecorder rec(w);
    inner(rec, r);
    if (from_reply) resource = AuditResource(spec, r, rec.recorded_status(), rec.body());
    std::string failure(spec.failure);
    if (spec.failure_with_reason && rec.recorded_status() >= 400) {
      if (std::string why = ReplyErrorMessage(rec.body()); !why.empty()) failure += ": " + why;
    }
    RecordWrapped(sink, r, rec, spec.event, resource, spec.success, failure);
  };
}

}  // namespace vt::module
