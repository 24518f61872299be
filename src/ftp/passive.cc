#include "ftp/passive.h"

#include <chrono>

#include "base/log.h"
#include "net/addr.h"

namespace vt::ftp {

PassiveListener::PassiveListener(std::unique_ptr<net::Listener> listener, std::string peer_host,
                                 net::Conn::Deadline accept_until, std::function<void()> release)
    : listener_(std::move(listener)),
      port_(listener_->port()),
      peer_host_(std::move(peer_host)),
      release_(std::move(release)) {
  task_ = std::thread([this, accept_until] { Accept(accept_until); });
}

PassiveListener::~PassiveListener() {
  listener_->Close();
  if (task_.joinable()) task_.join();
}

void PassiveListener::Accept(net::Conn::Deadline until) {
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
  std::lock_guard lock(mu_);
  conn_ = std::move(kept);
  done_ = true;
  cv_.notify_all();
}

std::unique_ptr<net::Conn> PassiveListener::Take(net::Conn::Deadline deadline,
                                                 const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  while (conn_ == nullptr && !done_ && net::Conn::Clock::now() < deadline) {
    if (stop && stop()) break;
    const auto step = std::min<net::Conn::Clock::duration>(std::chrono::milliseconds(200),
                                                           deadline - net::Conn::Clock::now());
    cv_.wait_for(lock, step);
  }
  return std::move(conn_);
}

}  // namespace vt::ftp
