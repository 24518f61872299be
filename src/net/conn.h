// Conn is one accepted TCP connection, optionally upgraded to TLS (at once for implicit TLS, or
// later by a protocol's STARTTLS). Reads and writes carry deadlines enforced with poll(2), so a
// connection waiting for input costs a sleeping thread and no CPU; or, with a wait hook, the
// waits go to the hook (a fiber that suspends until a poller sees the socket ready). A Conn is
// used by one thread at a time; only Interrupt, Abort and PeerClosed may be called from others. The
// socket is closed with the Conn. SIGPIPE is ignored process-wide once the first Conn exists
// (writes report EPIPE instead).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

struct ssl_st;

namespace vt::net {

class TLSContext;

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  static constexpr Deadline kNoDeadline{};

  // Takes the connection's waits for readiness in place of poll(2): Wait returns once the socket
  // may be ready for `events` (POLLIN, POLLOUT), the connection was interrupted or aborted, or
  // `deadline` (kNoDeadline: none) passed; or fails, and the read or write that waited fails
  // with its error. The Conn checks the deadline itself once Wait returns.
  class WaitHook {
   public:
    virtual ~WaitHook() = default;
    virtual base::Status Wait(short events, Deadline deadline) = 0;
  };

  // Takes ownership of a connected socket and makes it non-blocking.
  Conn(int fd, std::string local_addr, std::string remote_addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& local_addr() const { return local_addr_; }
  // The socket, for registering it with a poller; -1 once closed. Not for reads or writes.
  int native_handle() const { return fd_; }
  const std::string& remote_addr() const { return remote_addr_; }

  // Absolute deadlines for later reads and writes (kNoDeadline: wait forever). A call that
  // passes its deadline fails with an error for which IsTimeout holds.
  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  void SetDeadline(Deadline d) { read_deadline_ = write_deadline_ = d; }
  // A write that waits this long for the peer to take more bytes fails as past its deadline,
  // however far the write deadline is (zero: only the deadline counts).
  void SetWriteIdleTimeout(base::Duration d) { write_idle_ = d; }
  Deadline read_deadline() const { return read_deadline_; }
  Deadline write_deadline() const { return write_deadline_; }

  // Reads up to `len` bytes; 0 means the peer ended the stream (or Interrupt was called).
  base::Result<size_t> Read(char* buf, size_t len);
  // Reads what has arrived, up to `len` bytes, without waiting: kWouldBlock when nothing has,
  // else as Read. For connections served from a poller.
  static constexpr size_t kWouldBlock = SIZE_MAX;
  base::Result<size_t> ReadNow(char* buf, size_t len);
  // Writes all bytes, or fails.
  base::Status Write(std::string_view data);
  // Writes the parts in order as one gathered write where possible.
  base::Status WriteV(std::span<const std::string_view> parts);
  // Writes what the socket takes now of the parts, in order, without waiting; returns how many
  // bytes went. With TLS a part goes whole or not at all, and the next call must begin with the
  // bytes of the part that did not go (the library may hold some of it already).
  base::Result<size_t> WriteNow(std::span<const std::string_view> parts);

  // Runs the server side of a TLS handshake on this connection, within the read deadline. The
  // caller must hold no unread plaintext (STARTTLS: discard what was buffered before, as
  // LineReader::StartTLS does).
  base::Status StartTLS(const TLSContext& ctx);
  // One step of the server side of a TLS handshake that never waits: true once it is done,
  // false while it needs the peer (then handshake_wants_write tells whether it waits to send
  // rather than to receive). Call again when the socket is ready.
  base::Result<bool> StepTLS(const TLSContext& ctx);
  bool handshake_wants_write() const { return handshake_wants_write_; }
  // Whether a TLS handshake has completed on this connection.
  bool tls_ready() const { return tls_ready_; }
  // Runs the client side of a TLS handshake (a context from TLSContext::NewClient), within the
  // read deadline, sending `server_name` as SNI and requiring a certificate valid for it.
  base::Status StartClientTLS(const TLSContext& ctx, std::string_view server_name);
  bool tls() const { return ssl_ != nullptr && !tls_failed_; }
  // "TLSv1.3" etc.; empty without TLS.
  std::string tls_version() const;
  // The client's certificate chain as sent (DER, leaf first), verified by the handshake when
  // the context asks for client certificates; empty when none was presented.
  const std::vector<std::string>& peer_certificates() const { return peer_certificates_; }

  // Whether input has arrived that no Read has returned yet (socket or TLS buffers).
  bool HasPendingInput() const;
  // Whether TLS holds decoded input that no Read has returned yet (a poller of the socket
  // cannot see it).
  bool HasBufferedInput() const;
  // True when the peer has closed or reset its side (a non-blocking check). Any thread.
  bool PeerClosed() const;

  // Ends the sending side (TLS close_notify, then a TCP FIN); reads still work.
  void CloseWrite();
  // Ends the sending side, then reads and drops input until the peer closes, `max_wait` passes
  // or `max_bytes` were dropped, then closes. Closing with unread input would make the kernel
  // reset the connection and could destroy a reply the peer has not read yet.
  void LingeringClose(base::Duration max_wait, size_t max_bytes = 256 << 10);
  void Close();

  // From any thread: later and pending reads end as at end of stream (wakes an idle reader).
  void Interrupt();
  // From any thread: pending and later reads and writes fail.
  void Abort();

  // Idle tracking for graceful shutdown. A connection that waits for its peer's next request
  // marks itself idle; a draining server wakes idle connections (Interrupt) and lets active
  // ones finish. MarkIdle returns false when the server is already draining: close instead of
  // waiting. Without a server (set_drain_flag never called) nothing is ever draining.
  void set_drain_flag(const std::atomic<bool>* draining) { draining_ = draining; }
  bool MarkIdle();
  // A unit in progress (a request whose body is on its way) that waits on the poller for its
  // peer: a newcomer at the cap may take its slot like an idle one's, but a draining server lets
  // it finish.
  void MarkWaiting();
  void MarkActive() {
    idle_.store(false);
    waiting_.store(false);
  }
  bool Draining() const { return draining_ != nullptr && draining_->load(); }
  bool idle() const { return idle_.load(); }
  bool waiting() const { return waiting_.load(); }

  // Whether the peer has proven itself (a signed-in session): a server under pressure closes
  // anonymous connections first. Any thread.
  void MarkTrusted() { trusted_.store(true, std::memory_order_relaxed); }
  bool trusted() const { return trusted_.load(std::memory_order_relaxed); }
  // Whether Interrupt or Abort was called. Any thread.
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  // Sends later waits to `hook` (null: poll(2) again); the hook must outlive its use.
  void set_wait_hook(WaitHook* hook) { wait_hook_ = hook; }
  // Tells the server that the unit in progress holds its thread for long (a stream, a body read
  // from a slow peer), so that it adds a worker for the others. Without a server it does nothing.
  void set_hold_flag(std::atomic<bool>* flag) { hold_flag_ = flag; }
  void MarkHolding() {
    if (hold_flag_ != nullptr) hold_flag_->store(true, std::memory_order_relaxed);
  }
  Clock::time_point idle_since() const {
    return Clock::time_point(Clock::duration(idle_since_.load(std::memory_order_relaxed)));
  }

 private:
  enum class Op { kRead, kWrite };
  base::Status Wait(short events, Deadline deadline, Op op);
  // One read that never waits: as ReadNow, and when it would block, `events` says what the
  // socket must be ready for (TLS may need to send before it can read).
  base::Result<size_t> TryRead(char* buf, size_t len, short* events);
  // With `sent`, never waits: adds the bytes written to it and stops where the socket is full.
  base::Status WritePlainV(std::span<const std::string_view> parts, size_t* sent = nullptr);
  // With `blocked`, never waits: sets it where the library must be called again with `data`.
  base::Status WriteTLS(std::string_view data, bool* blocked = nullptr);
  base::Status Handshake(const TLSContext& ctx, std::string_view server_name, bool client);
  base::Status SetUpTLS(const TLSContext& ctx, std::string_view server_name, bool client);
  base::Status HandshakeFailure(int err, bool client);
  void TakePeerCertificates();
  base::Error IOError(Op op, std::string_view what,
                      base::ErrorReason reason = base::ErrorReason::kNone) const;

  mutable std::mutex fd_mu_;  // guards fd_ against Close racing Interrupt/Abort/PeerClosed
  int fd_;
  ssl_st* ssl_ = nullptr;
  bool tls_failed_ = false;  // after a fatal TLS error no close_notify may be sent
  std::string local_addr_;
  std::string remote_addr_;
  Deadline read_deadline_{};
  Deadline write_deadline_{};
  base::Duration write_idle_{};
  std::vector<std::string> peer_certificates_;
  const std::atomic<bool>* draining_ = nullptr;
  std::atomic<bool> idle_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<Clock::rep> idle_since_{0};
  std::atomic<bool> trusted_{false};
  std::atomic<bool> interrupted_{false};
  WaitHook* wait_hook_ = nullptr;
  std::atomic<bool>* hold_flag_ = nullptr;
  bool handshake_wants_write_ = false;
  bool tls_ready_ = false;
};

// True for the error of a read or write that passed its deadline.
using base::IsTimeout;

}  // namespace vt::net
