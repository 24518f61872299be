// PassiveListener: the listener of one PASV reply. A task of its own accepts connections for
// 30 seconds from the listener's opening; the first one from the control connection's peer
// address is kept for the session's next transfer, any other is closed while the wait goes on.
// Once it keeps a connection or the time is up, it closes the listener and hands the port back.
// Take is called by the session's thread; destruction (from that thread) ends the task at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/conn.h"
#include "net/listener.h"

namespace vt::ftp {

class PassiveListener {
 public:
  // `release` gives the port back; it runs once, on the accepting task, when that ends.
  PassiveListener(std::unique_ptr<net::Listener> listener, std::string peer_host,
                  net::Conn::Deadline accept_until, std::function<void()> release);
  ~PassiveListener();
  PassiveListener(const PassiveListener&) = delete;
  PassiveListener& operator=(const PassiveListener&) = delete;

  int port() const { return port_; }

  // The kept connection, waiting for it until `deadline` or until `stop()` turns true (checked
  // a few times a second); null when none came.
  std::unique_ptr<net::Conn> Take(net::Conn::Deadline deadline, const std::function<bool()>& stop);

 private:
  void Accept(net::Conn::Deadline until);

  const std::unique_ptr<net::Listener> listener_;
  const int port_;
  const std::string peer_host_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::Conn> conn_;  // Guarded by mu_.
  bool done_ = false;                // Guarded by mu_: the task has ended.
  std::thread task_;
};

}  // namespace vt::ftp
