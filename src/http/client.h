// The node's one outbound HTTP client, on libcurl: the service health probes, the update checker,
// the object-storage, mesh-coordinator and Docker engine clients use it, over TCP, TLS or a unix
// socket. Each call uses an easy handle of its own, so calls from different threads share
// nothing; libcurl's global state is set up once for the process. Every call has a whole-call
// limit (also bounded by an optional deadline and cancellation), keeps at most a capped reply,
// checks TLS peers unless told not to, and takes its proxy from the environment unless told not
// to. A redirect is never followed off the host of the request's own URL: only when the options
// allow it and the target is on that host (RedirectStays), else the 3xx reply is the answer.
// Fetch is stateless and thread-safe; a ClientStream belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vt::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // the whole call, redirects included
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
  // Polled while the call waits, like the stop token; true cancels the call. May be empty.
  std::function<bool()> cancelled;
  // Non-empty: the connection goes to this unix socket instead of the URL's host and port (the
  // URL still gives the path and the Host header).
  std::string unix_socket;
  int max_redirects = 0;  // redirects of a GET that stay on the host followed; 0: none
  bool use_proxy = true;  // false: no proxy, whatever the environment names
  bool verify_tls = true;
  size_t max_body = 1 << 20;
  // Over the cap, the call fails with kTooLarge; otherwise the reply keeps the first max_body
  // bytes and is marked truncated, and the rest is never read (the transfer ends there).
  bool fail_over_cap = false;
  // The cap of a reply whose status is not 2xx (kept, never failed); 0: max_body.
  size_t max_error_body = 0;
};

struct ClientReply {
  enum class Failure { kNone, kTransport, kCancelled, kDeadline, kTooLarge };
  Failure failure = Failure::kNone;
  std::string error;         // libcurl's text of a transport failure (it names no URL)
  bool unreachable = false;  // kTransport: no connection to the peer could be made
  bool timed_out = false;    // kTransport: the time limit passed (of a stream: before its head)
  int status = 0;
  std::string status_line;  // of the final reply: "409 Conflict"
  std::string body;
  bool truncated = false;
  bool ok() const { return failure == Failure::kNone; }
};

// Sends the request; a reply of any status is a reply. Failures: kTransport (no reply, or the
// whole-call limit passed), kDeadline (the options' deadline passed), kCancelled (the stop token
// fired or `cancelled` said so), kTooLarge (over the cap with fail_over_cap). A HEAD request
// reads no body.
ClientReply Fetch(const ClientRequest& request, const ClientOptions& options);

// A reply whose body is read on demand, for replies that run for long (a followed log, progress
// of a long job): the body is read from the connection as the caller asks for it, so a slow
// reader holds the peer back instead of buffering without bound. Open sends the request and
// waits for the reply's head; the options' `timeout` bounds that wait only, while the deadline
// and cancellation bound the whole stream. The caps, redirects and fail_over_cap do not apply.
class ClientStream {
 public:
  // Never null; reply() tells whether the head came (status and status line) or what failed.
  static std::unique_ptr<ClientStream> Open(const ClientRequest& request, ClientOptions options);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // The head, then the failure that ended the stream, if one did; its body stays empty.
  const ClientReply& reply() const { return reply_; }
  // Up to `n` bytes of the body into `out`; 0 at its end or once closed; nullopt when the
  // transfer failed or was cancelled or its deadline passed (reply() says which).
  std::optional<size_t> Read(char* out, size_t n);
  // Ends the transfer and drops the connection; later reads return 0. Idempotent.
  void Close();

  struct Transfer;  // libcurl's handles and the buffered part of the body

 private:
  ClientStream() = default;
  void Step();

  ClientReply reply_;
  std::unique_ptr<Transfer> t_;  // null once closed, or when it never opened
  bool closed_ = false;
};

// True when a redirect from `from` to `to` stays on the host of `from` (letter case aside), over
// HTTP or HTTPS, and does not fall from HTTPS to plain HTTP.
bool RedirectStays(std::string_view from, std::string_view to);

}  // namespace vt::http
