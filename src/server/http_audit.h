// Audit records of HTTP handlers: LogHTTPAudit turns a request and four texts into one
// AuditEvent (protocol "http", the session's user, the client address, the request id), and
// AuditStatusRecorder stands between an audited handler and the real writer so that a wrapper
// can see the status and body afterwards and call LogWrappedAudit. A recorder belongs to one
// request and its thread; the functions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace vt::server {

class Server;

// A ResponseWriter that passes everything to `inner` and remembers the status the handler chose
// (the last WriteHeader wins; the first Write without one counts as 200) and a copy of every
// body byte. Flush is not passed on: a streaming handler behind a recorder sends its reply when
// it returns.
class AuditStatusRecorder final : public http::ResponseWriter {
 public:
  explicit AuditStatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view bytes) override;
  base::Status Flush() override { return base::Ok(); }
  bool ClientGone() const override { return inner_.ClientGone(); }
  int status() const override { return inner_.status(); }
  size_t bytes_written() const override { return inner_.bytes_written(); }

  // The status the handler chose; 0 while it has written neither a status nor a body.
  int recorded_status() const { return recorded_status_; }
  // Every byte the handler wrote, envelope included.
  const std::string& body() const { return body_; }

 private:
  http::ResponseWriter& inner_;
  int recorded_status_ = 0;
  std::string body_;
};

// Writes one record: the current time, `event`, the user id and name of the request's session
// (empty without one), ClientIP, `resource`, `result` ("ok"/"error"), `detail`, protocol
// "http" and the request id of the context (empty off the public routes). Nothing without an
// audit logger.
void LogHTTPAudit(Server& s, const http::Request& r, std::string_view event,
                  std::string_view resource, std::string_view result, std::string_view detail);

// The record of a wrapped handler: status 0 counts as 200; 400 and above write result "error"
// with `failure_detail`, anything else "ok" with `success_detail`. Nothing when `rec` is null.
void LogWrappedAudit(Server& s, const http::Request& r, const AuditStatusRecorder* rec,
                     std::string_view event, std::string_view resource,
                     std::string_view success_detail, std::string_view failure_detail);

}  // namespace vt::server
