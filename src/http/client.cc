#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace vt::http {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr long kMaxStatusLine = 1024;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host;
  bool ok = false;
};

Origin OriginOf(std::string_view url) {
  Origin o;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return o;
  }
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  o.scheme = base::AsciiLower(part(CURLUPART_SCHEME, 0));
  o.host = base::AsciiLower(part(CURLUPART_HOST, 0));
  o.ok = !o.scheme.empty() && !o.host.empty();
  return o;
}

struct Exchange {
  const ClientOptions* options = nullptr;
  std::string body;
  std::string status_line;
  bool error_reply = false;
  bool truncated = false;
  bool too_large = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (base::StartsWith(line, "HTTP/")) {
    const std::string_view rest = base::TrimSpace(line);
    const size_t sp = rest.find(' ');
    ex->status_line = sp == std::string_view::npos
                          ? std::string()
                          : std::string(rest.substr(sp + 1, kMaxStatusLine));
    const std::string_view code = std::string_view(ex->status_line).substr(0, 3);
    ex->error_reply = code.empty() || code[0] != '2';
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const ClientOptions& o = *ex->options;
  const size_t cap = ex->error_reply && o.max_error_body > 0 ? o.max_error_body : o.max_body;
  if (ex->body.size() + len > cap) {
    if (o.fail_over_cap && !ex->error_reply) {
      ex->too_large = true;
      return 0;  // aborts the transfer
    }
    ex->truncated = true;
    ex->body.append(data, cap - std::min(cap, ex->body.size()));
    return len;
  }
  ex->body.append(data, len);
  return len;
}

struct Abort {
  const ClientOptions* options = nullptr;
  bool cancelled = false;
  bool expired = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Abort*>(user);
  if (a->options->stop.stop_requested()) a->cancelled = true;
  if (a->options->deadline && SteadyClock::now() >= *a->options->deadline) a->expired = true;
  return a->cancelled || a->expired ? 1 : 0;
}

ClientReply Failed(ClientReply::Failure f, std::string error = {}) {
  ClientReply r;
  r.failure = f;
  r.error = std::move(error);
  return r;
}

// One exchange with `url`, within `end`.
ClientReply FetchOnce(const ClientRequest& req, const std::string& url, const ClientOptions& o,
                      SteadyClock::time_point end, std::string* location) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  if (left <= std::chrono::milliseconds::zero()) {
    return Failed(ClientReply::Failure::kTransport, "Operation timed out");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Failed(ClientReply::Failure::kTransport, "create HTTP client failed");
  CURL* c = h.get();
  curl_slist* list = nullptr;
  for (const std::string& line : req.headers) list = curl_slist_append(list, line.c_str());
  // libcurl adds "Expect: 100-continue" to larger bodies; peers get them whole.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!o.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!o.verify_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  Exchange ex{.options = &o};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  Abort abort{.options = &o};
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (abort.cancelled) return Failed(ClientReply::Failure::kCancelled);
    if (abort.expired) return Failed(ClientReply::Failure::kDeadline);
    if (ex.too_large) return Failed(ClientReply::Failure::kTooLarge);
    return Failed(ClientReply::Failure::kTransport,
                  errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  ClientReply r;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  r.status_line = std::move(ex.status_line);
  r.body = std::move(ex.body);
  r.truncated = ex.truncated;
  char* target = nullptr;
  if (location != nullptr && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
      target != nullptr) {
    *location = target;
  }
  return r;
}

}  // namespace

bool RedirectStays(std::string_view from, std::string_view to) {
  const Origin x = OriginOf(from);
  const Origin y = OriginOf(to);
  return x.ok && y.ok && x.host == y.host && (y.scheme == "https" || y.scheme == "http") &&
         !(x.scheme == "https" && y.scheme == "http");
}

ClientReply Fetch(const ClientRequest& req, const ClientOptions& o) {
  InitCurlOnce();
  if (o.stop.stop_requested()) return Failed(ClientReply::Failure::kCancelled);
  SteadyClock::time_point end = SteadyClock::now() + o.timeout;
  if (o.deadline) {
    if (SteadyClock::now() >= *o.deadline) return Failed(ClientReply::Failure::kDeadline);
    end = std::min(end, *o.deadline);
  }
  const bool may_follow = o.max_redirects > 0 && (req.method == "GET" || req.method == "HEAD");
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    std::string location;
    ClientReply r = FetchOnce(req, url, o, end, may_follow ? &location : nullptr);
    if (!r.ok() || r.status < 300 || r.status > 399 || location.empty() || hop >= o.max_redirects ||
        !RedirectStays(req.url, location)) {
      return r;
    }
    url = std::move(location);
  }
}

}  // namespace vt::http
