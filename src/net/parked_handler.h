// ParkedHandler serves one connection with a blocking handler run on a fiber (internal to
// ConnServer::ServeParked). Each wait of the handler's reads and writes suspends the fiber and
// hands the connection to the server's poller until the socket is ready or the wait's deadline
// passes, so a peer that has not proven itself holds no thread however slowly it talks. Once the
// peer has (Conn::MarkTrusted), its next wait asks the server for a thread of its own, on which
// the handler goes on to the end with waits that block as without a fiber. Used by one thread at
// a time, as a Session is.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "base/result.h"
#include "net/conn.h"
#include "net/conn_server.h"
#include "net/fiber.h"

namespace vt::net::internal {

class ParkedHandler final : public Session, private Conn::WaitHook {
 public:
  // `handler` must outlive the session. The fiber's stack holds `stack_bytes`; only the pages
  // the handler touches take memory.
  ParkedHandler(Conn& conn, const std::function<void(Conn&)>& handler, size_t stack_bytes);
  // A handler still suspended is woken to its end: the connection is interrupted, so its reads
  // see the end of the stream, and its later waits fail at once.
  ~ParkedHandler() override;

  std::optional<Conn::Deadline> Serve() override;
  // A wait that began outside an idle mark (Conn::MarkIdle) is a unit in progress.
  bool in_progress() const override { return !idle_at_wait_; }
  bool wants_write() const override;
  bool wants_thread() const override { return mode_ == Mode::kPromoting; }

 private:
  enum class Mode {
    kParking,    // waits suspend the fiber until the poller sees the socket ready
    kPromoting,  // suspended to move to a thread of its own
    kOwnThread,  // waits block on the thread
    kEnding,     // woken to its end: waits fail
  };

  base::Status Wait(short events, Conn::Deadline deadline) override;

  Conn& conn_;
  Fiber fiber_;
  Mode mode_ = Mode::kParking;
  short events_ = 0;           // what the suspended wait waits for
  Conn::Deadline until_{};     // and until when
  bool idle_at_wait_ = false;  // the connection was marked idle when the wait began
};

}  // namespace vt::net::internal
