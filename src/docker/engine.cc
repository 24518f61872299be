#include "docker/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace vt::docker {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline of a call whose caller gave none, so an engine that accepts a connection and
// never answers cannot hold a thread and its descriptor for ever. A stream gets it for its
// reply's head only; its body is read for as long as the caller wants it.
constexpr auto kDefaultCallDeadline = std::chrono::minutes(2);

Ctx Bounded(const Ctx& ctx) {
  if (ctx.deadline) return ctx;
  Ctx c = ctx;
  c.deadline = Clock::now() + kDefaultCallDeadline;
  return c;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(user)->Cancelled() ? 1 : 0;
}

base::Error CancelledError() { return base::Unavailable("context canceled"); }
base::Error DeadlineError() {
  return base::WithReason(base::Unavailable("context deadline exceeded"),
                          base::ErrorReason::kTimeout);
}

base::Error TransportError(const Ctx& ctx, CURLcode rc, const char* errbuf,
                           const std::string& socket) {
  if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Cancelled()) return CancelledError();
  if (rc == CURLE_OPERATION_TIMEDOUT || ctx.Expired()) return DeadlineError();
  if (rc == CURLE_COULDNT_CONNECT) {
    return base::Unavailable("Cannot connect to the Docker daemon at unix://" + socket +
                             ". Is the docker daemon running?");
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return base::Unavailable("docker request failed: " + text);
}

// Sets the options that every request shares; `ctx` must outlive the transfer.
void Prepare(CURL* curl, const std::string& socket, const std::string& url,
             const std::string& method, const Ctx& ctx, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, left.count())));
  }
}

std::string URL(const std::string& path, bool versioned) {
  return std::string("http://localhost") + (versioned ? std::string("/") + kAPIVersion : "") + path;
}

// The reply body of a stream, read by driving a multi handle from Read.
class CurlStream final : public Stream {
 public:
  CurlStream(const Ctx& ctx, std::string socket) : ctx_(ctx), socket_(std::move(socket)) {
    errbuf_[0] = '\0';
  }
  ~CurlStream() override { Close(); }

  base::Status Start(const std::string& url, const std::string& method) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return base::Internal("docker: curl init failed");
    Prepare(easy_, socket_, url, method, ctx_, errbuf_);
    // Without the caller's deadline, the reply's head still has to come within the default
    // one; the body then has none (a followed log may be quiet for hours).
    if (!ctx_.deadline) head_deadline_ = Clock::now() + kDefaultCallDeadline;
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &buf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (method == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_multi_add_handle(multi_, easy_);
    // Drive the transfer until the status line and headers are in.
    while (!headers_done_ && !done_) VT_TRY(Step());
    head_deadline_.reset();
    if (done_ && !result_) return result_;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) {
      while (!done_ && buf_.size() < (1 << 20)) VT_TRY(Step());
      return DaemonError(status, buf_);
    }
    return base::Ok();
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    while (buf_.size() <= pos_) {
      if (done_)
        return result_ ? base::Result<size_t>(size_t{0}) : base::Result<size_t>(result_.error());
      if (closed_) return size_t{0};
      buf_.clear();
      pos_ = 0;
      VT_TRY(Step());
    }
    const size_t take = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, take, out);
    pos_ += take;
    return take;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) self->headers_done_ = true;  // not an interim 1xx reply
    }
    return size * n;
  }

  // One round of the multi handle: waits up to 200 ms for the socket, then moves the transfer.
  base::Status Step() {
    if (closed_) return base::Ok();
    if (ctx_.Cancelled()) return CancelledError();
    if (ctx_.Expired() || (head_deadline_ && Clock::now() >= *head_deadline_)) {
      return DeadlineError();
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    if (running == 0) {
      int left = 0;
      CURLcode rc = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      done_ = true;
      if (rc != CURLE_OK) result_ = TransportError(ctx_, rc, errbuf_, socket_);
      return base::Ok();
    }
    curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    return base::Ok();
  }

  Ctx ctx_;
  std::string socket_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string buf_;
  size_t pos_ = 0;
  std::optional<Clock::time_point> head_deadline_;
  bool headers_done_ = false;
  bool done_ = false;
  bool closed_ = false;
  base::Status result_;
};

}  // namespace

Engine::Engine(std::string socket_path) : socket_(std::move(socket_path)) { InitCurlOnce(); }

Engine::~Engine() { CloseIdle(); }

void* Engine::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Engine::Give(void* handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

void Engine::CloseIdle() {
  std::vector<void*> handles;
  {
    std::lock_guard lock(mu_);
    handles.swap(idle_);
  }
  for (void* h : handles) curl_easy_cleanup(static_cast<CURL*>(h));
}

base::Result<Reply> Engine::Do(const Ctx& caller, const std::string& method,
                               const std::string& path, const std::string* body, bool versioned) {
  const Ctx ctx = Bounded(caller);
  if (ctx.Cancelled()) return CancelledError();
  if (ctx.Expired()) return DeadlineError();
  auto* curl = static_cast<CURL*>(Take());
  if (curl == nullptr) return base::Internal("docker: curl init failed");
  curl_easy_reset(curl);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = URL(path, versioned);
  Prepare(curl, socket_, url, method, ctx, errbuf);
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    auto err = TransportError(ctx, rc, errbuf, socket_);
    curl_easy_cleanup(curl);  // the connection may be half used
    return err;
  }
  Give(curl);
  return reply;
}

base::Result<Reply> Engine::DoOK(const Ctx& ctx, const std::string& method, const std::string& path,
                                 const std::string* body) {
  VT_ASSIGN_OR_RETURN(Reply reply, Do(ctx, method, path, body));
  if (reply.status >= 300) return DaemonError(reply.status, reply.body);
  return reply;
}

base::Result<std::unique_ptr<Stream>> Engine::Open(const Ctx& ctx, const std::string& method,
                                                   const std::string& path) {
  auto stream = std::make_unique<CurlStream>(ctx, socket_);
  VT_TRY(stream->Start(URL(path, true), method));
  return std::unique_ptr<Stream>(std::move(stream));
}

base::Error DaemonError(long status, const std::string& body) {
  std::string message;
  auto doc = base::ParseJSON(body);
  if (doc && doc->is_object()) {
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = std::string(base::TrimSpace(body));
  if (message.empty()) message = "status " + std::to_string(status);
  message = "Error response from daemon: " + message;
  switch (status) {
    case 404:
      return base::NotFound(message);
    case 400:
      return base::InvalidArgument(message);
    case 409:
      return base::AlreadyExists(message);
    default:
      return base::Internal(message);
  }
}

}  // namespace vt::docker
