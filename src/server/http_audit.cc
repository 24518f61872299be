#include "server/http_audit.h"

#include "server/chains.h"

namespace vt::server {

void HTTPAuditSink::Record(const http::Request& r, std::string_view event,
                           std::string_view resource, std::string_view result,
                           std::string_view detail) {
  if (!logger_) return;
  const auto session = module::SessionFromContext(r.ctx);
  audit::AuditEvent e;
  e.timestamp = clock_.Now();
  e.event = std::string(event);
  if (session) {
    e.user_id = session->user_id;
    e.username = session->username;
  }
  e.client_ip = module::ClientIP(r);
  e.resource = std::string(resource);
  e.result = std::string(result);
  e.detail = std::string(detail);
  e.protocol = "http";
  e.request_id = r.ctx.GetRequestID();
  logger_->Log(std::move(e));
}

}  // namespace vt::server
