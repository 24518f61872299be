// Deliverer: one delivery attempt of a queued row. It claims the row, looks up
// the recipient domain's mail exchangers, tries them one after another on port
// 25 (plain SMTP, upgraded with STARTTLS whenever the host announces it, the
// certificate verified against the host name), and records the outcome:
// delivered, deferred on the retry schedule, or failed. A row that fails for
// good (the seventh failed attempt, a domain that takes no mail, or a 5xx reply
// to RCPT or DATA) produces a delivery status notification for the sender
// through the Bouncer.
//
// Outcomes are written to the queue at once, delivery first of all (before
// QUIT). A write the store refuses is retried; one that still fails is logged
// and kept to be retried on every later pass, and a delivered row is also named
// in the sent journal (a small file), so that a restart does not hand a message
// the peer has taken to delivery again.
//
// Used by the one worker thread; the queue, clock and bouncer must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/tls.h"
#include "outbound/queue.h"

namespace vt::outbound {

// The wait before the next attempt after the n-th failed one: 1 min, 5 min, 30
// min, 2 h, 6 h, then 24 h.
base::Duration Backoff(int64_t n);

// The hosts for a domain (LookupNetMX in production).
using MXLookup = std::function<base::Result<std::vector<std::string>>(std::string_view domain)>;

// Tells a sender that a message could not be delivered.
class Bouncer {
 public:
  virtual ~Bouncer() = default;
  virtual void Bounce(const Queued &row, std::string_view error) = 0;
};

// The name EHLO gives for the node's `host` (the bind host): an IP address as
// an address literal
// ("[127.0.0.22]", "[IPv6:::1]"), a host name as it is; the any-address gives
// the system's host name.
std::string HeloName(std::string_view host);

struct DelivererOptions {
  std::string local_host = "127.0.0.1";  // the bind host; EHLO names it through HeloName
  int port = 25;
  base::Duration dial_timeout = std::chrono::seconds(30);
  // Each command's reply; bounds a stalled host, so one host cannot hold the
  // worker for ever.
  base::Duration command_timeout = std::chrono::minutes(5);
  int64_t max_attempts = 7;
  // Client TLS settings for STARTTLS; built from the system's trusted roots
  // when null.
  std::shared_ptr<const net::TLSContext> tls;
  // Rows delivered whose mark the store refused, one id a line; empty: not
  // kept.
  std::string sent_journal;
  // Tries of one outcome write before it is kept for the next pass, and the
  // pause between them.
  int mark_tries = 3;
  base::Duration mark_retry_pause = std::chrono::milliseconds(50);
};

class Deliverer {
 public:
  // Fails only when no client TLS context can be built. Ids named in the sent
  // journal are kept as outcomes still to be recorded.
  static base::Result<std::unique_ptr<Deliverer>> New(Queue &queue, const base::Clock &clock,
                                                      MXLookup lookup, DelivererOptions options,
                                                      Bouncer *bouncer);

  // Claims the row and attempts it once; the outcome is recorded in the queue.
  // False when the row could not be claimed (another caller has it, it is no
  // longer due, or the claim failed).
  bool DeliverRow(const Queued &row);
  // One attempt: every host in turn until one takes the message. When all fail:
  // the last 5xx reply to RCPT or DATA (code FailedPrecondition, permanent) if
  // a host gave one, else the last host's error. Errors name the step: "RCPT
  // TO: ", "DATA: ", "DATA write: ", "DATA close: ".
  base::Status Deliver(std::string_view message, std::string_view from, std::string_view to);

  // Writes the outcomes kept from earlier failed writes; the ids of delivered
  // rows still not recorded afterwards (RequeueInFlight must leave them alone).
  std::vector<std::string> RetryPendingMarks();

  // From any thread (shutdown): ends the conversation in progress at once and
  // makes later attempts fail. A row cut short this way goes back to the queue
  // as it was, due at once.
  void Abort();

  // The clock that due times are judged by; the worker times its passes by it
  // too.
  const base::Clock &clock() const { return clock_; }

 private:
  Deliverer(Queue &queue, const base::Clock &clock, MXLookup lookup, DelivererOptions options,
            Bouncer *bouncer)
      : queue_(queue),
        clock_(clock),
        lookup_(std::move(lookup)),
        options_(std::move(options)),
        bouncer_(bouncer) {}
  // One outcome of a row, as it is written to the queue.
  struct Mark {
    enum class Kind { kDelivered, kDeferred, kFailed } kind;
    std::string id;
    int64_t attempts = 0;
    std::string error;
    base::Time next_attempt;
  };

  base::Status DeliverOnce(const std::string &host, std::string_view message, std::string_view from,
                           std::string_view to);
  base::Status Apply(const Mark &mark);
  // Writes the outcome, retrying; keeps it for later passes when every try
  // fails.
  void Record(Mark mark);
  // Rewrites the sent journal from the delivered marks pending.
  void WriteJournal() VT_REQUIRES(pending_mu_);

  Queue &queue_;
  const base::Clock &clock_;
  MXLookup lookup_;
  DelivererOptions options_;
  Bouncer *bouncer_;
  base::Mutex mu_;
  bool aborted_ VT_GUARDED_BY(mu_) = false;
  net::Conn *current_ VT_GUARDED_BY(mu_) = nullptr;  // The connection of the attempt running.
  base::Mutex pending_mu_;
  std::vector<Mark> pending_ VT_GUARDED_BY(pending_mu_);  // Outcomes the store refused so far.
};

}  // namespace vt::outbound
