// Account charges what the peers of the node's servers hold: connections and buffered bytes,
// per client address and node-wide, with a part of each kept for trusted peers (signed-in
// sessions, the node's own probes) that anonymous ones never take. It also holds the deadline
// of each unit a peer must finish (a TLS handshake, a request head or command line, a login)
// and counts what it refused or cut, for /metrics. One Account may serve several listeners
// (HTTP, SMTP, IMAP, FTP); it must outlive every server and charge that uses it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/time.h"

namespace vt::net {

// Whether a peer has proven anything: an anonymous peer may take only what is not kept for
// trusted ones. kLogin is an anonymous peer on its way to signing in (a login's small body): it
// may also take the part kept for logins, which other anonymous peers never reach.
enum class Standing { kAnonymous, kLogin, kTrusted };

struct AccountLimits {
  // Connections held at once, node-wide and per client address (0: no cap of its own).
  size_t connections = 4096;
  size_t connections_per_address = 256;
  // Bytes buffered for peers at once (bodies, literals, chunks read whole).
  size_t bytes = size_t{128} << 20;
  size_t bytes_per_address = size_t{32} << 20;
  // The part of `bytes` only trusted peers may take.
  size_t bytes_trusted_reserve = size_t{32} << 20;
  // The part of `bytes` only logins may take: the trusted peers' bodies leave what logins do not
  // hold of it (a login body is small, so every connection may carry one within a few MiB).
  size_t bytes_login_reserve = 0;
  // Signed-in sessions held at once, node-wide, per user and per client address (0: no cap of
  // its own); each such session may keep a thread and its bytes in flight.
  size_t sessions = 0;
  size_t sessions_per_user = 0;
  size_t sessions_per_address = 0;
  // The deadlines of the units a peer must finish, each counted from the unit's start.
  base::Duration handshake = std::chrono::seconds(5);
  base::Duration head = std::chrono::seconds(10);  // a request head, a command line
  base::Duration login = std::chrono::seconds(60);
};

// The units whose deadline can pass.
enum class Unit { kHandshake, kHead, kLogin };

struct AccountCounters {
  uint64_t refused_connections = 0;    // over a connection cap
  uint64_t reclaimed_connections = 0;  // closed to make room for a newcomer
  uint64_t refused_bytes = 0;          // charges refused (each counted once)
  uint64_t refused_streams = 0;        // event streams over a user's cap (filled by HTTP)
  uint64_t refused_passive_ports = 0;  // FTP passive ports over a share (filled by FTP)
  uint64_t refused_sessions = 0;       // signed-in sessions over a cap
  uint64_t refused_bodies = 0;         // bodies over their route's cap (filled by HTTP)
  uint64_t expired_handshakes = 0;
  uint64_t expired_heads = 0;
  uint64_t expired_logins = 0;
};

class Account {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Account(AccountLimits limits = {});
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const AccountLimits& limits() const { return limits_; }

  // Connections. TakeConnection fails (and counts a refusal) when `host` or the node is at its
  // cap; `over` lets a caller that has just closed another connection to make room go that many
  // over the node-wide cap until that one has gone. Why it refused goes to *why when set.
  bool TakeConnection(std::string_view host, size_t over = 0, const char** why = nullptr);
  void ReleaseConnection(std::string_view host);
  void CountReclaimed();
  // Counts a connection refused by a protocol's own rule (a rate of connections per minute).
  void CountRefusedConnection();
  // Counts a request body refused for its size (over what its route takes).
  void CountRefusedBody();

  // Buffered bytes. TakeBytes takes `n` more bytes for `host` at once or fails (and counts
  // a refusal); TakeBytesBy waits until `deadline` for them to be given back by others.
  // ReleaseBytes gives back bytes taken at `standing` (only kLogin differs from the others).
  bool TakeBytes(std::string_view host, size_t n, Standing standing);
  bool TakeBytesBy(std::string_view host, size_t n, Standing standing, Clock::time_point deadline);
  void ReleaseBytes(std::string_view host, size_t n, Standing standing = Standing::kAnonymous);

  // Signed-in sessions. TakeSession fails (and counts a refusal) when `user`, `host` or the
  // node is at its cap, or when `owner` (the tenant of `user`; empty: none) may take no more of
  // the node's cap by base::MayTakeShare, saying why in *why when set.
  bool TakeSession(std::string_view user, std::string_view host, const char** why = nullptr,
                   std::string_view owner = "");
  void ReleaseSession(std::string_view user, std::string_view host, std::string_view owner = "");
  size_t sessions() const;

  // Counts a unit whose deadline passed.
  void CountExpired(Unit unit);

  AccountCounters counters() const;
  size_t connections() const;
  size_t bytes() const;
  size_t bytes_of(std::string_view host) const;

 private:
  struct PerHost {
    size_t connections = 0;
    size_t bytes = 0;
    size_t sessions = 0;
  };
  bool FitsLocked(const PerHost* h, size_t n, Standing standing) const VT_REQUIRES(mu_);
  void DropIfEmptyLocked(std::string_view host) VT_REQUIRES(mu_);

  const AccountLimits limits_;
  mutable base::Mutex mu_;
  std::condition_variable freed_;
  std::unordered_map<std::string, PerHost> hosts_ VT_GUARDED_BY(mu_);
  size_t connections_ VT_GUARDED_BY(mu_) = 0;
  size_t bytes_ VT_GUARDED_BY(mu_) = 0;
  size_t login_bytes_ VT_GUARDED_BY(mu_) = 0;  // of bytes_, taken at Standing::kLogin
  std::unordered_map<std::string, size_t> user_sessions_ VT_GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> owner_sessions_ VT_GUARDED_BY(mu_);
  size_t sessions_ VT_GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> refused_connections_{0};
  std::atomic<uint64_t> reclaimed_connections_{0};
  std::atomic<uint64_t> refused_bytes_{0};
  std::atomic<uint64_t> refused_sessions_{0};
  std::atomic<uint64_t> refused_bodies_{0};
  std::atomic<uint64_t> expired_[3] = {};
};

// Bytes of one peer's unit (a body, a literal) charged to an Account; given back when it goes.
class ByteCharge {
 public:
  ByteCharge() = default;
  ~ByteCharge() { Reset(); }
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;

  // Grows the charge to at least `total` bytes, waiting until `deadline` for them; false (and
  // unchanged) when they cannot be had. Always true without an account.
  bool GrowTo(Account* account, std::string_view host, size_t total, Standing standing,
              Account::Clock::time_point deadline);
  void Reset();
  size_t held() const { return held_; }

 private:
  Account* account_ = nullptr;
  std::string host_;
  size_t held_ = 0;
  size_t login_held_ = 0;  // of held_, taken at Standing::kLogin
};

// One signed-in session charged to an Account; given back when it goes.
class SessionCharge {
 public:
  SessionCharge() = default;
  ~SessionCharge() { Reset(); }
  SessionCharge(const SessionCharge&) = delete;
  SessionCharge& operator=(const SessionCharge&) = delete;

  // Takes the session for `user` from `host`; false (and nothing held) when a cap refuses it.
  // Always true without an account. A charge already held is given back first.
  bool Take(Account* account, std::string_view user, std::string_view host,
            const char** why = nullptr, std::string_view owner = "");
  void Reset();

 private:
  Account* account_ = nullptr;
  std::string user_;
  std::string host_;
  std::string owner_;
};

// The deadlines of one connection of a line protocol (SMTP, IMAP, FTP) while its thread waits for
// the peer, from the limits of an account: each wait lasts at most `idle`; a command line whose
// first bytes have come is complete within the account's `head`; a TLS handshake ends within its
// `handshake`; and until the peer has logged in, all of it ends within the account's `login` of
// the connection's start. Without an account only `idle` applies. Used by the connection's
// thread only; the account must outlive it.
class PeerDeadlines {
 public:
  using Clock = Account::Clock;

  PeerDeadlines(Account* account, base::Duration idle, Clock::time_point start = Clock::now());

  // The read deadline of the next wait for input; `line_begun` when part of a command line is
  // buffered (its head deadline runs from the first wait that saw it).
  Clock::time_point NextWait(bool line_begun);
  // A command line is complete: the next one has a head deadline of its own.
  void LineDone() { line_since_ = Clock::time_point{}; }
  // The deadline of a TLS handshake that starts now.
  Clock::time_point Handshake();
  // Until LoggedIn, the login deadline; `by` may bring it closer (a connection on probation).
  void LoginBy(Clock::time_point by);
  void LoggedIn() { logged_in_ = true; }
  bool logged_in() const { return logged_in_; }
  // After a wait or handshake failed at the last deadline given: counts the unit that ran out on
  // the account and returns it, or nullopt when it was the idle wait alone (nothing counted).
  // Callers that end the connection either way need not look at the result.
  std::optional<Unit> CountExpiry();

 private:
  // `d`, or the login deadline when that comes first; sets last_.
  Clock::time_point WithLogin(Clock::time_point d, std::optional<Unit> unit);

  Account* const account_;
  const base::Duration idle_;
  Clock::time_point login_by_;
  bool logged_in_ = false;
  Clock::time_point line_since_{};  // zero while no command line has begun
  std::optional<Unit> last_;        // the unit of the last deadline given
};

}  // namespace vt::net
