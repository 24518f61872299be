// The libcurl transport of the mesh ingress client: one easy handle per request, so requests
// of different threads never share state.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "meshingress/client.h"

namespace vt::meshingress {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up is guarded by a once flag because several threads may build a transport
// at the same time. The constructor calls this, so the set-up has finished before Do creates an
// easy handle.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gathers the reply body for one request. It lives on Do's stack, and Do moves `body` out once the
// exchange has succeeded.
struct Sink {
  std::string body;
  size_t max = 0;
};

// With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 bytes, yet the call still returns 5.
// libcurl takes a count smaller than it offered as a write error and ends the transfer.
size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // Bytes past the cap are read and dropped, so the reply still counts as received.
  if (sink->body.size() < sink->max) {
    sink->body.append(data, std::min(len, sink->max - sink->body.size()));
  }
  return len;
}

// Records why Progress ended a transfer. libcurl has a single result code for a callback abort, so
// Do needs these flags to tell a cancellation from a passed deadline.
struct Abort {
  const Call* call;
  bool cancelled = false;
  bool expired = false;
};

// A non-zero return makes libcurl abort the transfer. It also calls this about once a second while
// no data moves, so a stop request may take that long to be noticed.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Abort*>(user);
  if (a->call->stop.stop_requested()) a->cancelled = true;
  if (a->call->deadline && Clock::now() >= *a->call->deadline) a->expired = true;
  return a->cancelled || a->expired ? 1 : 0;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(bool insecure_tls) : insecure_tls_(insecure_tls) { InitCurlOnce(); }

  base::Result<Response> Do(const Request& req, const Call& call, size_t max_body) const override {
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
    if (call.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - Clock::now());
      // The cast drops fractions, so 400 microseconds left count as 0 and fail here. A 0 must not
      // reach CURLOPT_TIMEOUT_MS, where it means no limit.
      if (left <= std::chrono::milliseconds::zero()) return Failure("context deadline exceeded");
      limit = std::min(limit, left);
    }
    if (call.stop.stop_requested()) return Failure("context canceled");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return Failure("create HTTP client failed");
    CURL* c = h.get();
    // Starts empty so the failure path can tell whether libcurl wrote a message, and otherwise use
    // the general text for the code.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    }
    // libcurl adds "Expect: 100-continue" to larger bodies; the coordinator gets them whole.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (req.body) {
      // The body is not copied, so `req.body` must stay alive until the transfer ends. POSTFIELDS
      // implies POST, but the custom request set above keeps the caller's method.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (insecure_tls_) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    Sink sink{.body = {}, .max = max_body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    Abort abort{.call = &call};
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // A call that is both cancelled and late is reported as cancelled.
      if (abort.cancelled) return Failure("context canceled");
      if (abort.expired) return Failure("context deadline exceeded");
      // The URL is left out: the base URL may carry credentials.
      return Failure(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    long status = 0;
    // An HTTP error status is not a failure here: a 404 comes back as a Response for the caller to
    // judge.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Response{.status = static_cast<int>(status), .body = std::move(sink.body)};
  }

 private:
  static base::Error Failure(std::string m) {
    return base::Error(base::ErrorCode::kUnavailable, std::move(m));
  }
  const bool insecure_tls_;
};

}  // namespace

std::shared_ptr<const Transport> NewCurlTransport(bool insecure_tls) {
  return std::make_shared<CurlTransport>(insecure_tls);
}

}  // namespace vt::meshingress
