// A connection over one end of a Unix socket pair, with the other end left to the test as the
// peer: for tests of what a writer puts on (or keeps off) a connection. Not thread-safe; the
// peer's reads may run on another thread while the test writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace vt::testing {

class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  net::Conn& conn() { return *conn_; }
  // What the peer reads until the stream ends with `tail`, or stops (5 s without a byte).
  std::string ReadThrough(std::string_view tail);
  // Waits until the peer has read everything the connection sent; false when it has not
  // within 5 s.
  bool Drained();

 private:
  std::unique_ptr<net::Conn> conn_;
  int peer_ = -1;
};

}  // namespace vt::testing
