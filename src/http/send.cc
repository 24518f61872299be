/*
 * Writes the API's JSON answers, error envelopes and server-sent events to a ResponseWriter. The
 * JSON senders set their headers first and then hand a finished body to WriteBody, which sends
 * length, status and bytes in that order. Errors of 500 and above pass from SendError to
 * SendFault, which logs them with the request's ID.
 */
#include "http/send.h"

#include <string>

#include "base/log.h"
#include "crypto/id.h"
#include "request/envelope.h"

namespace vt::http {
namespace {

void WriteBody(ResponseWriter& w, int status, const std::string& body, const char* what) {
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  auto st = w.Write(body);
  // The status has been given out by now, so a failed write can only be logged; `what` serves that
  // log line alone.
  if (!st) base::Logf("[shared] failed to encode {} response: {}", what, st.error().message());
}

}  // namespace

void SendJSON(ResponseWriter& w, int status, const base::Json* data) {
  w.header().Set("Content-Type", "application/json");
  auto body = request::EncodeSuccessBody(data);
  if (!body) {
    // The body is encoded before anything is sent, so the client learns of the failure
    // instead of reading a success status with an empty body.
    SendFault(w, 500, "INTERNAL_ERROR", "failed to encode response", body.error().message());
    return;
  }
  WriteBody(w, status, *body, "JSON");
}

void SendJSONText(ResponseWriter& w, int status, std::string_view data_json) {
  w.header().Set("Content-Type", "application/json");
  WriteBody(w, status, request::EncodeSuccessText(data_json), "JSON");
}

// Statuses below 500 are answered without a log line, and a Content-Type set earlier is kept.
void SendError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  if (status >= 500) return SendFault(w, status, code, message);
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", "application/json");
  WriteBody(w, status, request::EncodeErrorBody(code, message, status), "error");
}

std::string RequestIDOf(ResponseWriter& w) {
  std::string id = w.header().Get("X-Request-ID");
  // Once a status is set a new header would come too late, so the ID stays empty and is not made
  // up for the log.
  if (!id.empty() || w.status() != 0) return id;
  if (auto made = crypto::GenerateID(); made) id = std::move(made).value();
  if (!id.empty()) w.header().Set("X-Request-ID", id);
  return id;
}

// The cause goes to the log only; the client gets code and message.
void SendFault(ResponseWriter& w, int status, std::string_view code, std::string_view message,
               std::string_view cause) {
  const std::string id = RequestIDOf(w);
  const std::string request = id.empty() ? std::string() : " (request " + id + ")";
  if (cause.empty()) {
    base::Logf("[http] {}{}", message, request);
  } else {
    base::Logf("[http] {}{}: {}", message, request, cause);
  }
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", "application/json");
  WriteBody(w, status, request::EncodeErrorBody(code, message, status), "error");
}

// Does not pass through SendFault even for a 5xx, so no fault is logged and no request ID is made
// here.
void SendRefusal(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", "application/json");
  WriteBody(w, status, request::EncodeErrorBody(code, message, status, true), "error");
}

void WriteSSE(ResponseWriter& w, std::string_view event, std::string_view data) {
  std::string out;
  // The 16 bytes are the framing of one-line data: 7 for "event: ", 6 for "data: " and three
  // newlines.
  out.reserve(event.size() + data.size() + 16);
  out += "event: ";
  for (char c : event) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += '\n';
  // CR, LF and CRLF all end a line for the client, so each starts a data line of its own.
  size_t start = 0;
  for (;;) {
    const size_t brk = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start);
    out += '\n';
    if (brk == std::string_view::npos) break;
    start = brk + 1;
    // Skips the LF of a CRLF, so "a\r\nb" gives two data lines and not an empty one between them.
    if (data[brk] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  w.Append(out);
  w.SendBuffered();
}

}  // namespace vt::http
