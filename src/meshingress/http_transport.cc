// Redirects are never followed, a reply is read only up to its cap, and a deadline or
// cancellation of the call ends the exchange.
#include "meshingress/http_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/client.h"

namespace vt::meshingress {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps nothing between requests except the TLS choice, so one const instance can be shared by
// several callers.
class ClientTransport final : public Transport {
 public:
  explicit ClientTransport(bool insecure_tls) : insecure_tls_(insecure_tls) {}

  base::Result<Response> Do(const Request& req, const Call& call, size_t max_body) const override {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    if (call.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - Clock::now());
      // The remaining time is cut to whole milliseconds, so a deadline less than 1 ms away already
      // counts as passed and no request is sent.
      if (left <= std::chrono::milliseconds::zero()) return Failure("context deadline exceeded");
      limit = std::min(limit, left);
    }
    if (call.stop.stop_requested()) return Failure("context canceled");
    http::ClientRequest out{.method = req.method, .url = req.url, .body = req.body};
    // The HTTP client takes each header as one finished "name: value" line, so the pairs are
    // joined here.
    for (const auto& [k, v] : req.headers) out.headers.push_back(fmt::format("{}: {}", k, v));
    // The relative limit and the absolute deadline are both handed over, together with the stop
    // token, so the client can tell why it gave up. The cap for error bodies is the smaller of two
    // limits and thus never exceeds `max_body`.
    const http::ClientReply r =
        http::Fetch(out, {.timeout = limit,
                          .deadline = call.deadline,
                          .stop = call.stop,
                          .verify_tls = !insecure_tls_,
                          .max_body = max_body,
                          .max_error_body = std::min(max_body, kErrorBodyBytes)});
    using F = http::ClientReply::Failure;
    // Cancellation and deadline get the same fixed texts as the checks made before sending, so
    // callers see one wording whenever the call ends. Other failures carry the client's own
    // message.
    switch (r.failure) {
      case F::kNone:
        return Response{.status = r.status, .body = r.body};
      case F::kCancelled:
        return Failure("context canceled");
      case F::kDeadline:
        return Failure("context deadline exceeded");
      default:
        // The URL is left out: the base URL may carry credentials.
        return Failure(r.error);
    }
  }

 private:
  static base::Error Failure(std::string m) {
    return base::Error(base::ErrorCode::kUnavailable, std::move(m));
  }
  const bool insecure_tls_;
};

}  // namespace

std::shared_ptr<const Transport> NewHTTPTransport(bool insecure_tls) {
  return std::make_shared<ClientTransport>(insecure_tls);
}

}  // namespace vt::meshingress
