// Audit records of HTTP handlers: HTTPAuditSink is the server's module::AuditSink, which turns a
// request and four texts into one AuditEvent (protocol "http", the session's user, the client
// address, the request id). The sink keeps no per-request state and may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "audit/logger.h"
#include "base/clock.h"
#include "http/request.h"
#include "module/audit.h"

namespace vt::server {

// Writes one record: the current time, `event`, the user id and name of the request's session
// (empty without one), ClientIP, `resource`, `result` ("ok"/"error"), `detail`, protocol
// "http" and the request id of the context (empty off the public routes). Nothing while
// `logger` holds no audit logger. `logger` (the owner's member) and `clock` outlive the sink.
class HTTPAuditSink final : public module::AuditSink {
 public:
  HTTPAuditSink(const std::unique_ptr<audit::AuditLogger>& logger, const base::Clock& clock)
      : logger_(logger), clock_(clock) {}
  void Record(const http::Request& r, std::string_view event, std::string_view resource,
              std::string_view result, std::string_view detail) override;

 private:
  const std::unique_ptr<audit::AuditLogger>& logger_;
  const base::Clock& clock_;
};

}  // namespace vt::server
