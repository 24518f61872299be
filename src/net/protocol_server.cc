/*
 * Runs a listener and a connection server for a protocol whose handler the caller supplies. Listen
 * binds first; then Serve accepts on the calling thread, or Start does so on a thread of its own.
 * Shutdown closes the listener, drains the connections and joins that thread. It keeps the closed
 * listener object, so a later Listen still fails.
 */
#include "net/protocol_server.h"

#include "base/log.h"
#include "base/thread.h"
#include "net/addr.h"
#include "net/dial.h"

namespace vt::net {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(2);

// `bound` as a client reaches it: an any-address listener through loopback.
std::string ProbeAddress(const std::string& bound) {
  auto hp = SplitHostPort(bound);
  if (!hp) return bound;
  if (hp->host.empty() || hp->host == "0.0.0.0") return JoinHostPort("127.0.0.1", hp->port);
  if (hp->host == "::") return JoinHostPort("::1", hp->port);
  return bound;
}

}  // namespace

ProtocolServer::ProtocolServer(ConnServerOptions options)
    : log_tag_(options.log_tag), conns_(std::move(options)) {}

ProtocolServer::~ProtocolServer() { Close(); }

base::Status ProtocolServer::Listen(std::string_view address) {
  std::lock_guard lock(mu_);
  if (listener_ != nullptr) return base::FailedPrecondition("listen: already listening");
  auto ln = Listener::Listen(address);
  if (!ln) return base::Wrap(ln.error(), "listen");
  listener_ = std::move(*ln);
  return base::Ok();
}

base::Status ProtocolServer::Serve(ConnServer::Handler handler) {
  Listener* ln = nullptr;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is read under the lock: held while serving, it would block Shutdown, addr
    // and Probe.
    ln = listener_.get();
  }
  if (ln == nullptr) return base::FailedPrecondition(log_tag_ + " server is not listening");
  return conns_.ServeParked(*ln, std::move(handler));
}

base::Status ProtocolServer::Start(ConnServer::Handler handler) {
  {
    std::lock_guard lock(mu_);
    if (listener_ == nullptr) {
      return base::FailedPrecondition(log_tag_ + " server is not listening");
    }
    if (accept_.joinable()) return base::FailedPrecondition(log_tag_ + " server already started");
  }
  auto accept = base::StartThread(
      log_tag_ + " accept", [this, handler = std::move(handler)](std::stop_token stop) mutable {
        // A stop that comes before the loop has begun still ends it.
        std::stop_callback close(stop, [this] {
          std::lock_guard lock(mu_);
          listener_->Close();
        });
        if (auto served = Serve(std::move(handler)); !served) {
          base::Logf("[vantrell] {} server error: {}", log_tag_, served.error().message());
        }
      });
  if (!accept) return accept.error();
  accept_ = std::move(*accept);
  return base::Ok();
}

base::Status ProtocolServer::Shutdown(Conn::Deadline deadline, const std::function<void()>& wake) {
  {
    // Closed here as well as by the connection server, in case its loop has not begun.
    std::lock_guard lock(mu_);
    if (listener_ != nullptr) listener_->Close();
  }
  // Runs before the drain, so handlers it wakes can still finish within the deadline.
  if (wake) wake();
  base::Status drained = conns_.Shutdown(deadline);
  // Requesting the stop runs the stop callback on this thread, and that callback takes mu_, so the
  // lock must be released by now.
  accept_.request_stop();
  // Joined even when the drain failed; without Start there is no thread to join.
  if (accept_.joinable()) accept_.join();
  return drained;
}

std::string ProtocolServer::addr() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr ? listener_->addr() : std::string();
}

bool ProtocolServer::listening() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr && !listener_->closed();
}

// A completed connection is enough: no protocol bytes are exchanged.
base::Status ProtocolServer::Probe() const {
  if (!listening()) return base::Unavailable("not listening");
  auto conn = Dial(ProbeAddress(addr()), Conn::Clock::now() + kProbeTimeout);
  if (!conn) return conn.error();
  (*conn)->Close();
  return base::Ok();
}

}  // namespace vt::net
