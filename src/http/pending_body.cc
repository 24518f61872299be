#include "http/pending_body.h"

#include <algorithm>
#include <cstring>

#include "base/sanitizers.h"
#include "http/head_reader.h"
#include "net/addr.h"

namespace vt::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = net::Conn::Clock;

// The error of a body that stopped short, from the read that ended it: the read deadline
// passing (reason kTimeout), or the stream ending or breaking first.
base::Error BodyReadError(const base::Status& read, const net::Conn& conn) {
  // A connection interrupted at its deadline (while its body was read on the poller) sees the
  // end of the stream: that too is a timeout.
  const bool passed =
      conn.read_deadline() != net::Conn::kNoDeadline && Clock::now() >= conn.read_deadline();
  if ((!read && base::IsTimeout(read.error())) || (read && passed)) {
    return base::Error(base::ErrorCode::kUnavailable, "timeout reading the request body",
                       base::ErrorReason::kTimeout);
  }
  return base::Unavailable("unexpected EOF reading the request body");
}

// How a body's memory is charged: a signed-in request's (or a trusted connection's) to all of it;
// an anonymous one on a route that takes only a login's body may also take the part kept for
// logins; any other anonymous one to what neither reserve holds.
net::Standing BodyStanding(bool trusted, size_t body_cap, const ServerOptions& options) {
  if (trusted) return net::Standing::kTrusted;
  return body_cap <= options.login_body_cap ? net::Standing::kLogin : net::Standing::kAnonymous;
}

// Reads the rest of a body of known length into req.body, growing it with what arrives rather
// than by the declared length, so a large Content-Length costs memory only once it is sent;
// `reserve(n)` charges each growth to n bytes before it is made. Fails when the charge is
// refused (BodyBusyError), or when the stream ended, broke or went quiet past the read deadline.
template <typename Reserve>
base::Status ReadBody(net::Conn& conn, InputWait* wait, InputBuffer& in, size_t want, Request& req,
                      Reserve&& reserve) {
  const size_t buffered = std::min(want, in.size());
  if (!reserve(std::max<size_t>(buffered, std::min<size_t>(want, 16 << 10)))) {
    return BodyBusyError();
  }
  req.body.assign(in.data(), buffered);
  in.Consume(buffered);
  size_t have = buffered;
  while (have < want) {
    if (have == req.body.size()) {
      const size_t next = std::min(want, std::max<size_t>(2 * have, 16 << 10));
      if (!reserve(next)) {
        req.body.resize(have);
        return BodyBusyError();
      }
      req.body.resize(next);
    }
    auto n = ReadInput(conn, wait, req.body.data() + have, req.body.size() - have);
    if (!n || *n == 0) {
      req.body.resize(have);
      return BodyReadError(n ? base::Ok() : base::Status(n.error()), conn);
    }
    have += *n;
  }
  req.body.resize(have);
  return base::Ok();
}
// Whether the request says who sends it (a bearer token or a session cookie); not checked here.
bool HasCredentials(const Request& req) {
  if (req.headers.Find("Authorization") != nullptr) return true;
  const std::string* cookie = req.headers.Find("Cookie");
  return cookie != nullptr && cookie->find("auth_token=") != std::string::npos;
}

}  // namespace

void PendingBody::ReadAll(Request& req, size_t cap) {
  if (started_) {
    if (unread_) req.body_status = base::FailedPrecondition("http: request body already streamed");
    return;
  }
  started_ = true;
  const size_t limit = std::min(cap, cap_);
  // A body known to be too large is refused before the client sends it.
  if (length_ && *length_ > limit) {
    account_.CountRefusedBody();
    req.body_status = BodyTooLargeError();
    return;
  }
  const bool trusted = !req.ctx.GetUserID().empty();
  const auto standing = BodyStanding(trusted, limit, options_);
  const auto deadline = MemoryDeadline(trusted);
  if (!ChargeInFlight(trusted, limit)) {
    req.body_status = BodyBusyError();
    return;
  }
  auto reserve = [&](size_t total) {
    return reserved_.GrowTo(&account_, host_, total + in_flight_, standing, deadline);
  };
  if (!Continue()) {
    req.body_status = BodyReadError(base::Ok(), conn_);
    return;
  }
  if (!length_ || in_.size() < *length_) MarkHolding();
  if (length_) {
    // Known length: what is buffered, then the rest straight into the body.
    req.body_status = ReadBody(conn_, wait_, in_, static_cast<size_t>(*length_), req, reserve);
    if (req.body_status) unread_ = false;
    return;
  }
  parser_.set_cap(limit);
  parser_.eager(true);
  for (;;) {
    error_code ec;
    const size_t used = parser_.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
    in_.Consume(used);
    if (req.body.size() + in_flight_ > reserved_.held()) {
      // Grown by doubling from a small block, so the charge stays within twice what arrived.
      const size_t grow =
          std::min(limit, std::max<size_t>(2 * (reserved_.held() - in_flight_), 4 << 10));
      if (!reserve(std::max(req.body.size(), grow))) {
        req.body_status = BodyBusyError();
        return;
      }
    }
    if (parser_.is_done()) {
      unread_ = false;
      return;
    }
    if (ec == bhttp::error::need_more || (!ec && in_.empty())) {
      if (in_.Fill(conn_, wait_)) continue;
      req.body_status = BodyReadError(in_.last_read(), conn_);
    } else if (parser_.too_large()) {
      account_.CountRefusedBody();
      req.body_status = BodyTooLargeError();
    } else if (ec) {
      req.body_status = base::InvalidArgument("http: malformed chunked request body");
    } else {
      continue;
    }
    return;
  }
}

// What a body read on a fiber holds while its peer sends it, besides its own bytes: the
// touched part of the fiber's stack and the read and staging buffers (about 100-160 KiB, measured
// with streamed uploads and JSON bodies; about 200-240 KiB under the address sanitizer, whose
// frames and allocations carry redzones).
constexpr size_t kInFlightBytes = VT_ASAN ? 256 << 10 : 160 << 10;

net::Account::Clock::time_point PendingBody::MemoryDeadline(bool trusted) const {
  // A wait for memory blocks the thread it runs on. A handler on a fiber shares its event
  // loop's thread with the loop's other connections, so it never waits: its body is refused at
  // once, as an anonymous one is.
  if (!trusted || (wait_ != nullptr && wait_->fiber != nullptr)) return {};
  return net::Account::Clock::now() + options_.body_memory_wait;
}

bool PendingBody::ChargeInFlight(bool trusted, size_t cap) {
  // A body whose bytes are all here already is read at once: nothing waits for its peer.
  if (wait_ == nullptr || wait_->fiber == nullptr || (length_ && in_.size() >= *length_)) {
    return true;
  }
  if (!reserved_.GrowTo(&account_, host_, kInFlightBytes, BodyStanding(trusted, cap, options_),
                        MemoryDeadline(trusted))) {
    return false;
  }
  in_flight_ = kInFlightBytes;
  return true;
}

base::Result<size_t> PendingBody::Read(char* out, size_t n) {
  if (!started_) {
    started_ = true;
    if (length_ && *length_ > cap_) {
      account_.CountRefusedBody();
      return Fail(BodyTooLargeError());
    }
    if (!ChargeInFlight(!req_.ctx.GetUserID().empty(), cap_)) return Fail(BodyBusyError());
    if (!Continue()) return Fail(BodyReadError(base::Ok(), conn_));
    MarkHolding();
  }
  if (!failed_) return failed_.error();
  if (!unread_ || n == 0) return size_t{0};
  if (length_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, *length_ - taken_));
    size_t got = 0;
    if (!in_.empty()) {
      got = std::min(want, in_.size());
      std::memcpy(out, in_.data(), got);
      in_.Consume(got);
    } else {
      auto r = ReadInput(conn_, wait_, out, want);
      if (!r || *r == 0)
        return Fail(BodyReadError(r ? base::Ok() : base::Status(r.error()), conn_));
      got = *r;
    }
    taken_ += got;
    if (taken_ == *length_) unread_ = false;
    return got;
  }
  for (;;) {
    if (pos_ < staged_.size()) {
      const size_t got = std::min(n, staged_.size() - pos_);
      std::memcpy(out, staged_.data() + pos_, got);
      pos_ += got;
      taken_ += got;
      return got;
    }
    if (parser_.is_done()) {
      unread_ = false;
      return size_t{0};
    }
    staged_.clear();
    pos_ = 0;
    parser_.set_cap(cap_);
    parser_.set_sink(&staged_, static_cast<size_t>(taken_));
    parser_.eager(true);
    error_code ec;
    const size_t used = parser_.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
    in_.Consume(used);
    if (parser_.too_large()) {
      account_.CountRefusedBody();
      return Fail(BodyTooLargeError());
    }
    if (ec && ec != bhttp::error::need_more) {
      return Fail(base::InvalidArgument("http: malformed chunked request body"));
    }
    if (!staged_.empty() || parser_.is_done()) continue;
    if (!in_.Fill(conn_, wait_)) return Fail(BodyReadError(in_.last_read(), conn_));
  }
}

bool PendingBody::Continue() {
  if (!expect_continue_) return true;
  expect_continue_ = false;
  const auto reply_deadline = conn_.write_deadline();
  conn_.SetWriteDeadline(Clock::now() + options_.write_timeout);
  const bool sent = conn_.Write("HTTP/1.1 100 Continue\r\n\r\n").has_value();
  conn_.SetWriteDeadline(reply_deadline);
  return sent;
}

std::optional<Next> ReadSmallBody(net::Conn& conn, const ServerOptions& options,
                                  net::Account& account, ConnState& cs) {
  RequestParser& parser = *cs.parser;
  const auto length = parser.content_length();
  // A client that waits for "100 Continue" sends nothing before the handler's checks pass.
  if (cs.expect_continue || parser.chunked() || !length || *length == 0 ||
      *length > options.early_body_bytes || *length > cs.body_cap || cs.in.size() >= *length) {
    return std::nullopt;
  }
  const size_t want = static_cast<size_t>(*length);
  const auto standing = BodyStanding(conn.trusted(), cs.body_cap, options);
  const std::string host = net::HostOf(conn.remote_addr());
  // The body is charged as it arrives, not by its declared length: a peer that declares much
  // and sends little holds only what it sent.
  auto charge = [&]() {
    return cs.early.GrowTo(&account, host, std::min(want, cs.in.size()), standing, {});
  };
  cs.body_deadline = std::min(cs.body_deadline, cs.unit_deadline);
  for (;;) {
    if (!charge()) {
      // The memory anonymous peers may take is spent. A request that carries credentials goes
      // on to its handler, whose chain checks them before the body is read (and charges a
      // signed-in request to the part kept for it); one without is refused here.
      if (HasCredentials(cs.req)) return std::nullopt;
      // The reply its handler would have sent, in the API's envelope.
      WriteEarlyJSONError(
          conn, "503 Service Unavailable",
          R"({"error":{"code":"SERVER_BUSY","message":"server busy, try again later"}})");
      return StartLinger(conn, cs);
    }
    if (cs.in.size() >= want) break;
    const auto got = Clock::now() < cs.body_deadline ? cs.in.FillNow(conn) : InputBuffer::Got::kEnd;
    if (got == InputBuffer::Got::kData) continue;
    if (got == InputBuffer::Got::kWait) return Next(cs.body_deadline);
    if (Clock::now() >= cs.body_deadline) account.CountExpired(net::Unit::kHead);
    break;
  }
  return std::nullopt;
}
}  // namespace vt::http::internal
