// Deliverer: one delivery attempt of a queued row. It claims the row, looks up the recipient
// domain's mail exchangers, tries them one after another on port 25 (plain SMTP, upgraded with
// STARTTLS whenever the host announces it, the certificate verified against the host name), and
// records the outcome: delivered, deferred on the retry schedule, or failed. A row that fails for
// good (the seventh failed attempt, or a domain that takes no mail) produces a delivery status
// notification for the sender through the Bouncer.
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
#include "base/result.h"
#include "net/conn.h"
#include "net/tls.h"
#include "outbound/queue.h"

namespace vt::outbound {

// The wait before the next attempt after the n-th failed one: 1 min, 5 min, 30 min, 2 h, 6 h,
// then 24 h.
base::Duration Backoff(int64_t n);

// The hosts for a domain (LookupNetMX in production).
using MXLookup = std::function<base::Result<std::vector<std::string>>(std::string_view domain)>;

// Tells a sender that a message could not be delivered.
class Bouncer {
 public:
  virtual ~Bouncer() = default;
  virtual void Bounce(const Queued& row, std::string_view error) = 0;
};

struct DelivererOptions {
  std::string local_host = "127.0.0.1";  // the EHLO name
  int port = 25;
  base::Duration dial_timeout = std::chrono::seconds(30);
  // Each command's reply; bounds a stalled host, so one host cannot hold the worker for ever.
  base::Duration command_timeout = std::chrono::minutes(5);
  int64_t max_attempts = 7;
  // Client TLS settings for STARTTLS; built from the system's trusted roots when null.
  std::shared_ptr<const net::TLSContext> tls;
};

class Deliverer {
 public:
  // Fails only when no client TLS context can be built.
  static base::Result<std::unique_ptr<Deliverer>> New(Queue& queue, const base::Clock& clock,
                                                      MXLookup lookup, DelivererOptions options,
                                                      Bouncer* bouncer);

  // Claims the row and attempts it once; the outcome is recorded in the queue. False when the
  // row could not be claimed (another caller has it, it is no longer due, or the claim failed).
  bool DeliverRow(const Queued& row);
  // One attempt: every host in turn until one takes the message. The last host's error when
  // all fail; code FailedPrecondition when the failure is permanent.
  base::Status Deliver(std::string_view message, std::string_view from, std::string_view to);

  // From any thread (shutdown): ends the conversation in progress at once and makes later
  // attempts fail. A row cut short this way goes back to the queue as it was, due at once.
  void Abort();

 private:
  Deliverer(Queue& queue, const base::Clock& clock, MXLookup lookup, DelivererOptions options,
            Bouncer* bouncer)
      : queue_(queue),
        clock_(clock),
        lookup_(std::move(lookup)),
        options_(std::move(options)),
        bouncer_(bouncer) {}
  base::Status DeliverOnce(const std::string& host, std::string_view message,
                           std::string_view from, std::string_view to);

  Queue& queue_;
  const base::Clock& clock_;
  MXLookup lookup_;
  DelivererOptions options_;
  Bouncer* bouncer_;
  std::mutex mu_;
  bool aborted_ = false;            // Guarded by mu_.
  net::Conn* current_ = nullptr;    // Guarded by mu_. The connection of the attempt running.
};

}  // namespace vt::outbound
