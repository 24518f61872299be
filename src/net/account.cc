/*
 * Keeps running totals of what peers hold, per address, user and owner and node-wide, and admits a
 * connection, bytes or a session only while the caps leave room. The totals and maps sit behind
 * one mutex; the event counts are atomics read without it. Each take must be matched by a release
 * with the same keys: ByteCharge and SessionCharge remember those keys and release on Reset, which
 * their destructors call. Released bytes wake takers waiting for room. PeerDeadlines turns the
 * limits' durations into points in time and reports which unit ran out.
 */
#include "net/account.h"

#include <algorithm>

#include "base/fair_share.h"
#include "base/invariant.h"

namespace vt::net {

Account::Account(AccountLimits limits) : limits_(limits) {}

bool Account::TakeConnection(std::string_view host, size_t over, const char** why) {
  base::MutexLock lock(mu_);
  auto it = hosts_.find(std::string(host));
  const char* refused = nullptr;
  // The address cap is tested first, so its reason wins when both caps are reached, and `over`
  // does not relax it. The node-wide cap counts as at least 1: a limit of 0 still admits one
  // connection.
  if (limits_.connections_per_address > 0 && it != hosts_.end() &&
      it->second.connections >= limits_.connections_per_address) {
    refused = "too many connections from this address";
  } else if (connections_ >= std::max<size_t>(limits_.connections, 1) + over) {
    refused = "too many connections";
  }
  if (refused != nullptr) {
    refused_connections_.fetch_add(1, std::memory_order_relaxed);
    if (why != nullptr) *why = refused;
    return false;
  }
  // The entry is created only after both checks, so a refused address leaves nothing in the map.
  if (it == hosts_.end()) it = hosts_.emplace(std::string(host), PerHost{}).first;
  ++it->second.connections;
  ++connections_;
  return true;
}

void Account::ReleaseConnection(std::string_view host) {
  base::MutexLock lock(mu_);
  auto it = hosts_.find(std::string(host));
  // A connection released twice (or never taken) would free a place another one holds.
  VT_INVARIANT(it != hosts_.end() && it->second.connections > 0 && connections_ > 0,
               "account connection released twice");
  // The counters are unsigned, so each decrement has its own guard against wrapping below zero.
  if (it != hosts_.end() && it->second.connections > 0) --it->second.connections;
  if (connections_ > 0) --connections_;
  DropIfEmptyLocked(host);
}

void Account::CountReclaimed() { reclaimed_connections_.fetch_add(1, std::memory_order_relaxed); }

void Account::CountRefusedConnection() {
  refused_connections_.fetch_add(1, std::memory_order_relaxed);
}

void Account::CountRefusedBody() { refused_bodies_.fetch_add(1, std::memory_order_relaxed); }

// `h` is null for an address that holds nothing. Testing `n` against the cap first keeps the
// subtraction from wrapping, and subtracting instead of adding keeps a huge `n` from overflowing.
bool Account::FitsLocked(const PerHost* h, size_t n, Standing standing) const {
  const size_t host_bytes = h != nullptr ? h->bytes : 0;
  if (limits_.bytes_per_address > 0 &&
      (n > limits_.bytes_per_address || host_bytes > limits_.bytes_per_address - n)) {
    return false;
  }
  const size_t held = bytes_;
  auto within = [&](size_t room) { return n <= room && held <= room - n; };
  const size_t all = limits_.bytes;
  const size_t login_reserve = std::min(all, limits_.bytes_login_reserve);
  switch (standing) {
    // With 128 MiB in all, 8 kept for logins and 3 of those in use, the room is 128 - (8 - 3) =
    // 123 MiB. Once logins hold 8 or more, it is the full 128.
    case Standing::kTrusted:
      // The logins' part not in use stays theirs: a signed-in peer's bodies filling the rest
      // must not keep another user from signing in.
      return within(all - (login_reserve - std::min(login_reserve, login_bytes_)));
    // Say 128 MiB in all, 32 kept for trusted peers, 8 for logins, and 100 held, 3 of them by
    // logins. A 1 MiB login body misses the first room of 96, but passes the second test: 3 + 1 is
    // within 8 and 101 within 128.
    case Standing::kLogin:
      // What anonymous peers may take and the logins' own part, which no other body takes.
      return within(all - std::min(all, limits_.bytes_trusted_reserve)) ||
             (n <= login_reserve && login_bytes_ <= login_reserve - n && within(all));
    case Standing::kAnonymous:
      break;
  }
  // Both reserves come off: 128 - (32 + 8) = 88 MiB. Reserves larger than the whole leave a room
  // of 0 instead of wrapping.
  return within(all - std::min(all, limits_.bytes_trusted_reserve + login_reserve));
}

bool Account::TakeBytes(std::string_view host, size_t n, Standing standing) {
  // The zero time point means no waiting.
  return TakeBytesBy(host, n, standing, Clock::time_point{});
}

bool Account::TakeBytesBy(std::string_view host, size_t n, Standing standing,
                          Clock::time_point deadline) {
  if (n == 0) return true;
  base::MutexLock lock(mu_);
  const std::string key(host);
  // Looks the host up anew on each call, because waiting releases the mutex and another thread may
  // meanwhile erase or add the entry.
  auto fits = [&]() VT_REQUIRES(mu_) {
    auto it = hosts_.find(key);
    return FitsLocked(it == hosts_.end() ? nullptr : &it->second, n, standing);
  };
  // The wait returns the predicate's last value, so bytes freed just as the deadline passes still
  // count. A whole wait that fails adds one refusal.
  if (!fits() &&
      (deadline == Clock::time_point{} || !freed_.wait_until(lock.native(), deadline, fits))) {
    refused_bytes_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  hosts_[key].bytes += n;
  bytes_ += n;
  if (standing == Standing::kLogin) login_bytes_ += n;
  return true;
}

// `standing` must be the one the bytes were taken at, or login_bytes_ drifts from what logins
// really hold.
void Account::ReleaseBytes(std::string_view host, size_t n, Standing standing) {
  if (n == 0) return;
  {
    base::MutexLock lock(mu_);
    auto it = hosts_.find(std::string(host));
    // More bytes released than were taken would free room that other connections hold.
    VT_INVARIANT(it != hosts_.end() && it->second.bytes >= n && bytes_ >= n,
                 "account bytes released twice");
    if (it != hosts_.end()) it->second.bytes -= std::min(n, it->second.bytes);
    bytes_ -= std::min(n, bytes_);
    if (standing == Standing::kLogin) login_bytes_ -= std::min(n, login_bytes_);
    DropIfEmptyLocked(host);
  }
  // Waiters want different amounts for different hosts, so all are woken and each tests again;
  // waking one could pick a waiter that still does not fit. The mutex is already released, so they
  // need not block on it.
  freed_.notify_all();
}

void Account::DropIfEmptyLocked(std::string_view host) {
  auto it = hosts_.find(std::string(host));
  if (it != hosts_.end() && it->second.connections == 0 && it->second.bytes == 0 &&
      it->second.sessions == 0) {
    hosts_.erase(it);
  }
}

bool Account::TakeSession(std::string_view user, std::string_view host, const char** why,
                          std::string_view owner) {
  base::MutexLock lock(mu_);
  const std::string user_key(user), host_key(host), owner_key(owner);
  auto h = hosts_.find(host_key);
  auto u = user_sessions_.find(user_key);
  auto o = owner.empty() ? owner_sessions_.end() : owner_sessions_.find(owner_key);
  // Zero marks an owner not yet in the map. The share test below then counts it as one more owner:
  // with two owners holding sessions, a newcomer is judged among three.
  const size_t owner_held = o == owner_sessions_.end() ? 0 : o->second;
  const char* refused = nullptr;
  if (limits_.sessions_per_user > 0 && u != user_sessions_.end() &&
      u->second >= limits_.sessions_per_user) {
    refused = "too many sessions of this user";
  } else if (limits_.sessions_per_address > 0 && h != hosts_.end() &&
             h->second.sessions >= limits_.sessions_per_address) {
    refused = "too many sessions from this address";
  } else if (limits_.sessions > 0 && sessions_ >= limits_.sessions) {
    refused = "too many sessions";
  } else if (!owner.empty() &&
             !base::MayTakeShare(limits_.sessions, sessions_, owner_held,
                                 owner_sessions_.size() + (owner_held == 0 ? 1 : 0))) {
    refused = "too many sessions of this owner's mailboxes";
  }
  if (refused != nullptr) {
    refused_sessions_.fetch_add(1, std::memory_order_relaxed);
    if (why != nullptr) *why = refused;
    return false;
  }
  // Nothing is changed until every cap has passed, so a refusal needs no undoing.
  ++hosts_[host_key].sessions;
  ++user_sessions_[user_key];
  if (!owner.empty()) ++owner_sessions_[owner_key];
  ++sessions_;
  return true;
}

void Account::ReleaseSession(std::string_view user, std::string_view host, std::string_view owner) {
  base::MutexLock lock(mu_);
  if (auto o = owner.empty() ? owner_sessions_.end() : owner_sessions_.find(std::string(owner));
      o != owner_sessions_.end()) {
    // Erasing at zero keeps the map's size equal to the number of owners now holding sessions,
    // which TakeSession passes to the share test.
    if (--o->second == 0) owner_sessions_.erase(o);
  }
  if (auto h = hosts_.find(std::string(host)); h != hosts_.end() && h->second.sessions > 0) {
    --h->second.sessions;
  }
  if (auto u = user_sessions_.find(std::string(user)); u != user_sessions_.end()) {
    if (--u->second == 0) user_sessions_.erase(u);
  }
  if (sessions_ > 0) --sessions_;
  DropIfEmptyLocked(host);
}

size_t Account::sessions() const {
  base::MutexLock lock(mu_);
  return sessions_;
}

void Account::CountExpired(Unit unit) {
  // The enum value is the index, so expired_ needs a slot for each Unit.
  expired_[static_cast<int>(unit)].fetch_add(1, std::memory_order_relaxed);
}

AccountCounters Account::counters() const {
  // Each count is loaded on its own, so the result may mix slightly different moments.
  AccountCounters c;
  c.refused_connections = refused_connections_.load(std::memory_order_relaxed);
  c.reclaimed_connections = reclaimed_connections_.load(std::memory_order_relaxed);
  c.refused_bytes = refused_bytes_.load(std::memory_order_relaxed);
  c.refused_sessions = refused_sessions_.load(std::memory_order_relaxed);
  c.refused_bodies = refused_bodies_.load(std::memory_order_relaxed);
  c.expired_handshakes = expired_[static_cast<int>(Unit::kHandshake)].load();
  c.expired_heads = expired_[static_cast<int>(Unit::kHead)].load();
  c.expired_logins = expired_[static_cast<int>(Unit::kLogin)].load();
  return c;
}

size_t Account::connections() const {
  base::MutexLock lock(mu_);
  return connections_;
}

size_t Account::bytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

size_t Account::bytes_of(std::string_view host) const {
  base::MutexLock lock(mu_);
  auto it = hosts_.find(std::string(host));
  return it == hosts_.end() ? 0 : it->second.bytes;
}

bool ByteCharge::GrowTo(Account* account, std::string_view host, size_t total, Standing standing,
                        Account::Clock::time_point deadline) {
  if (account == nullptr || total <= held_) return true;
  if (account_ != nullptr && (account_ != account || host_ != host)) Reset();
  // Only the difference is charged: growing from 10 to 25 bytes takes 15. After the Reset above,
  // held_ is 0 and the whole total is taken.
  if (!account->TakeBytesBy(host, total - held_, standing, deadline)) return false;
  account_ = account;
  host_ = std::string(host);
  if (standing == Standing::kLogin) login_held_ += total - held_;
  held_ = total;
  return true;
}

void ByteCharge::Reset() {
  if (account_ != nullptr && held_ > 0) {
    // A charge may have grown at different standings: 4 bytes as a login, then up to 10 as
    // trusted, go back as 6 and 4. A part of zero returns at once.
    account_->ReleaseBytes(host_, held_ - login_held_);
    account_->ReleaseBytes(host_, login_held_, Standing::kLogin);
  }
  account_ = nullptr;
  held_ = 0;
  login_held_ = 0;
}

bool SessionCharge::Take(Account* account, std::string_view user, std::string_view host,
                         const char** why, std::string_view owner) {
  Reset();
  if (account == nullptr) return true;
  if (!account->TakeSession(user, host, why, owner)) return false;
  account_ = account;
  user_ = std::string(user);
  host_ = std::string(host);
  owner_ = std::string(owner);
  return true;
}

void SessionCharge::Reset() {
  if (account_ != nullptr) account_->ReleaseSession(user_, host_, owner_);
  // Clearing the account makes a second Reset do nothing, so the session is released once.
  account_ = nullptr;
}

PeerDeadlines::PeerDeadlines(Account* account, base::Duration idle, Clock::time_point start)
    : account_(account),
      idle_(idle),
      login_by_(account != nullptr
                    ? start + std::chrono::duration_cast<Clock::duration>(account->limits().login)
                    : Clock::time_point::max()) {}

PeerDeadlines::Clock::time_point PeerDeadlines::WithLogin(Clock::time_point d,
                                                          std::optional<Unit> unit) {
  // On a tie the login deadline is the one reported.
  if (!logged_in_ && login_by_ <= d) {
    d = login_by_;
    unit = Unit::kLogin;
  }
  last_ = unit;
  return d;
}

PeerDeadlines::Clock::time_point PeerDeadlines::NextWait(bool line_begun) {
  const auto now = Clock::now();
  Clock::time_point d = now + std::chrono::duration_cast<Clock::duration>(idle_);
  std::optional<Unit> unit;
  if (!line_begun) {
    line_since_ = Clock::time_point{};
  } else if (account_ != nullptr) {
    // The start is kept across waits, so a peer sending byte by byte gains no time: with a 10 s
    // head limit, a line first seen at 0 s still ends at 10 s when waited for again at 7 s.
    if (line_since_ == Clock::time_point{}) line_since_ = now;
    const auto head =
        line_since_ + std::chrono::duration_cast<Clock::duration>(account_->limits().head);
    if (head < d) {
      d = head;
      unit = Unit::kHead;
    }
  }
  return WithLogin(d, unit);
}

PeerDeadlines::Clock::time_point PeerDeadlines::Handshake() {
  const base::Duration limit = account_ != nullptr ? account_->limits().handshake : idle_;
  return WithLogin(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit),
                   account_ != nullptr ? std::optional<Unit>(Unit::kHandshake) : std::nullopt);
}

// Can only shorten the deadline, and has no effect once logged_in_ is set.
void PeerDeadlines::LoginBy(Clock::time_point by) { login_by_ = std::min(login_by_, by); }

std::optional<Unit> PeerDeadlines::CountExpiry() {
  if (last_ && account_ != nullptr) account_->CountExpired(*last_);
  return last_;
}

}  // namespace vt::net
