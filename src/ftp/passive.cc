#include "ftp/passive.h"

#include <chrono>

#include "base/log.h"
#include "net/addr.h"

namespace vt::ftp {

PassiveListener::PassiveListener(std::unique_ptr<net::Listener> listener, std::string peer_host,
                                 net::Conn::Deadline accept_until, std::function<void()> release,
                                 std::shared_ptr<const net::TLSContext> tls)
    : listener_(std::move(listener)),
      port_(listener_->port()),
      peer_host_(std::move(peer_host)),
      release_(std::move(release)),
      tls_(std::move(tls)) {
  task_ = std::jthread(
      [this, accept_until](std::stop_token stop) { Accept(std::move(stop), accept_until); });
}

PassiveListener::~PassiveListener() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void PassiveListener::Accept(std::stop_token stop, net::Conn::Deadline until) {
  // A stop ends the wait for a connection and a handshake in progress at once; one that came
  // before the task began runs here, before the first wait.
  std::stop_callback on_stop(stop, [this] {
    listener_->Close();
    base::MutexLock lock(mu_);
    ending_ = true;
    if (handshaking_ != nullptr) handshaking_->Abort();
  });
  std::unique_ptr<net::Conn> kept;
  for (;;) {
    auto conn = listener_->Accept(until);
    if (!conn) break;  // the time is up, the session went, or no descriptor was left
    if (net::HostOf((*conn)->remote_addr()) == peer_host_) {
      kept = std::move(*conn);
      break;
    }
    base::Logf("[ftp] passive connection from {} refused: the session's client is {}",
               (*conn)->remote_addr(), peer_host_);
    (*conn)->Close();
  }
  listener_->Close();
  if (release_) release_();
  base::Status handshake = base::Ok();
  if (kept != nullptr && tls_ != nullptr) {
    {
      base::MutexLock lock(mu_);
      kept_ = true;
      // From here the destructor can abort the handshake; it does so at once if
      // it already ran.
      handshaking_ = kept.get();
      if (ending_) kept->Abort();
      cv_.notify_all();
    }
    handshake = kept->StartTLS(*tls_);
    base::MutexLock lock(mu_);
    handshaking_ = nullptr;
  }
  if (!handshake) kept.reset();
  base::MutexLock lock(mu_);
  kept_ = kept_ || kept != nullptr;
  conn_ = std::move(kept);
  handshake_ = std::move(handshake);
  done_ = true;
  cv_.notify_all();
}

void PassiveListener::WaitWhile(base::MutexLock &lock, const std::function<bool()> &waiting,
                                net::Conn::Deadline deadline, const std::function<bool()> &stop) {
  while (waiting() && net::Conn::Clock::now() < deadline) {
    if (stop && stop()) break;
    const auto step = std::min<net::Conn::Clock::duration>(std::chrono::milliseconds(200),
                                                           deadline - net::Conn::Clock::now());
    cv_.wait_for(lock.native(), step);
  }
}

bool PassiveListener::WaitKept(net::Conn::Deadline deadline, const std::function<bool()> &stop) {
  base::MutexLock lock(mu_);
  WaitWhile(
      lock, [this]() VT_REQUIRES(mu_) { return !kept_ && !done_; }, deadline, stop);
  return kept_;
}

base::Result<std::unique_ptr<net::Conn>> PassiveListener::Take(net::Conn::Deadline deadline,
                                                               const std::function<bool()> &stop) {
  base::MutexLock lock(mu_);
  WaitWhile(
      lock, [this]() VT_REQUIRES(mu_) { return !done_; }, deadline, stop);
  if (!done_ && kept_) return base::Unavailable("tls handshake: timeout");
  if (!handshake_) return handshake_.error();
  if (conn_ == nullptr) return base::Unavailable("passive mode connection timeout");
  return std::move(conn_);
}

}  // namespace vt::ftp
