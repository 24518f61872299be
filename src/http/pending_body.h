// The body of a request while it is on the connection (internal to the server): read whole,
// streamed or never read, its memory charged to the account as it arrives; and a small body
// read on the poller before a handler's worker is taken. Used by the request's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/conn_input.h"
#include "http/conn_state.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/server.h"
#include "net/account.h"
#include "net/addr.h"
#include "net/conn.h"

namespace vt::http::internal {

// The body of one request while it is on the connection. It is read whole (ReadAll: before
// the handler, or when a handler with deferred bodies asks), streamed (Read), or never read at
// all, and then the connection closes after the reply. "100 Continue" goes out only when the
// body is wanted. A body read whole charges its memory to the account as it arrives: a signed-in
// request whose body is all there may wait a while for memory others hold; one still on its way,
// and an anonymous one, is refused at once; an anonymous one never takes the part kept for
// signed-in requests.
class PendingBody final : public BodySource {
 public:
  // `req` is the request whose body this is; its session (set by the handler's chain) tells the
  // standing the body's memory is charged at.
  PendingBody(net::Conn& conn, InputWait* wait, InputBuffer& in, RequestParser& parser,
              const ServerOptions& options, net::Account& account, size_t cap,
              std::optional<uint64_t> length, bool expect_continue, const Request& req)
      : conn_(conn),
        req_(req),
        wait_(wait),
        in_(in),
        parser_(parser),
        options_(options),
        account_(account),
        host_(net::HostOf(conn.remote_addr())),
        cap_(cap),
        length_(length),
        expect_continue_(expect_continue) {}

  // Whether some of the body still lies on the connection: no request can follow it then.
  bool unread() const { return unread_; }
  const bool* unread_flag() const { return &unread_; }
  // Gives the memory of a body read whole back, once the request has let go of it.
  void Release() { reserved_.Reset(); }

  void ReadAll(Request& req, size_t cap) override;
  base::Result<size_t> Read(char* out, size_t n) override;

 private:
  // A read that waits on the thread holds the worker for long: the server adds one for the
  // others. One that waits on the poller holds none.
  void MarkHolding() {
    if (wait_ == nullptr || wait_->fiber == nullptr) conn_.MarkHolding();
  }

  base::Error Fail(base::Error err) {
    failed_ = err;
    return err;
  }

  // Tells a client that waits for it to send the body; false when that cannot be written.
  bool Continue();

  // Until when a body's charge may wait for memory that others hold: a while for a signed-in
  // request read on the thread, not at all for any other.
  net::Account::Clock::time_point MemoryDeadline(bool trusted) const;

  // Charges what a body read on a fiber holds besides its own bytes while the peer sends it
  // (the fiber's stack, the read and staging buffers): false when the memory cannot be had.
  bool ChargeInFlight(bool trusted, size_t cap);
  // What ChargeInFlight charged, beside the body's bytes read whole.
  size_t in_flight_ = 0;

  net::Conn& conn_;
  const Request& req_;
  InputWait* wait_;
  InputBuffer& in_;
  RequestParser& parser_;
  const ServerOptions& options_;
  net::Account& account_;
  const std::string host_;
  const size_t cap_;
  const std::optional<uint64_t> length_;
  bool expect_continue_;
  bool started_ = false;
  bool unread_ = true;
  uint64_t taken_ = 0;  // bytes streamed so far
  std::string staged_;  // decoded chunked bytes not yet streamed, from pos_
  size_t pos_ = 0;
  base::Status failed_;
  net::ByteCharge reserved_;
};

// Reads a small body of known length on the poller, by the head's deadline and the body's, so
// that a handler's worker is taken only once the request is all there. Nullopt once it is, or
// once it cannot be (the peer ended the stream, a deadline passed: the handler's read of the
// body then fails at once and says so), or when the body is left for the handler; else what the
// session does next.
std::optional<Next> ReadSmallBody(net::Conn& conn, const ServerOptions& options,
                                  net::Account& account, ConnState& cs);

}  // namespace vt::http::internal
