// What one HTTP connection keeps between the steps of its session (internal to the server):
// where it is in its request, the request in progress and its reply's writer. Used by the worker
// that serves the connection's current step.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "http/conn_input.h"
#include "http/conn_writer.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/fiber.h"

namespace vt::http::internal {

// Where a connection is in its request.
enum class Phase {
  kBetween,  // waiting for the first bytes of the next request
  kHead,     // reading the head
  kBody,     // reading a small body before the handler, then serving the request
  kHandler,  // the handler runs on a fiber that waits for the rest of the body on the poller
  kSending,  // the handler has returned; the reply's kept bytes wait for the peer to read them
  kLinger,   // closing: dropping what the peer still sends, so the reply is not reset
};

// What one connection keeps between its steps.
struct ConnState {
  ConnState(net::Conn& conn, const ServerOptions& options)
      : in(options.max_header_bytes + Block::kHeapBytes), w(conn) {}
  InputBuffer in;
  Request req;
  ConnWriter w;
  bool first = true;
  Phase phase = Phase::kBetween;
  // The end of the unit in progress: the head (with a small body read with it), the wait for
  // the peer to read more of a reply, or the lingering close.
  net::Conn::Clock::time_point unit_deadline{};
  std::optional<RequestParser> parser;  // of the request in progress
  bool line_checked = false;
  size_t scanned = 0;  // how much of the head in the buffer was looked through for its end
  // From the head, for the body and the reply.
  bool http11 = true;
  bool close = false;
  bool expect_continue = false;
  size_t body_cap = 0;
  // A small body read on the poller before the handler, charged while it waits there.
  net::ByteCharge early;
  size_t lingered = 0;                           // bytes dropped while lingering
  net::Conn::Clock::time_point body_deadline{};  // for reading the body, from the end of the head
  // The request whose body is still on its way, served on a fiber of its own (kHandler), and
  // what it ends with.
  std::unique_ptr<net::internal::Fiber> fiber;
  InputWait wait;
  std::optional<std::optional<net::Conn::Deadline>> fiber_result;
};

using Next = std::optional<net::Conn::Deadline>;
constexpr Next kEnd = std::nullopt;

// Ends the sending side and lingers on the poller: unread input (a refused body, pipelined
// requests) would turn the close into a reset that could destroy the reply before the peer
// reads it.
Next StartLinger(net::Conn& conn, ConnState& cs);

}  // namespace vt::http::internal
