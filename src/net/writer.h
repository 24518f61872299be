// Writer sends one exchange's bytes on a connection and keeps the first write that failed: every
// later write fails at once with that error without touching the socket, so the exchange writes
// on and its owner checks once, at its end (Check), and handles the failure there. A writer that
// wrote and is destroyed without that check breaks an invariant. It borrows the Conn, which must
// outlive it; used by one thread at a time, as the Conn is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/conn.h"

namespace vt::net {

class Writer {
 public:
  explicit Writer(Conn& conn) : conn_(conn) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes all of `data` within the connection's write deadline. False when it failed, or when
  // an earlier write did (then at once, the socket untouched); the error waits for Check.
  bool Write(std::string_view data);
  // The same for parts written in order, as one gathered write where possible.
  bool WriteV(std::span<const std::string_view> parts);

  // Whether a write has failed: the exchange may stop early, the check still reports it.
  bool failed() const { return !first_error_; }

  // The one check at the end of the exchange: Ok when every write was sent, else the first
  // error (kept: writes after it still fail). Writes after the check need a check of their own.
  base::Status Check();

 private:
  Conn& conn_;
  base::Status first_error_;
  bool unchecked_ = false;  // a write was made since the last Check
};

// Counts a reply or refusal that did not reach its peer under `what` (a fixed text, such as
// "http reply"): the peer left, or stopped reading past the write deadline. That is the peer's
// doing, not a failure of the node's, so it is neither logged nor counted among the dropped
// errors; /metrics exports the counts as undelivered_replies_total{what}. Thread-safe.
void CountUndelivered(std::string_view what);
// The same for a failed write's status: counts it when it failed.
void CountUndelivered(std::string_view what, const base::Status& sent);

// Every `what` counted so far with its count, in ascending order of `what`.
std::vector<std::pair<std::string, uint64_t>> UndeliveredCounts();

}  // namespace vt::net
