#include "http/head_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "http/query.h"
#include "net/writer.h"

namespace vt::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = net::Conn::Clock;

// Where the head at the start of `in` ends (just past its blank line), or 0 while it has not
// all arrived. `*scanned` is how far earlier calls looked; the search goes on from there.
size_t HeadEnd(const InputBuffer& in, size_t* scanned) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  const std::string_view have(in.data(), in.size());
  const size_t from = *scanned > kEnd.size() - 1 ? *scanned - (kEnd.size() - 1) : 0;
  const size_t at = have.find(kEnd, from);
  if (at == std::string_view::npos) {
    *scanned = have.size();
    return 0;
  }
  return at + kEnd.size();
}

// Whether the request line at the start of `in` is longer than `cap` (it need not be complete).
bool RequestLineTooLong(const InputBuffer& in, size_t cap) {
  const size_t look = std::min(in.size(), cap + 2);  // the line, then "\r\n"
  const void* eol = std::memchr(in.data(), '\n', look);
  if (eol == nullptr) return in.size() > cap + 1;
  return static_cast<size_t>(static_cast<const char*>(eol) - in.data()) > cap + 1;
}

// Splits the target into path, query and (absolute form) host; false when it is malformed.
bool SplitTarget(Request& req, std::string* authority) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      const size_t slash = t.find_first_of("/?");
      *authority = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (t.front() == '?') {
        req.path = "/";
        req.raw_query = std::string(t.substr(1));
        return true;
      }
      break;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  const size_t q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(t.substr(q + 1));
  return PathUnescape(req.path).has_value();
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' ||
        c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' || c == '^' ||
        c == '`') {
      return false;
    }
  }
  return true;
}

}  // namespace

// A reply written before any handler runs; the connection closes after it. The connection ends
// either way, and a peer that does not read its refusal loses nothing the node keeps: a failed
// write is only counted.
void WriteEarlyReply(net::Conn& conn, std::string_view status, std::string_view content_type,
                     std::string_view body) {
  conn.SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
  const std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
  net::CountUndelivered("http refusal", conn.Write(out));
}

void WriteEarlyError(net::Conn& conn, std::string_view status, std::string_view detail) {
  WriteEarlyReply(conn, status, "text/plain; charset=utf-8",
                  detail.empty() ? std::string(status) : fmt::format("{}: {}", status, detail));
}

// A refusal in the API's JSON envelope, as the route's handler would have sent it.
void WriteEarlyJSONError(net::Conn& conn, std::string_view status, std::string_view json) {
  WriteEarlyReply(conn, status, "application/json", json);
}

void ResetRequest(Request& req, const net::Conn& conn) {
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.raw_query.clear();
  req.headers.clear();
  req.host.clear();
  req.body.clear();
  req.body_status = base::Ok();
  req.remote_addr = conn.remote_addr();
  req.tls = conn.tls();
  if (req.peer_certificates.size() != conn.peer_certificates().size()) {
    req.peer_certificates = conn.peer_certificates();
  }
  req.ctx = request::RequestContext();
  req.path_params.clear();
  req.body_source = nullptr;
}

std::optional<Next> ReadHead(net::Conn& conn, const ServerOptions& options, net::Account& account,
                             ConnState& cs) {
  InputBuffer& in = cs.in;
  Request& req = cs.req;
  RequestParser& parser = *cs.parser;
  for (;;) {
    // A head waits in the buffer, unparsed, until all of it has arrived: a peer that never
    // finishes one holds its bytes and nothing more.
    if (!cs.line_checked) {
      if (RequestLineTooLong(in, options.max_request_line_bytes)) {
        WriteEarlyError(conn, "414 URI Too Long");
        return StartLinger(conn, cs);
      }
      const void* eol = std::memchr(in.data(), '\n', in.size());
      cs.line_checked = eol != nullptr;
      if (cs.line_checked) {
        const size_t line = static_cast<const char*>(eol) - in.data() + 1;
        if (!RequestLineCheck::Valid(std::string_view(in.data(), line))) {
          WriteEarlyError(conn, "400 Bad Request");
          return StartLinger(conn, cs);
        }
      }
    }
    if (HeadEnd(in, &cs.scanned) == 0) {
      if (in.size() >= options.max_header_bytes) {
        WriteEarlyError(conn, "431 Request Header Fields Too Large");
        return StartLinger(conn, cs);
      }
      const auto got = Clock::now() < cs.unit_deadline ? in.FillNow(conn) : InputBuffer::Got::kEnd;
      if (got == InputBuffer::Got::kData) continue;
      if (got == InputBuffer::Got::kWait) return Next(cs.unit_deadline);
      // The peer left or went quiet past the head's deadline.
      if (Clock::now() >= cs.unit_deadline) account.CountExpired(net::Unit::kHead);
      return kEnd;
    }
    error_code ec;
    const size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    in.Consume(used);
    if (parser.is_header_done()) break;
    if (ec == bhttp::error::header_limit) {
      WriteEarlyError(conn, "431 Request Header Fields Too Large");
    } else {
      WriteEarlyError(conn, "400 Bad Request");
    }
    return StartLinger(conn, cs);
  }

  const bool http11 = parser.version() == 11;
  if (parser.version() != 10 && !http11) {
    WriteEarlyError(conn, "505 HTTP Version Not Supported");
    return kEnd;
  }
  req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  std::string authority;
  if (!SplitTarget(req, &authority)) {
    WriteEarlyError(conn, "400 Bad Request");
    return kEnd;
  }
  const auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1) {
    WriteEarlyError(conn, "400 Bad Request", "too many Host headers");
    return kEnd;
  }
  if (hosts.empty() && http11 && authority.empty()) {
    WriteEarlyError(conn, "400 Bad Request", "missing required Host header");
    return kEnd;
  }
  cs.body_cap = options.body_cap ? options.body_cap(req.method, req.path) : options.max_body_bytes;
  parser.set_cap(cs.body_cap);
  req.host = !authority.empty() ? authority : (hosts.empty() ? "" : hosts[0]);
  if (!ValidHost(req.host)) {
    WriteEarlyError(conn, "400 Bad Request", "malformed Host header");
    return kEnd;
  }
  if (const std::string* te = req.headers.Find("Transfer-Encoding");
      te != nullptr && !EqualFold(*te, "chunked")) {
    WriteEarlyError(conn, "501 Not Implemented", "unsupported transfer encoding");
    return kEnd;
  }
  cs.expect_continue = false;
  if (const std::string* expect = req.headers.Find("Expect")) {
    if (http11 && EqualFold(*expect, "100-continue")) {
      cs.expect_continue = true;
    } else {
      conn.SetWriteDeadline(Clock::now() + options.write_timeout);
      net::CountUndelivered("http refusal",
                            conn.Write("HTTP/1.1 417 Expectation Failed\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n"));
      return kEnd;
    }
  }
  const auto length = parser.content_length();
  const bool has_body = parser.chunked() || (length && *length > 0);
  // A route that takes no body refuses one from its head, before a byte of it is read, and so
  // does a route that takes only a small body (a login) for a longer one. Routes with larger
  // caps answer in their own words, from their handlers.
  if (has_body && cs.body_cap == 0) {
    account.CountRefusedBody();
    WriteEarlyError(conn, "413 Payload Too Large", "this route takes no request body");
    return StartLinger(conn, cs);
  }
  if (length && *length > cs.body_cap && cs.body_cap <= options.early_body_bytes) {
    account.CountRefusedBody();
    // The route's own reply to a body over its cap, in the API's envelope, as its handler would
    // have sent it had the body been read.
    WriteEarlyJSONError(conn, "413 Payload Too Large",
                        R"({"error":{"code":"BAD_REQUEST","message":"request body too large"}})");
    return StartLinger(conn, cs);
  }
  const std::string* connection = req.headers.Find("Connection");
  cs.http11 = http11;
  cs.body_deadline = Clock::now() + options.read_timeout;
  cs.close = http11 ? (connection != nullptr && HeaderHasToken(*connection, "close"))
                    : !(connection != nullptr && HeaderHasToken(*connection, "keep-alive"));
  cs.phase = Phase::kBody;
  return std::nullopt;
}
}  // namespace vt::http::internal
