// The node's one outbound HTTP client, on libcurl: the service health probes, the update checker,
// the object-storage and mesh-coordinator clients use it. Each call uses an easy handle of its
// own, so calls from different threads share nothing; libcurl's global state is set up once.
// Every call has a whole-call limit (also bounded by an optional deadline and cancellation
// token), keeps at most a capped reply, checks TLS peers unless told not to, and takes its proxy
// from the environment unless told not to. A redirect is never followed off the host of the
// request's own URL: only when the options allow it and the target is on that host (RedirectStays),
// else the 3xx reply is the answer. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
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
  int max_redirects = 0;  // redirects of a GET that stay on the host followed; 0: none
  bool use_proxy = true;  // false: no proxy, whatever the environment names
  bool verify_tls = true;
  size_t max_body = 1 << 20;
  // Over the cap, the call fails with kTooLarge; otherwise the rest of the body is read and
  // dropped and the reply is marked truncated.
  bool fail_over_cap = false;
  // The cap of a reply whose status is not 2xx (kept, never failed); 0: max_body.
  size_t max_error_body = 0;
};

struct ClientReply {
  enum class Failure { kNone, kTransport, kCancelled, kDeadline, kTooLarge };
  Failure failure = Failure::kNone;
  std::string error;  // libcurl's text of a transport failure (it names no URL)
  int status = 0;
  std::string status_line;  // of the final reply: "409 Conflict"
  std::string body;
  bool truncated = false;
  bool ok() const { return failure == Failure::kNone; }
};

// Sends the request; a reply of any status is a reply. Failures: kTransport (no reply, or the
// whole-call limit passed), kDeadline (the options' deadline passed), kCancelled (the stop token
// fired), kTooLarge (over the cap with fail_over_cap).
ClientReply Fetch(const ClientRequest& request, const ClientOptions& options);

// True when a redirect from `from` to `to` stays on the host of `from` (letter case aside), over
// HTTP or HTTPS, and does not fall from HTTPS to plain HTTP.
bool RedirectStays(std::string_view from, std::string_view to);

}  // namespace vt::http
