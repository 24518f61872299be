#include "outbound/deliverer.h"

#include "base/log.h"
#include "base/strings.h"
#include "net/addr.h"
#include "net/dial.h"
#include "outbound/smtp_client.h"

namespace vt::outbound {
namespace {

using namespace std::chrono_literals;

// A failure at one host never makes the whole attempt permanent.
base::Error Temporary(const base::Error& err, std::string_view step) {
  return base::Error(base::ErrorCode::kUnavailable, std::string(step) + ": " + err.message());
}

}  // namespace

base::Duration Backoff(int64_t n) {
  switch (n) {
    case 1: return 1min;
    case 2: return 5min;
    case 3: return 30min;
    case 4: return 2h;
    case 5: return 6h;
    default: return 24h;
  }
}

base::Result<std::unique_ptr<Deliverer>> Deliverer::New(Queue& queue, const base::Clock& clock,
                                                        MXLookup lookup,
                                                        DelivererOptions options,
                                                        Bouncer* bouncer) {
  if (!options.tls) {
    VT_ASSIGN_OR_RETURN(options.tls, net::TLSContext::NewClient({}));
  }
  return std::unique_ptr<Deliverer>(
      new Deliverer(queue, clock, std::move(lookup), std::move(options), bouncer));
}

bool Deliverer::DeliverRow(const Queued& row) {
  auto claimed = queue_.MarkInFlight(row.id);
  if (!claimed) {
    base::Logf("[outbound] mark in_flight failed for {}: {}", row.id, claimed.error().message());
    return false;
  }
  if (!*claimed) return false;
  auto st = Deliver(row.raw_message, row.env_from, row.env_to);
  if (st) {
    (void)queue_.MarkDelivered(row.id);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) {
      // Cut short by the shutdown: not a failure of the host, so no attempt is counted.
      (void)queue_.MarkDeferred(row.id, row.attempts, st.error().message(), clock_.Now());
      return true;
    }
  }
  const int64_t n = row.attempts + 1;
  const std::string& error = st.error().message();
  const bool permanent = st.error().Is(base::ErrorCode::kFailedPrecondition);
  if (!permanent && n < options_.max_attempts) {
    const base::Time next = clock_.Now() + Backoff(n);
    (void)queue_.MarkDeferred(row.id, n, error, next);
    base::Logf("[outbound] {} deferred (attempt {}): {} (next at {})", row.env_to, n, error,
               base::FormatRFC3339(next));
    return true;
  }
  (void)queue_.MarkFailed(row.id, n, error);
  base::Logf("[outbound] {} FAILED after {} attempts: {}", row.env_to, n, error);
  if (bouncer_ != nullptr) bouncer_->Bounce(row, error);
  return true;
}

base::Status Deliverer::Deliver(std::string_view message, std::string_view from,
                                std::string_view to) {
  const size_t at = to.rfind('@');
  if (at == std::string_view::npos || at + 1 == to.size()) {
    return base::FailedPrecondition("invalid recipient domain");
  }
  const std::string domain = base::AsciiLower(to.substr(at + 1));
  auto hosts = lookup_(domain);
  if (!hosts) return base::Wrap(hosts.error(), "mx lookup");
  if (hosts->empty()) return base::Unavailable("no MX hosts accepted");
  base::Status last = base::Ok();
  for (const auto& host : *hosts) {
    last = DeliverOnce(host, message, from, to);
    if (last) return last;
    base::Logf("[outbound] {} via {} failed: {}", to, net::JoinHostPort(host, options_.port),
               last.error().message());
  }
  return last;
}

void Deliverer::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  aborted_ = true;
  if (current_ != nullptr) current_->Abort();
}

base::Status Deliverer::DeliverOnce(const std::string& host, std::string_view message,
                                    std::string_view from, std::string_view to) {
  auto conn = net::Dial(net::JoinHostPort(host, options_.port),
                        net::Conn::Clock::now() + options_.dial_timeout);
  if (!conn) return Temporary(conn.error(), "dial");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (aborted_) return base::Unavailable("delivery stopped");
    current_ = conn->get();
  }
  Client client(std::move(*conn), options_.command_timeout);
  auto run = [&]() -> base::Status {
    if (auto st = client.Greeting(); !st) return Temporary(st.error(), "smtp client");
    if (auto st = client.Hello(options_.local_host); !st) return Temporary(st.error(), "HELO");
    if (client.HasExtension("STARTTLS")) {
      if (auto st = client.StartTLS(*options_.tls, host, options_.local_host); !st) {
        return Temporary(st.error(), "STARTTLS");
      }
    }
    if (auto st = client.Mail(from, message); !st) return Temporary(st.error(), "MAIL FROM");
    if (auto st = client.Rcpt(to); !st) return Temporary(st.error(), "RCPT TO");
    if (auto st = client.Data(message); !st) return Temporary(st.error(), "DATA");
    // A host that took the message but fails QUIT counts as a failed attempt.
    if (auto st = client.Quit(); !st) return Temporary(st.error(), "QUIT");
    return base::Ok();
  };
  auto st = run();
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = nullptr;
  }
  client.Close();
  return st;
}

}  // namespace vt::outbound
