// Audit records of HTTP handlers as a part writes them: the sink that turns a request and four
// texts into one record, the recorder that lets a wrapper see a handler's status and body, and
// the wrapper behind RouteRegistrar::AddAudited. The sink is the server's and outlives every
// handler; a recorder belongs to one request and its thread. Everything else is stateless.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "module/routes.h"

namespace vt::module {

// Writes audit records on behalf of HTTP handlers: the current time, the session's user id and
// name, the client address, protocol "http" and the request id come from the request. Nothing
// is written when the node has no audit log. Safe from any thread.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(const http::Request& r, std::string_view event, std::string_view resource,
                      std::string_view result, std::string_view detail) = 0;
};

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

// The record of a wrapped handler: status 0 counts as 200; 400 and above write result "error"
// with `failure_detail`, anything else "ok" with `success_detail`.
void RecordWrapped(AuditSink& sink, const http::Request& r, const AuditStatusRecorder& rec,
                   std::string_view event, std::string_view resource,
                   std::string_view success_detail, std::string_view failure_detail);

// The resource text of `spec` for a request and, for the reply-based identifiers, the
// recorded status and reply body: kind + ":" + identifier.
std::string AuditResource(const AuditSpec& spec, const http::Request& r, int status,
                          std::string_view reply_body);

// The handler that runs `inner` behind a recorder and then writes the one record of `spec`
// through `sink`. The wrapper never changes the reply. `sink` must outlive the handler.
http::Handler WrapAudit(AuditSink& sink, const AuditSpec& spec, http::Handler inner);

}  // namespace vt::module
