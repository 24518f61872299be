#include "net/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/tls.h"

namespace vt::net {
namespace {

constexpr std::string_view kTimeoutText = "i/o timeout";

// The calling thread's errno. Never inlined: a read or write that waits through a hook may
// suspend on a fiber and go on on another thread, and the address of errno, which a compiler may
// work out once per function, belongs to the thread it was worked out on.
[[gnu::noinline]] int LastErrno() { return errno; }

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string DER(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Conn::Conn(int fd, std::string local_addr, std::string remote_addr)
    : fd_(fd), local_addr_(std::move(local_addr)), remote_addr_(std::move(remote_addr)) {
  IgnoreSigpipeOnce();
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  Close();
  if (ssl_ != nullptr) SSL_free(ssl_);
}

base::Error Conn::IOError(Op op, std::string_view what, base::ErrorReason reason) const {
  std::string msg = op == Op::kRead ? "read " : "write ";
  msg += remote_addr_;
  msg += ": ";
  msg += what;
  return base::Error(base::ErrorCode::kUnavailable, std::move(msg), reason);
}

base::Status Conn::Wait(short events, Deadline deadline, Op op) {
  if (op == Op::kWrite && write_idle_ > base::Duration::zero()) {
    const auto idle_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(write_idle_);
    if (deadline == kNoDeadline || idle_end < deadline) deadline = idle_end;
  }
  if (wait_hook_ != nullptr) {
    const auto passed = [&] { return deadline != kNoDeadline && Clock::now() >= deadline; };
    if (passed()) return IOError(op, kTimeoutText, base::ErrorReason::kTimeout);
    if (auto waited = wait_hook_->Wait(events, deadline); !waited) {
      return IOError(op, waited.error().message(), waited.error().reason());
    }
    // Woken by the deadline (the poller's monitor interrupts a connection past it), or late.
    if (passed()) return IOError(op, kTimeoutText, base::ErrorReason::kTimeout);
    return base::Ok();
  }
  for (;;) {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero())
        return IOError(op, kTimeoutText, base::ErrorReason::kTimeout);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    pollfd p{fd_, events, 0};
    const int n = ::ppoll(&p, 1, tsp, nullptr);
    if (n > 0) return base::Ok();  // ready, hung up or failed: the next call reports which
    if (n == 0) continue;          // re-checks the deadline
    if (const int e = LastErrno(); e != EINTR) return IOError(op, std::strerror(e));
  }
}

base::Result<size_t> Conn::Read(char* buf, size_t len) {
  for (;;) {
    short events = 0;
    auto n = TryRead(buf, len, &events);
    if (!n || *n != kWouldBlock) return n;
    VT_TRY(Wait(events, read_deadline_, Op::kRead));
  }
}

base::Result<size_t> Conn::ReadNow(char* buf, size_t len) {
  short events = 0;
  return TryRead(buf, len, &events);
}

base::Result<size_t> Conn::TryRead(char* buf, size_t len, short* events) {
  if (fd_ < 0) return IOError(Op::kRead, "use of closed connection", base::ErrorReason::kClosed);
  if (len == 0) return size_t{0};
  *events = POLLIN;
  if (ssl_ != nullptr) {
    if (tls_failed_) return IOError(Op::kRead, "tls: connection failed earlier");
    ERR_clear_error();
    size_t got = 0;
    const int r = SSL_read_ex(ssl_, buf, len, &got);
    if (r == 1) return got;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ) return kWouldBlock;
    if (err == SSL_ERROR_WANT_WRITE) {
      *events = POLLOUT;
      return kWouldBlock;
    }
    tls_failed_ = true;
    if (err == SSL_ERROR_SYSCALL) {
      const int e = LastErrno();
      ERR_clear_error();
      // A socket shut down for reading (Interrupt) ends the stream like a peer's FIN.
      if (e == 0) return size_t{0};
      return IOError(Op::kRead, std::strerror(e));
    }
    return IOError(Op::kRead, "tls: " + internal::TakeOpenSSLError("protocol error"));
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int e = LastErrno();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return kWouldBlock;
    return IOError(Op::kRead, std::strerror(e));
  }
}

base::Status Conn::Write(std::string_view data) {
  const std::string_view parts[1] = {data};
  return WriteV(parts);
}

base::Status Conn::WriteV(std::span<const std::string_view> parts) {
  if (fd_ < 0) return IOError(Op::kWrite, "use of closed connection", base::ErrorReason::kClosed);
  if (ssl_ == nullptr) return WritePlainV(parts);
  if (tls_failed_) return IOError(Op::kWrite, "tls: connection failed earlier");
  size_t total = 0;
  for (auto p : parts) total += p.size();
  // Small pieces go out as one record (and one syscall) instead of one record each.
  if (parts.size() > 1 && total <= 16384) {
    // A write that waits through the hook may go on on another thread: then the buffer must be
    // the write's own, not the thread's.
    thread_local std::string shared_scratch;
    std::string own_scratch;
    std::string& scratch = wait_hook_ != nullptr ? own_scratch : shared_scratch;
    scratch.clear();
    for (auto p : parts) scratch.append(p);
    return WriteTLS(scratch);
  }
  for (auto p : parts) VT_TRY(WriteTLS(p));
  return base::Ok();
}

base::Status Conn::WritePlainV(std::span<const std::string_view> parts, size_t* sent) {
  constexpr size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  size_t next = 0;  // first part not yet in iov
  size_t count = 0;
  for (;;) {
    // Refill the vector from the parts not yet written.
    while (count < kMaxIov && next < parts.size()) {
      if (!parts[next].empty()) {
        iov[count].iov_base = const_cast<char*>(parts[next].data());
        iov[count].iov_len = parts[next].size();
        ++count;
      }
      ++next;
    }
    if (count == 0) return base::Ok();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int e = LastErrno();
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (sent != nullptr) return base::Ok();
        VT_TRY(Wait(POLLOUT, write_deadline_, Op::kWrite));
        continue;
      }
      return IOError(Op::kWrite, std::strerror(e));
    }
    if (sent != nullptr) *sent += static_cast<size_t>(n);
    // Drop what was written from the front of the vector.
    size_t done = static_cast<size_t>(n);
    size_t i = 0;
    while (i < count && done >= iov[i].iov_len) {
      done -= iov[i].iov_len;
      ++i;
    }
    if (i < count) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
      iov[i].iov_len -= done;
    }
    std::move(iov + i, iov + count, iov);
    count -= i;
  }
}

base::Result<size_t> Conn::WriteNow(std::span<const std::string_view> parts) {
  size_t sent = 0;
  if (ssl_ == nullptr) {
    VT_TRY(WritePlainV(parts, &sent));
    return sent;
  }
  if (tls_failed_) return IOError(Op::kWrite, "tls: connection failed earlier");
  for (auto p : parts) {
    if (p.empty()) continue;
    bool blocked = false;
    VT_TRY(WriteTLS(p, &blocked));
    if (blocked) break;
    sent += p.size();
  }
  return sent;
}

base::Status Conn::WriteTLS(std::string_view data, bool* blocked) {
  while (!data.empty()) {
    ERR_clear_error();
    size_t written = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r == 1) {
      data.remove_prefix(written);
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) && blocked != nullptr) {
      *blocked = true;
      return base::Ok();
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      VT_TRY(Wait(POLLOUT, write_deadline_, Op::kWrite));
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      VT_TRY(Wait(POLLIN, write_deadline_, Op::kWrite));
      continue;
    }
    tls_failed_ = true;
    if (err == SSL_ERROR_SYSCALL) {
      const int e = LastErrno();
      ERR_clear_error();
      return IOError(Op::kWrite, e ? std::strerror(e) : "connection closed");
    }
    return IOError(Op::kWrite, "tls: " + internal::TakeOpenSSLError("protocol error"));
  }
  return base::Ok();
}

base::Status Conn::StartTLS(const TLSContext& ctx) { return Handshake(ctx, "", false); }

base::Status Conn::StartClientTLS(const TLSContext& ctx, std::string_view server_name) {
  return Handshake(ctx, server_name, true);
}

base::Status Conn::SetUpTLS(const TLSContext& ctx, std::string_view server_name, bool client) {
  if (fd_ < 0) return base::FailedPrecondition("tls handshake: use of closed connection");
  if (ssl_ != nullptr) return base::FailedPrecondition("tls handshake: already using TLS");
  ssl_ = SSL_new(ctx.native());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    tls_failed_ = true;
    return base::Internal("tls handshake: " + internal::TakeOpenSSLError("cannot set up"));
  }
  if (client) {
    const std::string name(server_name);
    // An IP address is checked against the certificate's IP entries and is sent as no SNI.
    const bool is_ip = name.find(':') != std::string::npos ||
                       name.find_first_not_of("0123456789.") == std::string::npos;
    if ((!is_ip && SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) ||
        (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1
               : SSL_set1_host(ssl_, name.c_str()) != 1)) {
      tls_failed_ = true;
      return base::InvalidArgument("tls handshake: bad server name " + name);
    }
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return base::Ok();
}

base::Status Conn::HandshakeFailure(int err, bool client) {
  tls_failed_ = true;
  std::string why;
  base::ErrorReason reason = base::ErrorReason::kNone;
  const long verify = SSL_get_verify_result(ssl_);
  if (client && verify != X509_V_OK) {
    ERR_clear_error();
    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  } else if (err == SSL_ERROR_SYSCALL) {
    const int e = LastErrno();
    ERR_clear_error();
    why = e ? std::strerror(e) : "EOF";
    // The peer left without a word (a port probe, a client that gave up).
    if (e == 0) reason = base::ErrorReason::kClosed;
  } else if (err == SSL_ERROR_ZERO_RETURN ||
             (err == SSL_ERROR_SSL &&
              ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    // The peer closed the connection within the handshake (a health probe that only checks
    // that the port answers): a departure, not a protocol error.
    ERR_clear_error();
    why = "the peer closed the connection";
    reason = base::ErrorReason::kClosed;
  } else {
    why = internal::TakeOpenSSLError("protocol error");
  }
  return base::Error(base::ErrorCode::kUnavailable, "tls handshake: " + why, reason);
}

void Conn::TakePeerCertificates() {
  if (X509* leaf = SSL_get0_peer_certificate(ssl_)) {
    peer_certificates_.push_back(DER(leaf));
    // On the server side the sent chain excludes the leaf.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        if (X509_cmp(x, leaf) != 0) peer_certificates_.push_back(DER(x));
      }
    }
  }
}

base::Status Conn::Handshake(const TLSContext& ctx, std::string_view server_name, bool client) {
  VT_TRY(SetUpTLS(ctx, server_name, client));
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      auto waited = Wait(events, read_deadline_, Op::kRead);
      if (!waited) {
        tls_failed_ = true;
        return base::Unavailable("tls handshake: " + waited.error().message());
      }
      continue;
    }
    return HandshakeFailure(err, client);
  }
  tls_ready_ = true;
  TakePeerCertificates();
  return base::Ok();
}

namespace {

// Whether the first TLS record (the ClientHello) has arrived whole in the socket's receive
// queue. Until it has, it stays there, costing the process no memory, and the socket wakes a
// poller only once that many bytes are in (SO_RCVLOWAT); the end of the stream or bytes that are
// no TLS handshake record count as arrived, for the handshake to fail on.
bool HelloArrived(int fd) {
  unsigned char head[5];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  int want = static_cast<int>(sizeof head);
  if (n == static_cast<ssize_t>(sizeof head)) {
    constexpr int kMaxRecord = (1 << 14) + 2048;
    const int length = (head[3] << 8) | head[4];
    if (head[0] != 0x16 || length > kMaxRecord) return true;
    want += length;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued >= want) want = 1;
  } else if (n <= 0) {
    return true;
  }
  // Best effort: without it the poller wakes for each piece, and the check runs again.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
  return want == 1;
}

}  // namespace

base::Result<bool> Conn::StepTLS(const TLSContext& ctx) {
  if (ssl_ == nullptr) {
    if (fd_ >= 0 && !HelloArrived(fd_)) {
      handshake_wants_write_ = false;
      return false;
    }
    VT_TRY(SetUpTLS(ctx, "", false));
  }
  if (tls_failed_) return base::Unavailable("tls handshake: connection failed earlier");
  if (tls_ready_) return true;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    tls_ready_ = true;
    TakePeerCertificates();
    return true;
  }
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    handshake_wants_write_ = err == SSL_ERROR_WANT_WRITE;
    return false;
  }
  return HandshakeFailure(err, false);
}

bool Conn::MarkIdle() {
  idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // Sequentially consistent: either this sees the drain flag, or the draining server sees the
  // idle mark and interrupts the read that follows.
  idle_.store(true);
  if (Draining()) {
    idle_.store(false);
    return false;
  }
  return true;
}

void Conn::MarkWaiting() {
  idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  waiting_.store(true);
}

std::string Conn::tls_version() const { return tls() ? SSL_get_version(ssl_) : ""; }

bool Conn::HasPendingInput() const {
  if (fd_ < 0) return false;
  if (ssl_ != nullptr && !tls_failed_ && SSL_pending(ssl_) > 0) return true;
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

bool Conn::HasBufferedInput() const {
  return fd_ >= 0 && ssl_ != nullptr && !tls_failed_ && SSL_pending(ssl_) > 0;
}

bool Conn::PeerClosed() const {
  std::lock_guard<std::mutex> lock(fd_mu_);
  if (fd_ < 0) return true;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Conn::CloseWrite() {
  if (fd_ < 0) return;
  if (ssl_ != nullptr && !tls_failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

void Conn::LingeringClose(base::Duration max_wait, size_t max_bytes) {
  if (fd_ < 0) return;
  CloseWrite();
  const Deadline until = Clock::now() + std::chrono::duration_cast<Clock::duration>(max_wait);
  if (read_deadline_ == kNoDeadline || read_deadline_ > until) read_deadline_ = until;
  char buf[16384];
  size_t dropped = 0;
  while (dropped < max_bytes) {
    auto n = Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    dropped += *n;
  }
  Close();
}

void Conn::Close() {
  std::lock_guard<std::mutex> lock(fd_mu_);
  if (fd_ < 0) return;
  if (ssl_ != nullptr && !tls_failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::close(fd_);
  fd_ = -1;
}

void Conn::Interrupt() {
  std::lock_guard<std::mutex> lock(fd_mu_);
  interrupted_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void Conn::Abort() {
  std::lock_guard<std::mutex> lock(fd_mu_);
  interrupted_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace vt::net
