#include "server/http_audit.h"

#include "server/chains.h"
#include "server/server.h"
#include "shared/audit.h"

namespace vt::server {

void AuditStatusRecorder::WriteHeader(int status) {
  recorded_status_ = status;
  inner_.WriteHeader(status);
}

base::Status AuditStatusRecorder::Write(std::string_view bytes) {
  if (recorded_status_ == 0) recorded_status_ = 200;
  body_.append(bytes);
  return inner_.Write(bytes);
}

void LogHTTPAudit(Server& s, const http::Request& r, std::string_view event,
                  std::string_view resource, std::string_view result, std::string_view detail) {
  if (!s.audit_logger) return;
  const auto session = SessionFromContext(r.ctx);
  shared::AuditEvent e;
  e.timestamp = s.clock.Now();
  e.event = std::string(event);
  if (session) {
    e.user_id = session->user_id;
    e.username = session->username;
  }
  e.client_ip = ClientIP(r);
  e.resource = std::string(resource);
  e.result = std::string(result);
  e.detail = std::string(detail);
  e.protocol = "http";
  e.request_id = r.ctx.GetRequestID();
  s.audit_logger->Log(std::move(e));
}

void LogWrappedAudit(Server& s, const http::Request& r, const AuditStatusRecorder* rec,
                     std::string_view event, std::string_view resource,
                     std::string_view success_detail, std::string_view failure_detail) {
  if (rec == nullptr) return;
  const int status = rec->recorded_status() == 0 ? 200 : rec->recorded_status();
  if (status >= 400) {
    LogHTTPAudit(s, r, event, resource, "error", failure_detail);
  } else {
    LogHTTPAudit(s, r, event, resource, "ok", success_detail);
  }
}

}  // namespace vt::server
