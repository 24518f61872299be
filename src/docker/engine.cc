#include "docker/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"

namespace vt::docker {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline of a call whose caller gave none, so an engine that accepts a connection and
// never answers cannot hold a thread and its descriptor for ever. A stream gets it for its
// reply's head only; its body is read for as long as the caller wants it.
constexpr auto kDefaultCallDeadline = std::chrono::minutes(2);

// The largest whole reply taken from the engine (listings of many containers or images stay
// far below it), and how much of a failed reply is kept for its message.
constexpr size_t kMaxReply = size_t{64} << 20;
constexpr size_t kMaxErrorReply = size_t{1} << 20;

Ctx Bounded(const Ctx& ctx) {
  if (ctx.deadline) return ctx;
  Ctx c = ctx;
  c.deadline = Clock::now() + kDefaultCallDeadline;
  return c;
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The client's options for one call under `ctx`: the engine is reached through its socket,
// never through a proxy. `limit` bounds the call (of a stream: its head).
http::ClientOptions OptionsFor(const Ctx& ctx, const std::string& socket,
                               std::chrono::milliseconds limit) {
  return {.timeout = limit,
          .deadline = ctx.deadline,
          .cancelled = ctx.cancelled,
          .unix_socket = socket,
          .use_proxy = false,
          .max_body = kMaxReply,
          .fail_over_cap = true,
          .max_error_body = kMaxErrorReply};
}

http::ClientRequest RequestOf(const std::string& method, const std::string& url,
                              const std::string* body) {
  http::ClientRequest req{.method = method, .url = url};
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type: application/json");
    req.body = *body;
  } else if (method == "POST") {
    req.body = "";  // sent with "Content-Length: 0"
  }
  return req;
}

base::Error CancelledError() { return base::Unavailable("context canceled"); }
base::Error DeadlineError() {
  return base::WithReason(base::Unavailable("context deadline exceeded"),
                          base::ErrorReason::kTimeout);
}

// The error of a call that got no (whole) reply.
base::Error CallError(const Ctx& ctx, const http::ClientReply& r, const std::string& socket) {
  using Failure = http::ClientReply::Failure;
  if (r.failure == Failure::kCancelled || ctx.Cancelled()) return CancelledError();
  if (r.failure == Failure::kDeadline || r.timed_out || ctx.Expired()) return DeadlineError();
  if (r.failure == Failure::kTooLarge) {
    return base::Unavailable(
        fmt::format("docker request failed: reply larger than {} bytes", kMaxReply));
  }
  if (r.unreachable) {
    return base::Unavailable("Cannot connect to the Docker daemon at unix://" + socket +
                             ". Is the docker daemon running?");
  }
  return base::Unavailable("docker request failed: " + r.error);
}

std::string URL(const std::string& path, bool versioned) {
  return std::string("http://localhost") + (versioned ? std::string("/") + kAPIVersion : "") + path;
}

// The reply body of a stream; reads fail as the calls do.
class EngineStream final : public Stream {
 public:
  EngineStream(std::unique_ptr<http::ClientStream> stream, Ctx ctx, std::string socket)
      : stream_(std::move(stream)), ctx_(std::move(ctx)), socket_(std::move(socket)) {}

  base::Result<size_t> Read(char* out, size_t n) override {
    const std::optional<size_t> got = stream_->Read(out, n);
    if (!got) return CallError(ctx_, stream_->reply(), socket_);
    return *got;
  }

  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<http::ClientStream> stream_;
  Ctx ctx_;
  std::string socket_;
};

}  // namespace

base::Result<Reply> Engine::Do(const Ctx& caller, const std::string& method,
                               const std::string& path, const std::string* body, bool versioned) {
  const Ctx ctx = Bounded(caller);
  if (ctx.Cancelled()) return CancelledError();
  if (ctx.Expired()) return DeadlineError();
  const http::ClientReply r = http::Fetch(RequestOf(method, URL(path, versioned), body),
                                          OptionsFor(ctx, socket_, Left(*ctx.deadline)));
  if (!r.ok()) return CallError(ctx, r, socket_);
  return Reply{.status = r.status, .body = r.body};
}

base::Result<Reply> Engine::DoOK(const Ctx& ctx, const std::string& method, const std::string& path,
                                 const std::string* body) {
  VT_ASSIGN_OR_RETURN(Reply reply, Do(ctx, method, path, body));
  if (reply.status >= 300) return DaemonError(reply.status, reply.body);
  return reply;
}

base::Result<std::unique_ptr<Stream>> Engine::Open(const Ctx& ctx, const std::string& method,
                                                   const std::string& path) {
  // Without the caller's deadline, the reply's head still has to come within the default one;
  // the body then has none (a followed log may be quiet for hours).
  const auto head_limit =
      ctx.deadline ? Left(*ctx.deadline)
                   : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultCallDeadline);
  auto stream = http::ClientStream::Open(RequestOf(method, URL(path, true), nullptr),
                                         OptionsFor(ctx, socket_, head_limit));
  if (!stream->reply().ok()) return CallError(ctx, stream->reply(), socket_);
  if (const int status = stream->reply().status; status >= 300) {
    std::string body;
    char buf[16384];
    while (body.size() < kMaxErrorReply) {
      const std::optional<size_t> got = stream->Read(buf, sizeof buf);
      if (!got) return CallError(ctx, stream->reply(), socket_);
      if (*got == 0) break;
      body.append(buf, *got);
    }
    return DaemonError(status, body);
  }
  return std::unique_ptr<Stream>(std::make_unique<EngineStream>(std::move(stream), ctx, socket_));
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
      return base::WithReason(base::NotFound(message), base::ErrorReason::kEngineRefused);
    case 400:
      return base::WithReason(base::InvalidArgument(message), base::ErrorReason::kEngineRefused);
    case 409:
      return base::WithReason(base::AlreadyExists(message), base::ErrorReason::kEngineRefused);
    default:
      return base::Internal(message);
  }
}

}  // namespace vt::docker
