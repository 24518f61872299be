/*
 * Runs HTTP exchanges on libcurl, either whole (Fetch) or read piece by piece (ClientStream). Both
 * fill an easy handle through Prepare, and libcurl then calls back into an Exchange, which
 * collects head and body, and an Abort, which notes why a transfer must stop. Fetch loops over
 * FetchOnce, one handle per hop, and decides itself whether to follow a redirect. A stream keeps
 * its handle in a Transfer and moves only when Open or Read calls Step, so nothing is received
 * between reads. Callbacks can only tell libcurl to stop, so TransferFailed turns the flags they
 * left into the caller's failure.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "text/url.h"

namespace vt::http {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Bounds what is kept of the status text, whose length the peer chooses.
constexpr long kMaxStatusLine = 1024;

// Concurrent first callers wait here until the one that runs the set-up is done, so no handle is
// made before it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The port is left out, so two ports of one host compare as the same place.
struct Origin {
  std::string scheme, host;
  bool ok = false;
};

Origin OriginOf(std::string_view url) {
  Origin o;
  auto parts = text::ParseURL(url);
  if (!parts) return o;
  o.scheme = base::AsciiLower(parts->scheme);
  o.host = base::AsciiLower(parts->host);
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
  bool head_done = false;  // the final (not 1xx) reply's head is in
};

// libcurl calls this once per head line, and an interim reply has a head of its own. Each "HTTP/"
// line therefore overwrites the last: "HTTP/1.1 100 Continue" leaves "100 Continue", whose blank
// line does not set `head_done`, then "HTTP/1.1 409 Conflict" leaves "409 Conflict" and its blank
// line does. Returning anything but the full length would make libcurl abort.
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
    // Set before the body arrives, because OnBody picks its cap by it. A status line without a
    // code counts as an error.
    ex->error_reply = code.empty() || code[0] != '2';
  } else if (line == "\r\n" || line == "\n") {
    ex->head_done = !base::StartsWith(ex->status_line, "1");
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const ClientOptions& o = *ex->options;
  const size_t cap = ex->error_reply && o.max_error_body > 0 ? o.max_error_body : o.max_body;
  // A body of exactly `cap` bytes is not over it. With a cap of 100, 90 bytes kept and 30
  // arriving, 10 more are kept and the reply is marked truncated.
  if (ex->body.size() + len > cap) {
    if (o.fail_over_cap && !ex->error_reply) {
      ex->too_large = true;
      return 0;  // aborts the transfer
    }
    // What lies past the cap is not read at all: an endless body would otherwise hold the
    // call until its time limit. The reply (its status and the kept part) is still the answer.
    ex->truncated = true;
    ex->body.append(data, cap - std::min(cap, ex->body.size()));
    return 0;  // ends the transfer; FetchOnce takes the reply as read so far
  }
  ex->body.append(data, len);
  return len;
}

// A stream's body, kept whole: its reader takes it before the next read from the connection.
size_t OnStreamBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

// Shared by the progress callback and the code around a transfer. The flags are never cleared, so
// the reason is still there after libcurl has returned.
struct Abort {
  const ClientOptions* options = nullptr;
  bool cancelled = false;
  bool expired = false;

  // True when the transfer has to end now; says why in `cancelled` or `expired`.
  bool Check() {
    if (options->stop.stop_requested() || (options->cancelled && options->cancelled())) {
      cancelled = true;
    }
    if (options->deadline && SteadyClock::now() >= *options->deadline) expired = true;
    return cancelled || expired;
  }
};

// A nonzero result makes libcurl abort. It calls this during a transfer even when no data moves,
// which is how a silent peer can still be cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Abort*>(user)->Check() ? 1 : 0;
}

ClientReply Failed(ClientReply::Failure f, std::string error = {}) {
  ClientReply r;
  r.failure = f;
  r.error = std::move(error);
  return r;
}

// The failure of a transfer that libcurl ended with `rc`.
ClientReply TransferFailed(CURLcode rc, const Abort& abort, const Exchange& ex,
                           const char* errbuf) {
  // These flags come before `rc`, since a stop by a callback reaches here only as a general abort
  // or write error. Cancellation wins when the deadline has passed too.
  if (abort.cancelled) return Failed(ClientReply::Failure::kCancelled);
  if (abort.expired) return Failed(ClientReply::Failure::kDeadline);
  if (ex.too_large) return Failed(ClientReply::Failure::kTooLarge);
  ClientReply r =
      Failed(ClientReply::Failure::kTransport, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  r.unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
  r.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  return r;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// An "Expect:" line with nothing after the colon tells libcurl to leave that header out.
HeaderList HeadersOf(const ClientRequest& req) {
  curl_slist* list = nullptr;
  for (const std::string& line : req.headers) list = curl_slist_append(list, line.c_str());
  // libcurl adds "Expect: 100-continue" to larger bodies; peers get them whole.
  list = curl_slist_append(list, "Expect:");
  return HeaderList(list, &curl_slist_free_all);
}

// Sets what every transfer of `req` to `url` shares: `req`, `headers`, `ex`, `abort` and
// `errbuf` must outlive the transfer. A `timeout` of zero sets no time limit.
void Prepare(CURL* c, const ClientRequest& req, const std::string& url, const ClientOptions& o,
             std::chrono::milliseconds timeout, curl_slist* headers, Exchange* ex, Abort* abort,
             char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Changes only the method word that is sent; the body is set separately below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // libcurl keeps this pointer and does not copy the bytes, so the body must stay unchanged
    // until the transfer is over. The explicit size lets a body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Other schemes fail in libcurl, so a "file:" URL ends as kTransport.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects stay off here so that Fetch can check each target before anything is sent to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (timeout > std::chrono::milliseconds::zero()) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!o.unix_socket.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  // "*" matches every host, which overrides a proxy named in the environment.
  if (!o.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!o.verify_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, ex);
  // libcurl leaves the progress callback uncalled unless this is turned off; without it neither
  // cancellation nor the deadline would be polled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, abort);
}

// The failure of a call that ends before it starts, if it does.
std::optional<ClientReply> EndedBeforeStart(const ClientOptions& o) {
  Abort abort{.options = &o};
  if (!abort.Check()) return std::nullopt;
  return Failed(abort.cancelled ? ClientReply::Failure::kCancelled
                                : ClientReply::Failure::kDeadline);
}

// One exchange with `url`, within `end`.
ClientReply FetchOnce(const ClientRequest& req, const std::string& url, const ClientOptions& o,
                      SteadyClock::time_point end, std::string* location) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  // Earlier hops may have used up the time. Less than a millisecond rounds down to zero, which
  // Prepare would take as no limit at all, so the call ends here instead.
  if (left <= std::chrono::milliseconds::zero()) {
    ClientReply r = Failed(ClientReply::Failure::kTransport, "Operation timed out");
    r.timed_out = true;
    return r;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Failed(ClientReply::Failure::kTransport, "create HTTP client failed");
  CURL* c = h.get();
  const HeaderList headers = HeadersOf(req);
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex{.options = &o};
  Abort abort{.options = &o};
  Prepare(c, req, url, o, left, headers.get(), &ex, &abort, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  // OnBody ends a transfer at the cap by returning 0, which libcurl reports as a write error. With
  // `truncated` set, that is a usable reply and not a failure.
  const bool cut_at_cap = rc == CURLE_WRITE_ERROR && ex.truncated;
  if (rc != CURLE_OK && !cut_at_cap) return TransferFailed(rc, abort, ex, errbuf);
  ClientReply r;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.status = static_cast<int>(status);
  r.status_line = std::move(ex.status_line);
  r.body = std::move(ex.body);
  r.truncated = ex.truncated;
  char* target = nullptr;
  // With following turned off, libcurl gives the target it would have gone to, already made
  // absolute: "/final" comes back with scheme and host. The string belongs to the handle, so it is
  // copied before the handle goes.
  if (location != nullptr && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
      target != nullptr) {
    *location = target;
  }
  return r;
}

}  // namespace

// A URL that does not parse, or lacks a scheme or host, never stays. Going up from HTTP to HTTPS
// is allowed.
bool RedirectStays(std::string_view from, std::string_view to) {
  const Origin x = OriginOf(from);
  const Origin y = OriginOf(to);
  return x.ok && y.ok && x.host == y.host && (y.scheme == "https" || y.scheme == "http") &&
         !(x.scheme == "https" && y.scheme == "http");
}

ClientReply Fetch(const ClientRequest& req, const ClientOptions& o) {
  InitCurlOnce();
  if (auto ended = EndedBeforeStart(o)) return *ended;
  // Fixed once before the loop, so all hops share one limit and a chain of redirects cannot extend
  // it.
  SteadyClock::time_point end = SteadyClock::now() + o.timeout;
  if (o.deadline) end = std::min(end, *o.deadline);
  const bool may_follow = o.max_redirects > 0 && (req.method == "GET" || req.method == "HEAD");
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    std::string location;
    ClientReply r = FetchOnce(req, url, o, end, may_follow ? &location : nullptr);
    // The target is compared with the request's own URL, not the last hop's, so a chain cannot
    // wander from host to host. With `max_redirects` 3, hops 0 to 2 are followed and the reply of
    // hop 3, the fourth exchange, is returned as it is.
    if (!r.ok() || r.status < 300 || r.status > 399 || location.empty() || hop >= o.max_redirects ||
        !RedirectStays(req.url, location)) {
      return r;
    }
    url = std::move(location);
  }
}

// Owns everything libcurl holds pointers to while the stream lives. `ex` and `abort` point at
// `options` in the same object, so a Transfer must stay where it was made.
struct ClientStream::Transfer {
  ClientRequest request;
  ClientOptions options;
  HeaderList headers{nullptr, &curl_slist_free_all};
  Exchange ex;  // its body holds what the reader has not taken yet, from `pos` on
  Abort abort;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  size_t pos = 0;
  // Set only while Open waits for the head.
  std::optional<SteadyClock::time_point> head_end;
  bool done = false;

  // The easy handle has to leave the multi handle before either is cleaned up. This body runs
  // before the members are destroyed, so the headers, buffers and request are still there. The
  // null checks cover an Open that got only one of the handles.
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

std::unique_ptr<ClientStream> ClientStream::Open(const ClientRequest& request,
                                                 ClientOptions options) {
  std::unique_ptr<ClientStream> s(new ClientStream);
  InitCurlOnce();
  if (auto ended = EndedBeforeStart(options)) {
    s->reply_ = std::move(*ended);
    return s;
  }
  s->t_ = std::make_unique<Transfer>();
  Transfer& t = *s->t_;
  // Copied because the stream outlives this call, and with it perhaps the caller's request.
  t.request = request;
  t.options = std::move(options);
  t.ex.options = &t.options;
  t.abort.options = &t.options;
  t.headers = HeadersOf(t.request);
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (t.easy == nullptr || t.multi == nullptr) {
    s->reply_ = Failed(ClientReply::Failure::kTransport, "create HTTP client failed");
    s->t_.reset();
    return s;
  }
  // libcurl's own limit is the deadline's, over the whole stream; the head's limit is checked
  // between the rounds of the transfer.
  std::chrono::milliseconds limit{0};
  if (t.options.deadline) {
    // At least 1 ms: a deadline that has just passed would give zero or less, which Prepare reads
    // as no limit.
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::duration_cast<std::chrono::milliseconds>(*t.options.deadline -
                                                                           SteadyClock::now()));
  }
  Prepare(t.easy, t.request, t.request.url, t.options, limit, t.headers.get(), &t.ex, &t.abort,
          t.errbuf);
  // Replaces the capped OnBody that Prepare set; the user pointer is still `ex`.
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, OnStreamBody);
  t.head_end = SteadyClock::now() + t.options.timeout;
  curl_multi_add_handle(t.multi, t.easy);
  while (!t.ex.head_done && !t.done && s->reply_.ok()) s->Step();
  // From here on Step no longer applies the head's limit, so a body may take longer than
  // `timeout`.
  t.head_end.reset();
  if (!s->reply_.ok()) return s;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  s->reply_.status = static_cast<int>(status);
  s->reply_.status_line = t.ex.status_line;
  return s;
}

// Defined here because destroying `t_` needs the full Transfer type, which the header only
// declares.
ClientStream::~ClientStream() = default;

// One round of the transfer: waits up to 200 ms for the connection, then moves the transfer on.
void ClientStream::Step() {
  Transfer& t = *t_;
  if (t.abort.Check()) {
    reply_ = Failed(t.abort.cancelled ? ClientReply::Failure::kCancelled
                                      : ClientReply::Failure::kDeadline);
    return;
  }
  if (t.head_end && SteadyClock::now() >= *t.head_end) {
    reply_ = Failed(ClientReply::Failure::kTransport, "no reply within the time limit");
    reply_.timed_out = true;
    return;
  }
  int running = 0;
  curl_multi_perform(t.multi, &running);
  if (running != 0) {
    // The short wait brings control back to the checks above, so a cancellation is noticed even
    // when the peer sends nothing.
    curl_multi_poll(t.multi, nullptr, 0, 200, nullptr);
    return;
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  // Only one easy handle is attached, so the finished message found here is this transfer's
  // result.
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  t.done = true;
  // libcurl's only time limit on a stream is the deadline.
  if (rc == CURLE_OPERATION_TIMEDOUT) t.abort.expired = true;
  if (rc != CURLE_OK) reply_ = TransferFailed(rc, t.abort, t.ex, t.errbuf);
}

// Bytes already buffered are handed out before an end or failure is reported: with 10 buffered and
// `n` 4, calls return 4, 4 and 2. An `n` of 0 returns 0 as well, which looks like the end of the
// body.
std::optional<size_t> ClientStream::Read(char* out, size_t n) {
  if (closed_) return 0;
  if (!t_) return std::nullopt;  // it never opened
  Transfer& t = *t_;
  while (t.ex.body.size() <= t.pos) {
    // Tested before `done`, since a failed transfer sets both and would otherwise pass for a
    // normal end.
    if (!reply_.ok()) return std::nullopt;
    if (t.done) return 0;
    // Reached only when all of it has been taken, so the buffer starts afresh and does not grow
    // with the stream.
    t.ex.body.clear();
    t.pos = 0;
    Step();
  }
  const size_t take = std::min(n, t.ex.body.size() - t.pos);
  std::copy_n(t.ex.body.data() + t.pos, take, out);
  t.pos += take;
  return take;
}

void ClientStream::Close() {
  // Tells a closed stream, which reads as ended, from one that never opened; both have a null
  // `t_`. What reply() gives is left as it was.
  closed_ = true;
  t_.reset();
}

}  // namespace vt::http
