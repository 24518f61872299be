// ProtocolServer is the listener, accept loop and shutdown that the SMTP, IMAP and FTP servers
// share. It binds one address and accepts through a ConnServer, which caps the connections and
// runs the handler of each with its waits parked on the poller until the peer has logged in
// (Conn::MarkTrusted), and on a thread of its own after (ConnServer::ServeParked). It accepts on
// the caller's thread (Serve) or on a task of its own (Start). Shutdown runs in one order: the
// listener closes, so no newcomer is accepted; the protocol's wake step runs (a server ends its
// transfers there); idle connections are woken and active ones finish until the deadline, then what
// remains is aborted and its handler awaited; the accept task is joined. The owner calls Listen,
// Start and Shutdown, one at a time and never from a handler; Serve, addr, listening and Probe are
// safe from any thread. What the handlers use must outlive Shutdown, so a protocol server keeps its
// ProtocolServer as its last member.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "net/conn.h"
#include "net/conn_server.h"
#include "net/listener.h"

namespace vt::net {

// What a protocol server's owner gives sessions in progress to finish when the node stops.
inline constexpr auto kProtocolShutdownBudget = std::chrono::seconds(5);

class ProtocolServer {
 public:
  explicit ProtocolServer(ConnServerOptions options);
  // Shuts down at once when still serving.
  ~ProtocolServer();
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;

  // Binds `address` ("host:port"): "listen: <cause>". Once only.
  base::Status Listen(std::string_view address);
  // Accepts on the calling thread until Shutdown (then Ok) or a failure of the listener.
  // Requires Listen.
  base::Status Serve(ConnServer::Handler handler);
  // The same on a task of its own, which logs a failure ("[vantrell] <log tag> server error:
  // <cause>"). Requires Listen.
  base::Status Start(ConnServer::Handler handler);
  // The shutdown described above; `wake` (optional) runs once the listener is closed. Fails
  // with kUnavailable when connections were still active at the deadline. Later calls find
  // nothing left to do.
  base::Status Shutdown(Conn::Deadline deadline, const std::function<void()>& wake = nullptr);
  // Shutdown with no time for anything to finish.
  void Close() { (void)Shutdown(Conn::Clock::now()); }

  // The bound address ("127.0.0.1:993"); empty before Listen.
  std::string addr() const;
  // From a successful Listen until Shutdown.
  bool listening() const;
  // Opens a TCP connection to the listener (through loopback when it listens on every
  // interface) within 2 seconds and closes it. A listener that is not this server's own would
  // answer too, so one that is closed fails without a try: "not listening".
  base::Status Probe() const;

 private:
  const std::string log_tag_;
  mutable std::mutex mu_;
  std::unique_ptr<Listener> listener_;  // Guarded by mu_; set once by Listen.
  ConnServer conns_;
  std::jthread accept_;  // the accept task of Start
};

}  // namespace vt::net
