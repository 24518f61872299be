// PassivePorts: the passive port range of one FTP server, shared out so that no one peer takes
// it all, and one poller thread that serves every pending passive listener.
//
// A PASV takes the lowest free port of the range, within two shares: the ports one FTP account
// holds at once, and the ports one client address holds at once. A port is held only while its
// listener waits for the session's data connection, a few seconds (`hold`); the first connection
// from the control connection's peer address is kept for the session's next transfer, any other
// is closed while the wait goes on, and once one is kept (or the time is up) the listener closes
// and the port goes back. No thread waits for any of this: the listeners, and the kept
// connections whose TLS handshake runs in steps, are watched by the poller thread. For protected
// data the handshake begins as soon as the connection arrives: a client may start it right after
// connecting, while it still sends commands on the control connection (and may wait for the
// handshake before it reads their replies), or only after the transfer's 150 reply; it has no
// deadline of its own and ends when the session takes the connection (within its own deadline)
// or drops the listener. Thread-safe; PassiveListener handles must go before their PassivePorts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/tls.h"

namespace vt::ftp {

struct PassiveOptions {
  int start = 40000;  // both ends included
  int end = 40100;
  // How long a port waits for its data connection.
  base::Duration hold = std::chrono::seconds(5);
};

// The shares of a range of `ports` ports: what one account, and one client address, may hold at
// once (each at least one port).
size_t PassiveAccountShare(size_t ports);
size_t PassiveAddressShare(size_t ports);

namespace internal {
struct PendingPassive;
}

class PassivePorts;

// The session's handle of one PASV. Dropping it drops the listener: the port goes back at once
// and a kept connection not yet taken is closed. Used by the session's thread.
class PassiveListener {
 public:
  ~PassiveListener();
  PassiveListener(const PassiveListener&) = delete;
  PassiveListener& operator=(const PassiveListener&) = delete;

  int port() const;
  // Whether the kept connection is protected by the listener's handshake.
  bool protects() const;
  // True once a connection is kept, waiting for it until `deadline` or until `stop()` turns
  // true (checked a few times a second); false when none came within the hold.
  bool WaitKept(net::Conn::Deadline deadline, const std::function<bool()>& stop);
  // The kept connection once its handshake is done when the listener protects; waits as
  // WaitKept does. "passive mode connection timeout" when none came, the handshake's error when
  // it failed or did not end in time.
  base::Result<std::unique_ptr<net::Conn>> Take(net::Conn::Deadline deadline,
                                                const std::function<bool()>& stop);

 private:
  friend class PassivePorts;
  PassiveListener(PassivePorts& ports, std::shared_ptr<internal::PendingPassive> p)
      : ports_(ports), p_(std::move(p)) {}

  PassivePorts& ports_;
  const std::shared_ptr<internal::PendingPassive> p_;
};

class PassivePorts {
 public:
  explicit PassivePorts(PassiveOptions options);
  // Stops the poller thread and drops what is still pending.
  ~PassivePorts();
  PassivePorts(const PassivePorts&) = delete;
  PassivePorts& operator=(const PassivePorts&) = delete;

  // A listener on `bind_host` at the lowest free port of the range that `account` and
  // `peer_host` may still take, up to three attempts when a port cannot be bound. With `tls`
  // the kept connection's handshake runs on the poller. Errors (each refusal counted):
  // "passive port share of this account in use", "passive port share of this address in use",
  // "no passive ports available", or the last listen failure.
  base::Result<std::unique_ptr<PassiveListener>> Open(std::string_view bind_host,
                                                      const std::string& account,
                                                      const std::string& peer_host,
                                                      std::shared_ptr<const net::TLSContext> tls);

  // PASVs refused for want of a port (a share in use, the range taken).
  uint64_t refused() const { return refused_.load(); }
  // Ports held now.
  size_t held() const;

 private:
  friend class PassiveListener;
  struct Holder {
    std::string account;
    std::string peer;
  };

  base::Result<int> TakePort(const std::string& account, const std::string& peer);
  void ReleasePort(int port);
  void Drop(const std::shared_ptr<internal::PendingPassive>& p);
  void Run(std::stop_token stop);
  // Serves what the poller saw ready on `p`; at `expired` its hold is up.
  void Step(internal::PendingPassive& p, bool expired);
  // With p's lock held: its listener closed and its port back; or the whole of it ended.
  void CloseListenerLocked(internal::PendingPassive& p);
  void FinishLocked(internal::PendingPassive& p);
  bool Watch(int fd, uint64_t id, bool write, bool modify);
  void Unwatch(int fd);

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<uint64_t> refused_{0};
  mutable base::Mutex mu_;
  PassiveOptions options_ VT_GUARDED_BY(mu_);
  std::map<int, Holder> ports_ VT_GUARDED_BY(mu_);
  std::map<std::string, size_t, std::less<>> per_account_ VT_GUARDED_BY(mu_);
  std::map<std::string, size_t, std::less<>> per_address_ VT_GUARDED_BY(mu_);
  // What the poller watches, by the id in its events.
  std::map<uint64_t, std::shared_ptr<internal::PendingPassive>> pending_ VT_GUARDED_BY(mu_);
  uint64_t next_id_ VT_GUARDED_BY(mu_) = 1;
  base::Status started_ = base::Ok();  // why the poller could not start, set once
  std::jthread poller_;                // last: it uses everything above
};

}  // namespace vt::ftp
