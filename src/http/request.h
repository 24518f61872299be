// The handler interface of the HTTP server: a Request (read whole, body included, before the
// handler runs), the ResponseWriter through which the handler answers, and the Handler function
// type. One Request and one ResponseWriter per request, used by the one
// thread that runs the handler (ResponseWriter::ClientGone may be asked from any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/headers.h"
#include "request/context.h"

namespace vt::http {

struct Request;

// A request body that is still on the connection (a server with ServerOptions::defer_body):
// read whole with Request::ReadBody, or streamed with Read. Used by the request's thread only.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into req.body and req.body_status, at most `cap` bytes (and never more
  // than the server's cap of the route): one declared longer is refused without being read.
  virtual void ReadAll(Request& req, size_t cap) = 0;
  // Up to `n` bytes of the body into `out`: 0 at its end, or an error when it cannot be read
  // (over the server's cap, cut short, the read deadline passed, a malformed chunk).
  virtual base::Result<size_t> Read(char* out, size_t n) = 0;
};

// The message of Request::body_status when the body was longer than the server's cap.
inline constexpr std::string_view kBodyTooLargeMessage = "http: request body too large";
inline constexpr std::string_view kBodyBusyMessage = "http: server busy, try again later";
// The error of Request::body_status for such a body (code ResourceExhausted, reason BodyTooLarge).
base::Error BodyTooLargeError();
bool IsBodyTooLarge(const base::Status& status);
// The error of Request::body_status when the memory that the server allows for the bodies in
// flight stayed taken past the wait (ServerOptions::body_memory): the client may try again.
base::Error BodyBusyError();
bool IsBodyBusy(const base::Status& status);

struct Request {
  std::string method;     // "GET"
  std::string target;     // raw request target "/api/v1/x?y=1"
  std::string path;       // raw path (undecoded), no query
  std::string raw_query;  // after '?', may be empty
  std::string proto;      // "HTTP/1.1"
  Headers headers;
  std::string host;
  // The whole body, read before the handler runs (or, with deferred bodies, by ReadBody), up to
  // the server's cap.
  std::string body;
  // Ok when the body arrived whole. Otherwise why it did not, and the connection closes after
  // the reply: longer than the cap (IsBodyTooLarge), the read deadline passed (base::IsTimeout),
  // the stream ended or broke first, or a malformed chunk.
  base::Status body_status;
  std::string remote_addr;  // "ip:port" ("[::1]:port" for IPv6), ip from the socket
  bool tls = false;
  // DER of the client's certificate chain, leaf first, when the TLS handshake verified one.
  std::vector<std::string> peer_certificates;
  request::RequestContext ctx;
  std::map<std::string, std::string> path_params;  // {name} segments (router)
  // Set while the body waits on the connection (deferred bodies); null once ReadBody ran, and
  // always null when the body was read before the handler or there is none.
  BodySource* body_source = nullptr;

  // Reads a deferred body into `body` and `body_status`, at most `cap` bytes; does nothing when
  // it was read already. A body never read closes the connection after the reply.
  void ReadBody(size_t cap = SIZE_MAX);

  std::string RemoteIP() const;  // remote_addr without port and brackets
  std::string PathValue(std::string_view name) const;
  std::string Query(std::string_view key) const;    // first value, URL-decoded; "" when absent
  std::string Cookie(std::string_view name) const;  // first cookie of that name; "" when absent
  // The path with percent escapes decoded (the raw path when it holds a malformed escape).
  std::string DecodedPath() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; changes after WriteHeader have no effect.
  virtual Headers& header() = 0;
  // Sets the status; the first call wins. The first Write implies 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the client is gone or the status allows no body. The first
  // write to the connection that fails is kept: later writes and flushes fail at once with its
  // error without reaching the peer, and the server checks the reply once, when it ends.
  virtual base::Status Write(std::string_view bytes) = 0;
  // As Write, for bytes that stay valid as long as the process runs (the embedded web
  // application): a connection's writer may send them after the handler has returned, so that a
  // peer slow to read them holds no thread meanwhile.
  virtual base::Status WriteStatic(std::string_view bytes) { return Write(bytes); }
  // Sends what is buffered now (streaming, server-sent events); the reply becomes chunked
  // unless a Content-Length was set.
  virtual base::Status Flush() = 0;
  // Write and Flush for a handler that goes on (or ends) whatever became of them: a failure is
  // the writer's to keep and the server's to handle at the end of the reply, and ClientGone
  // tells a stream that its peer is gone.
  void Append(std::string_view bytes);
  void SendBuffered();
  // The peer closed the connection, a write failed, or the write deadline passed.
  virtual bool ClientGone() const = 0;
  virtual int status() const = 0;  // 0 before WriteHeader
  virtual size_t bytes_written() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes `text` with a newline as a plain-text reply ("text/plain; charset=utf-8", nosniff).
void PlainError(ResponseWriter& w, std::string_view text, int status);

}  // namespace vt::http
