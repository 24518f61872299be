/*
 * Carries a queued row through one delivery attempt and writes down what came of it. DeliverRow
 * claims the row, loads the body and calls Deliver, which walks the domain's hosts through
 * DeliverOnce; the error code then decides between deferring and failing. Record writes the
 * outcome, and what the store refuses goes into pending_, from which the journal is derived and
 * which RetryPendingMarks works off later. Two locks have separate duties: mu_ covers the abort
 * flag and the running connection, pending_mu_ the unrecorded outcomes.
 */
#include "outbound/deliverer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/addr.h"
#include "net/dial.h"
#include "outbound/smtp_client.h"

namespace vt::outbound {
namespace {

using namespace std::chrono_literals;

// A failure at one host never makes the whole attempt permanent.
base::Error Temporary(const base::Error &err, std::string_view step) {
  // Whatever code came in, kUnavailable goes out, so DeliverRow defers the row while attempts
  // remain.
  return base::Error(base::ErrorCode::kUnavailable, std::string(step) + ": " + err.message());
}

// A 5xx reply to RCPT or DATA refuses this recipient or this message for good.
base::Error Refusal(const base::Error &err, std::string_view step) {
  // Only kFailedPrecondition keeps its permanent meaning; a timeout or lost connection at the same
  // step becomes kUnavailable.
  return base::Error(err.Is(base::ErrorCode::kFailedPrecondition)
                         ? base::ErrorCode::kFailedPrecondition
                         : base::ErrorCode::kUnavailable,
                     std::string(step) + ": " + err.message());
}

// The system's host name; "localhost" when it has none.
std::string SystemHostName() {
  // The last byte is held back and stays zero, since gethostname need not terminate a name it cuts
  // short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// A missing journal is the normal case and means no ids. An unreadable one is logged and gives
// none either, so it does not keep the deliverer from starting.
std::vector<std::string> ReadJournal(const std::string &path) {
  std::vector<std::string> ids;
  if (path.empty() || !base::FileExists(path)) return ids;
  auto text = base::ReadFile(path);
  if (!text) {
    base::Logf("[outbound] sent journal unreadable: {}", text.error().message());
    return ids;
  }
  for (const auto &line : base::Split(*text, '\n')) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

}  // namespace

std::string HeloName(std::string_view host) {
  const std::string h(host);
  // The buffer has the size of an IPv6 address and so also holds the 4 bytes of an IPv4 one.
  unsigned char buf[sizeof(struct in6_addr)];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) {
    if (h == "0.0.0.0") return SystemHostName();
    return "[" + h + "]";
  }
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    // The parsed bytes are compared, not the text, so "::" and "0:0:0:0:0:0:0:0" both count as the
    // any-address.
    if (IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const struct in6_addr *>(buf))) {
      return SystemHostName();
    }
    return "[IPv6:" + h + "]";
  }
  if (h.empty()) return SystemHostName();
  return h;
}

base::Duration Backoff(int64_t n) {
  // With the default of 7 attempts the waits for n = 1 to 6 are used, 32 h 36 min in total; the
  // seventh failure is final and has no wait.
  switch (n) {
    case 1:
      return 1min;
    case 2:
      return 5min;
    case 3:
      return 30min;
    case 4:
      return 2h;
    case 5:
      return 6h;
    default:
      return 24h;
  }
}

base::Result<std::unique_ptr<Deliverer>> Deliverer::New(Queue &queue, const base::Clock &clock,
                                                        MXLookup lookup, DelivererOptions options,
                                                        Bouncer *bouncer) {
  if (!options.tls) {
    VT_ASSIGN_OR_RETURN(options.tls, net::TLSContext::NewClient({}));
  }
  auto d = std::unique_ptr<Deliverer>(
      new Deliverer(queue, clock, std::move(lookup), std::move(options), bouncer));
  // No other thread has the object yet; the lock satisfies the guard declared on pending_.
  base::MutexLock lock(d->pending_mu_);
  for (auto &id : ReadJournal(d->options_.sent_journal)) {
    // An id is enough here, because recording a delivery uses no other field of the mark.
    d->pending_.push_back(Mark{Mark::Kind::kDelivered, std::move(id)});
  }
  return d;
}

bool Deliverer::DeliverRow(const Queued &row) {
  auto claimed = queue_.MarkInFlight(row.id);
  if (!claimed) {
    base::Logf("[outbound] mark in_flight failed for {}: {}", row.id, claimed.error().message());
    return false;
  }
  if (!*claimed) return false;
  // The body is read for this attempt alone: the worker holds one message at a time.
  Queued loaded = row;
  base::Status st = queue_.LoadBody(loaded);
  // A body that cannot be loaded takes the same path as a failed delivery and counts as an
  // attempt.
  if (st) st = Deliver(loaded.raw_message, row.env_from, row.env_to);
  // Success is handled before the abort flag is read, so a message the peer took during a shutdown
  // is still recorded as delivered.
  if (st) {
    Record(Mark{Mark::Kind::kDelivered, row.id});
    return true;
  }
  bool aborted = false;
  {
    base::MutexLock lock(mu_);
    aborted = aborted_;
  }
  if (aborted) {
    // Cut short by the shutdown: not a failure of the host, so no attempt is
    // counted.
    Record(Mark{Mark::Kind::kDeferred, row.id, row.attempts, st.error().message(), clock_.Now()});
    return true;
  }
  const int64_t n = row.attempts + 1;
  const std::string &error = st.error().message();
  const bool permanent = st.error().Is(base::ErrorCode::kFailedPrecondition);
  // With max_attempts 7, a row with 5 earlier attempts gets n = 6 and is deferred by 24 h; with 6
  // it gets n = 7 and fails. A permanent error fails at any count.
  if (!permanent && n < options_.max_attempts) {
    const base::Time next = clock_.Now() + Backoff(n);
    Record(Mark{Mark::Kind::kDeferred, row.id, n, error, next});
    base::Logf("[outbound] {} deferred (attempt {}): {} (next at {})", row.env_to, n, error,
               base::FormatRFC3339(next));
    return true;
  }
  Record(Mark{Mark::Kind::kFailed, row.id, n, error});
  base::Logf("[outbound] {} FAILED after {} attempts: {}", row.env_to, n, error);
  // The loaded copy is passed because the report quotes header lines from the message text.
  if (bouncer_ != nullptr) bouncer_->Bounce(loaded, error);
  return true;
}

base::Status Deliverer::Apply(const Mark &m) {
  switch (m.kind) {
    case Mark::Kind::kDelivered:
      return queue_.MarkDelivered(m.id);
    case Mark::Kind::kDeferred:
      return queue_.MarkDeferred(m.id, m.attempts, m.error, m.next_attempt);
    case Mark::Kind::kFailed:
      return queue_.MarkFailed(m.id, m.attempts, m.error);
  }
  return base::Internal("unknown outcome");
}

// The pause grows with the try: with 3 tries and 50 ms it waits 50 ms, then 100 ms, and does not
// wait after the last. The empty stop token cannot be triggered, so a shutdown does not shorten
// these pauses. The lock is taken after the loop, so it is not held while sleeping.
void Deliverer::Record(Mark mark) {
  for (int i = 1;; ++i) {
    auto st = Apply(mark);
    if (st) return;
    base::Logf("[outbound] recording the outcome of {} failed (try {} of {}): {}", mark.id, i,
               options_.mark_tries, st.error().message());
    if (i >= options_.mark_tries) break;
    if (options_.mark_retry_pause > base::Duration::zero()) {
      clock_.SleepUntil(clock_.Monotonic() + options_.mark_retry_pause * i, std::stop_token());
    }
  }
  base::Logf("[outbound] outcome of {} kept to be recorded on the next pass", mark.id);
  base::MutexLock lock(pending_mu_);
  const bool delivered = mark.kind == Mark::Kind::kDelivered;
  pending_.push_back(std::move(mark));
  // Only deliveries change the journal; it exists to prevent a second sending, which the other
  // outcomes do not risk.
  if (delivered) WriteJournal();
}

std::vector<std::string> Deliverer::RetryPendingMarks() {
  base::MutexLock lock(pending_mu_);
  std::vector<std::string> unrecorded;
  if (pending_.empty()) return unrecorded;
  std::vector<Mark> left;
  bool journal_changed = false;
  for (auto &m : pending_) {
    // Apply is called directly, one try per mark: Record would take pending_mu_, which is already
    // held here.
    auto st = Apply(m);
    if (st) {
      base::Logf("[outbound] outcome of {} recorded", m.id);
      journal_changed |= m.kind == Mark::Kind::kDelivered;
      continue;
    }
    // The id is copied before the next line moves the mark away.
    if (m.kind == Mark::Kind::kDelivered) unrecorded.push_back(m.id);
    left.push_back(std::move(m));
  }
  if (!left.empty()) {
    base::Logf("[outbound] {} outcome(s) still not recorded", left.size());
  }
  // The list must be replaced before the journal is written, since WriteJournal reads pending_.
  pending_ = std::move(left);
  if (journal_changed) WriteJournal();
  return unrecorded;
}

void Deliverer::WriteJournal() {
  const std::string &path = options_.sent_journal;
  if (path.empty()) return;
  std::string text;
  for (const auto &m : pending_) {
    if (m.kind == Mark::Kind::kDelivered) text += m.id + "\n";
  }
  base::Status st = base::Ok();
  // With no delivered marks left the file is removed rather than written empty; that it is already
  // absent is no error.
  if (!text.empty()) {
    st = base::WriteFileAtomic(path, text, 0600);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    st = base::OSError("remove", path, errno);
  }
  if (!st) {
    base::Logf(
        "[outbound] sent journal not written, a restart may send these "
        "again: {}",
        st.error().message());
  }
}

base::Status Deliverer::Deliver(std::string_view message, std::string_view from,
                                std::string_view to) {
  // The last "@" separates the domain, as a quoted local part may contain one itself. An address
  // without a domain, such as "user@", is a permanent error, since retrying cannot change it.
  const size_t at = to.rfind('@');
  if (at == std::string_view::npos || at + 1 == to.size()) {
    return base::FailedPrecondition("invalid recipient domain");
  }
  const std::string domain = base::AsciiLower(to.substr(at + 1));
  auto hosts = lookup_(domain);
  if (!hosts) return base::Wrap(hosts.error(), "mx lookup");
  if (hosts->empty()) return base::Unavailable("no MX hosts accepted");
  base::Status last = base::Ok();
  std::optional<base::Error> refused;  // the last permanent refusal
  for (const auto &host : *hosts) {
    last = DeliverOnce(host, message, from, to);
    if (last) return last;
    base::Logf("[outbound] {} via {} failed: {}", to, net::JoinHostPort(host, options_.port),
               last.error().message());
    // A refusal does not end the loop, as another host may still accept. If the first host answers
    // RCPT with 550 and the second cannot be reached, the 550 is returned and the row fails at
    // once instead of being deferred.
    if (last.error().Is(base::ErrorCode::kFailedPrecondition)) refused = last.error();
  }
  if (refused) return *refused;
  return last;
}

void Deliverer::Abort() {
  base::MutexLock lock(mu_);
  aborted_ = true;
  // Holding mu_ keeps the connection alive during this call: DeliverOnce clears current_ under the
  // same lock before it closes and destroys the client.
  if (current_ != nullptr) current_->Abort();
}

base::Status Deliverer::DeliverOnce(const std::string &host, std::string_view message,
                                    std::string_view from, std::string_view to) {
  auto conn = net::Dial(net::JoinHostPort(host, options_.port),
                        net::Conn::Clock::now() + options_.dial_timeout);
  if (!conn) return Temporary(conn.error(), "dial");
  {
    base::MutexLock lock(mu_);
    // Checking the flag and publishing the connection under one lock leaves no gap: Abort either
    // finds current_ set or is noticed here. An abort during the dial takes effect at this point.
    if (aborted_) return base::Unavailable("delivery stopped");
    current_ = conn->get();
  }
  Client client(std::move(*conn), options_.command_timeout);
  const std::string helo = HeloName(options_.local_host);
  auto run = [&]() -> base::Status {
    if (auto st = client.Greeting(); !st) return Temporary(st.error(), "smtp client");
    if (auto st = client.Hello(helo); !st) return Temporary(st.error(), "HELO");
    if (client.HasExtension("STARTTLS")) {
      // A failed upgrade ends the attempt at this host; the message is not sent unencrypted
      // instead.
      if (auto st = client.StartTLS(*options_.tls, host, helo); !st) {
        return Temporary(st.error(), "STARTTLS");
      }
    }
    // A 5xx reply to MAIL FROM stays temporary, unlike one to the steps wrapped in Refusal below.
    if (auto st = client.Mail(from, message); !st) return Temporary(st.error(), "MAIL FROM");
    if (auto st = client.Rcpt(to); !st) return Refusal(st.error(), "RCPT TO");
    if (auto st = client.DataStart(); !st) return Refusal(st.error(), "DATA");
    if (auto st = client.DataWrite(message); !st) return Temporary(st.error(), "DATA write");
    if (auto st = client.DataEnd(); !st) return Refusal(st.error(), "DATA close");
    // The peer has taken the message: that is the outcome, whatever QUIT
    // answers, so the message is never sent a second time for a failed QUIT.
    if (auto st = client.Quit(); !st) {
      base::Logf("[outbound] {} via {}: QUIT after the message was taken: {}", to, host,
                 st.error().message());
    }
    return base::Ok();
  };
  auto st = run();
  {
    base::MutexLock lock(mu_);
    // Each return inside the lambda leads here, so current_ is cleared however the conversation
    // ended.
    current_ = nullptr;
  }
  client.Close();
  return st;
}

}  // namespace vt::outbound
