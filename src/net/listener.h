// Listener is a listening TCP socket (IPv4 or IPv6). Accept blocks in poll(2) until a peer
// connects or Close is called from another thread. Accepted sockets get TCP_NODELAY and TCP
// keep-alive probes. Accept is called by one thread; Close and the accessors by any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/conn.h"

namespace vt::net {

class Listener {
 public:
  // `address` is "host:port", "[v6]:port" or ":port" (every interface, IPv6 and IPv4). Port 0
  // picks a free port; addr() tells which. A host name is resolved and the first address that
  // can be bound is used.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:8080" or "[::]:8080".
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  // The listening socket, for registering it with a poller; not for accepting.
  int native_handle() const { return fd_; }

  // The next connection. After Close it fails with an error for which IsClosed holds; a
  // shortage of descriptors or memory fails with kResourceExhausted (the caller backs off).
  // Past `deadline` (kNoDeadline: never) it fails with an error for which IsTimeout holds.
  base::Result<std::unique_ptr<Conn>> Accept(Conn::Deadline deadline = Conn::kNoDeadline);
  // The next connection already waiting, without waiting for one: null when none is (or the
  // listener was closed), else as Accept. For a listener watched by a poller.
  base::Result<std::unique_ptr<Conn>> AcceptNow();

  // Stops accepting at once (new peers are refused) and wakes a blocked Accept. Idempotent.
  void Close();
  bool closed() const { return closed_.load(); }
  static bool IsClosed(const base::Error& err) { return base::IsClosed(err); }

 private:
  Listener(int fd, int wake_fd, std::string addr, int port)
      : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)), port_(port) {}

  int fd_;
  int wake_fd_;  // eventfd written by Close
  std::string addr_;
  int port_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace vt::net
