#include "net/parked_handler.h"

#include <poll.h>

#include <exception>

#include "base/log.h"

namespace vt::net::internal {

ParkedHandler::ParkedHandler(Conn& conn, const std::function<void(Conn&)>& handler,
                             size_t stack_bytes)
    : conn_(conn), fiber_([this, &handler] { handler(conn_); }, stack_bytes) {
  conn_.set_wait_hook(this);
}

ParkedHandler::~ParkedHandler() {
  if (!fiber_.done()) {
    mode_ = Mode::kEnding;
    conn_.Interrupt();
    try {
      while (!fiber_.done()) fiber_.Resume();
    } catch (const std::exception& e) {
      base::Logf("failure serving {} while it ended: {}", conn_.remote_addr(), e.what());
    } catch (...) {
      base::Logf("failure serving {} while it ended", conn_.remote_addr());
    }
  }
  conn_.set_wait_hook(nullptr);
}

bool ParkedHandler::wants_write() const { return (events_ & POLLOUT) != 0; }

std::optional<Conn::Deadline> ParkedHandler::Serve() {
  if (mode_ == Mode::kPromoting) {
    // On the thread of its own now: the handler's waits block here until it ends.
    mode_ = Mode::kOwnThread;
    conn_.set_wait_hook(nullptr);
    fiber_.Resume();
    return std::nullopt;
  }
  // The server marks a connection it resumes active; a wait that began idle is idle again, and
  // one that a draining server would have woken is woken.
  if (idle_at_wait_ && !conn_.MarkIdle()) conn_.Interrupt();
  fiber_.Resume();
  if (fiber_.done()) return std::nullopt;
  if (mode_ == Mode::kPromoting) return Conn::kNoDeadline;
  return until_ == Conn::kNoDeadline ? Conn::Deadline::max() : until_;
}

base::Status ParkedHandler::Wait(short events, Conn::Deadline deadline) {
  if (mode_ == Mode::kEnding) return base::Unavailable("connection closing");
  if (conn_.trusted()) {
    // Back on the thread of its own, the caller tries again and then waits there.
    mode_ = Mode::kPromoting;
    fiber_.Suspend();
    return base::Ok();
  }
  // A write to a connection the server has interrupted would only find the socket still full.
  const bool write = (events & POLLOUT) != 0;
  if (write && conn_.interrupted()) return base::Unavailable("connection interrupted");
  events_ = events;
  until_ = deadline;
  idle_at_wait_ = conn_.idle();
  fiber_.Suspend();
  // Woken to its end, a read finds the end of the stream of the interrupted connection.
  if (write && conn_.interrupted()) return base::Unavailable("connection interrupted");
  return base::Ok();
}

}  // namespace vt::net::internal
