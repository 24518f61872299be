// PassiveListener: the listener of one PASV reply. A task of its own accepts connections for
// 30 seconds from the listener's opening; the first one from the control connection's peer
// address is kept for the session's next transfer, any other is closed while the wait goes on.
// Once it keeps a connection or the time is up, it closes the listener and hands the port back.
// For protected data the same task then runs the server side of the TLS handshake on the kept
// connection, as soon as it arrives: a client may begin it right after connecting, while it
// still sends commands on the control connection (and may wait for the handshake before it
// reads their replies), or only after the transfer's 150 reply; either way the session's thread
// is not the one waiting for it.
// WaitKept and Take are called by the session's thread; destruction (from that thread) stops
// the task, which ends at once, a handshake in progress included.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"

namespace vt::ftp {

class PassiveListener {
 public:
  // `release` gives the port back; it runs once, on the accepting task, when it
  // stops accepting. With `tls`, the kept connection's handshake has no
  // deadline of its own: a client may connect and send its transfer command
  // minutes later, and begin the handshake only after the 150 reply. It ends
  // when the session takes the connection, which waits for it within its own
  // deadline, or drops the listener.
  PassiveListener(std::unique_ptr<net::Listener> listener, std::string peer_host,
                  net::Conn::Deadline accept_until, std::function<void()> release,
                  std::shared_ptr<const net::TLSContext> tls = nullptr);
  ~PassiveListener();
  PassiveListener(const PassiveListener &) = delete;
  PassiveListener &operator=(const PassiveListener &) = delete;

  int port() const { return port_; }
  // Whether the kept connection is protected by the listener's handshake.
  bool protects() const { return tls_ != nullptr; }

  // True once a connection is kept, waiting for it until `deadline` or until
  // `stop()` turns true (checked a few times a second); false when none came.
  bool WaitKept(net::Conn::Deadline deadline, const std::function<bool()> &stop);
  // The kept connection once the task has ended, its handshake done when the
  // listener protects; waits as WaitKept does. "passive mode connection
  // timeout" when none came, the handshake's error when it failed or did not
  // end in time.
  base::Result<std::unique_ptr<net::Conn>> Take(net::Conn::Deadline deadline,
                                                const std::function<bool()> &stop);

 private:
  void Accept(std::stop_token stop, net::Conn::Deadline until);
  // Waits on `lock` while `waiting()` holds, up to `deadline` or `stop()`.
  void WaitWhile(base::MutexLock &lock, const std::function<bool()> &waiting,
                 net::Conn::Deadline deadline, const std::function<bool()> &stop) VT_REQUIRES(mu_);

  const std::unique_ptr<net::Listener> listener_;
  const int port_;
  const std::string peer_host_;
  const std::function<void()> release_;
  const std::shared_ptr<const net::TLSContext> tls_;
  base::Mutex mu_;
  std::condition_variable cv_;
  bool kept_ VT_GUARDED_BY(mu_) = false;  // A connection was kept.
  // The kept connection during its handshake.
  net::Conn *handshaking_ VT_GUARDED_BY(mu_) = nullptr;
  bool ending_ VT_GUARDED_BY(mu_) = false;  // The task was told to stop.
  std::unique_ptr<net::Conn> conn_ VT_GUARDED_BY(mu_);
  base::Status handshake_ VT_GUARDED_BY(mu_);  // How the handshake ended.
  bool done_ VT_GUARDED_BY(mu_) = false;       // The task has ended.
  std::jthread task_;                          // last: it uses everything above
};

}  // namespace vt::ftp
