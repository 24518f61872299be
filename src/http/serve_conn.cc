#include "http/serve_conn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/sanitizers.h"
#include "http/conn_state.h"
#include "http/head_reader.h"
#include "http/pending_body.h"
#include "net/fiber.h"
#include "net/heap_trim.h"
#include "net/writer.h"

namespace vt::http::internal {
namespace {

using Clock = net::Conn::Clock;
using net::internal::Fiber;

// At most this much of what a closing peer still sends is read and dropped.
constexpr size_t kLingerBytes = 256 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Drops what the peer has sent, without waiting; the connection ends once the peer has closed,
// the time is up, or enough was dropped.
Next Linger(net::Conn& conn, ConnState& cs) {
  char buf[16384];
  while (cs.lingered < kLingerBytes) {
    auto n = conn.ReadNow(buf, sizeof buf);
    if (!n || *n == 0) return kEnd;
    if (*n == net::Conn::kWouldBlock) {
      return Clock::now() < cs.unit_deadline ? Next(cs.unit_deadline) : kEnd;
    }
    cs.lingered += *n;
  }
  return kEnd;
}

}  // namespace

Next StartLinger(net::Conn& conn, ConnState& cs) {
  conn.CloseWrite();
  cs.phase = Phase::kLinger;
  cs.unit_deadline = Clock::now() + kLingerTime;
  cs.lingered = cs.in.size();
  cs.in.Consume(cs.in.size());
  return Linger(conn, cs);
}

namespace {

// Runs the handler for the request whose head (and perhaps body) is in. Nullopt when the
// connection may carry another request; else what the session does next.
std::optional<Next> RunRequest(net::Conn& conn, const ServerOptions& options, net::Account& account,
                               const Handler& handler, ConnState& cs) {
  InputBuffer& in = cs.in;
  Request& req = cs.req;
  ConnWriter& w = cs.w;
  RequestParser& parser = *cs.parser;
  conn.SetReadDeadline(cs.body_deadline);
  bool close = cs.close;

  // The body: read whole before the handler runs, or left for the handler to ask for.
  const auto length = parser.content_length();
  const bool has_body = parser.chunked() || (length && *length > 0);
  std::optional<PendingBody> pending;
  if (has_body) {
    std::optional<uint64_t> known;
    if (!parser.chunked() && length) known = *length;
    pending.emplace(conn, &cs.wait, in, parser, options, account, cs.body_cap, known,
                    cs.expect_continue, req);
    if (options.defer_body) {
      req.body_source = &*pending;
    } else {
      pending->ReadAll(req, SIZE_MAX);
      if (pending->unread()) close = true;
    }
  }

  conn.SetWriteDeadline(Clock::now() + options.write_timeout);
  w.Reset(cs.http11, req.method == "HEAD", close);
  w.set_deferrable(!has_body);
  w.set_unread_body(pending ? pending->unread_flag() : nullptr);
  if (req.method == "OPTIONS" && req.path == "*") {
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    handler(w, req);
  }
  // The reply's one check. One that did not all reach its peer (it left, or stopped reading past
  // the write deadline) ends the connection; nobody is left to tell, so it is counted.
  const base::Status sent = w.Finish();
  net::CountUndelivered("http reply", sent);
  if (sent && w.pending() > 0) {
    // The rest of the reply goes as the peer reads it, parked on the poller; the request
    // had no body, so nothing of it is left to read meanwhile.
    w.set_unread_body(nullptr);
    cs.early.Reset();
    in.Shrink();
    cs.parser.reset();
    cs.phase = Phase::kSending;
    cs.unit_deadline = Clock::now() + options.send_timeout;
    return Next(std::min(cs.unit_deadline, conn.write_deadline()));
  }
  const bool keep = sent && w.keep_alive() && !(pending && pending->unread());
  w.set_unread_body(nullptr);
  req.body_source = nullptr;
  cs.early.Reset();
  cs.phase = Phase::kBetween;
  if (!keep) {
    const bool unread = pending && pending->unread();
    std::string().swap(req.body);
    pending.reset();
    cs.parser.reset();
    if (unread || !req.body_status.has_value() || !in.empty() || conn.HasPendingInput()) {
      return StartLinger(conn, cs);
    }
    return kEnd;
  }
  // Large buffers go back to the system instead of staying with an idle connection.
  in.Shrink();
  if (req.body.capacity() > kLargeBuffer) {
    std::string().swap(req.body);
    net::ReturnFreedMemory();
  }
  pending.reset();
  cs.parser.reset();
  return std::nullopt;
}

// Sends what the peer takes now of a reply's kept bytes. Nullopt once all went and the
// connection may carry another request; else what the session does next: wait for the peer to
// read (the deadline moves with each byte it takes), or close.
std::optional<Next> SendRest(net::Conn& conn, const ServerOptions& options, ConnState& cs) {
  ConnWriter& w = cs.w;
  const size_t before = w.pending();
  auto done = w.SendPending();
  if (done && !*done) {
    const auto now = Clock::now();
    if (w.pending() < before) cs.unit_deadline = now + options.send_timeout;
    if (now < cs.unit_deadline && now < conn.write_deadline()) {
      return Next(std::min(cs.unit_deadline, conn.write_deadline()));
    }
    done = base::Error(base::ErrorCode::kUnavailable, "write: i/o timeout",
                       base::ErrorReason::kTimeout);
  }
  // A reply that did not all reach its peer ends the connection, and is counted.
  net::CountUndelivered("http reply", done.has_value() ? base::Ok() : base::Status(done.error()));
  cs.phase = Phase::kBetween;
  if (!done || !w.keep_alive()) {
    if (done && (!cs.in.empty() || conn.HasPendingInput())) return StartLinger(conn, cs);
    return kEnd;
  }
  return std::nullopt;
}

// Whether the body of the request whose head is in has not all arrived yet: its handler then
// runs on a fiber.
bool BodyOnItsWay(const ConnState& cs) {
  const RequestParser& parser = *cs.parser;
  if (parser.chunked()) return true;
  const auto length = parser.content_length();
  return length && *length > cs.in.size();
}

// The stack of a handler's fiber: mapped, so only what the handler touches is resident, and
// given back with the fiber. The sanitizers' frames take several times more.
constexpr size_t kFiberStackBytes = VT_ASAN || VT_TSAN ? 8 << 20 : 1 << 20;

// The request loop, entered when input has arrived (or the connection was interrupted). Serves
// requests while their input is there; otherwise returns the deadline by which more must come
// (the head's, or the idle time-out between requests), or kEnd when the connection must close.
// Waiting for input never takes the worker: the session parks with what it has read.
Next ServeRequests(net::Conn& conn, const ServerOptions& options, net::Account& account,
                   const Handler& handler, ConnState& cs) {
  InputBuffer& in = cs.in;
  bool resumed = true;  // woken by input; after a request, input is looked for only if TLS has some
  for (;;) {
    switch (cs.phase) {
      case Phase::kLinger:
        return Linger(conn, cs);
      case Phase::kBetween: {
        // Between requests the connection waits parked, costing no thread, unless input is
        // already here (pipelined requests, or plaintext that TLS has decoded). A shutdown
        // wakes a parked connection and it ends here.
        if (in.empty()) {
          const auto wait = cs.first ? options.head_timeout : options.idle_timeout;
          const auto got =
              !resumed && !conn.HasBufferedInput() ? InputBuffer::Got::kWait : in.FillNow(conn);
          if (got == InputBuffer::Got::kEnd) return kEnd;
          if (got == InputBuffer::Got::kWait) {
            in.Release();
            return Clock::now() + wait;
          }
        }
        cs.first = false;
        ResetRequest(cs.req, conn);
        cs.parser.emplace(cs.req, options.max_body_bytes);
        cs.parser->header_limit(
            static_cast<std::uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
        cs.parser->body_limit(boost::none);
        cs.line_checked = false;
        cs.scanned = 0;
        cs.unit_deadline = Clock::now() + options.head_timeout;
        conn.SetReadDeadline(cs.unit_deadline);
        cs.phase = Phase::kHead;
        break;
      }
      case Phase::kHead:
        if (auto next = ReadHead(conn, options, account, cs)) return *next;
        break;
      case Phase::kBody:
        if (auto next = ReadSmallBody(conn, options, account, cs)) return *next;
        if (BodyOnItsWay(cs)) {
          // The handler runs on a fiber, so that its reads of the body wait on the poller.
          cs.phase = Phase::kHandler;
          cs.fiber_result.reset();
          cs.fiber = std::make_unique<Fiber>(
              [&conn, &options, &account, &handler, &cs] {
                cs.fiber_result = RunRequest(conn, options, account, handler, cs);
              },
              kFiberStackBytes);
          cs.wait = InputWait{cs.fiber.get()};
          break;
        }
        if (auto next = RunRequest(conn, options, account, handler, cs)) return *next;
        resumed = false;
        break;
      case Phase::kSending:
        if (auto next = SendRest(conn, options, cs)) return *next;
        resumed = true;  // pipelined requests may wait in the socket
        break;
      case Phase::kHandler: {
        cs.fiber->Resume();
        if (!cs.fiber->done()) return Next(cs.wait.until);
        cs.fiber.reset();
        cs.wait = InputWait{};
        // What RunRequest returned: nullopt when the connection may carry another request.
        const auto result = std::exchange(cs.fiber_result, std::nullopt);
        if (result) return *result;
        resumed = false;
        break;
      }
    }
  }
}

}  // namespace

void RefuseConn(net::Conn& conn) {
  // The connection closes after it either way; a refused peer that does not read it loses
  // nothing the node keeps, so a failure is only counted.
  net::CountUndelivered(
      "http refusal",
      conn.Write("HTTP/1.1 503 Service Unavailable\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                 "503 Service Unavailable: too many connections"));
}

namespace {

class HTTPSession final : public net::Session {
 public:
  HTTPSession(net::Conn& conn, const ServerOptions& options, net::Account& account,
              StreamSlots* streams, const Handler& handler)
      : conn_(conn),
        options_(options),
        account_(account),
        handler_(handler),
        state_(std::make_unique<ConnState>(conn, options)) {
    state_->w.set_streams(streams, &state_->req);
    conn.SetWriteIdleTimeout(options.send_timeout);
  }
  ~HTTPSession() override {
    // A handler suspended on its fiber (the connection ends while it waits for its body) is
    // run to its end: its reads fail at once, and it unwinds as on a broken connection.
    if (state_->fiber != nullptr) {
      state_->wait.cancelled = true;
      conn_.Abort();
      try {
        while (!state_->fiber->done()) state_->fiber->Resume();
      } catch (...) {
      }
    }
    // A connection that met a large header was likely one of many; what their heap blocks
    // leave behind goes back too.
    const bool large = state_->in.grew() || state_->req.body.capacity() > kLargeBuffer;
    state_.reset();
    if (large) net::ReturnFreedMemory();
  }

  Next Serve() override { return ServeRequests(conn_, options_, account_, handler_, *state_); }
  bool busy() const override { return in_progress() && !state_->req.ctx.GetUserID().empty(); }
  bool in_progress() const override {
    return state_->phase == Phase::kHandler || state_->phase == Phase::kSending;
  }
  bool wants_write() const override { return state_->phase == Phase::kSending; }

 private:
  net::Conn& conn_;
  const ServerOptions& options_;
  net::Account& account_;
  const Handler& handler_;
  std::unique_ptr<ConnState> state_;
};

}  // namespace

std::unique_ptr<net::Session> NewSession(net::Conn& conn, const ServerOptions& options,
                                         net::Account& account, StreamSlots* streams,
                                         const Handler& handler) {
  return std::make_unique<HTTPSession>(conn, options, account, streams, handler);
}

}  // namespace vt::http::internal
