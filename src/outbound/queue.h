// Queue: the outbound mail queue in the store's table outbound_queue, one row per remote
// recipient, so each recipient is retried, delivered or failed on its own and the queue survives
// restarts. The submission service and webmail put messages in (Enqueue); the delivery worker
// takes due rows, claims each with a conditional update and records the outcome. Rows are never
// deleted: delivered and failed rows stay as a record.
//
// Times in the table are UTC text in CURRENT_TIMESTAMP form, taken from the store's clock, so due
// rows are found by comparing text. Thread-safe; the store must outlive the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "smtp/submission.h"
#include "store/store.h"

namespace vt::outbound {

inline constexpr size_t kMaxErrorBytes = 1024;

// One row as read back.
struct Queued {
  std::string id;
  std::string env_from;
  std::string env_to;
  std::string message_id_hdr;  // "" when the message has none
  std::string raw_message;
  int64_t size_bytes = 0;
  std::string from_account_id;  // "" when null
  std::string domain_id;        // "" when null
  std::string status;           // queued, in_flight, deferred, delivered, failed
  base::Time next_attempt_at;
  int64_t attempts = 0;  // failed attempts so far
  std::optional<base::Time> last_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::string> dsn_status;
  base::Time created_at;
  base::Time updated_at;
};

class Queue final : public smtp::Enqueuer {
 public:
  explicit Queue(store::Store& db) : db_(db) {}

  // One row per recipient (lower-cased), all in one transaction: all are queued or none. No
  // recipients: nothing is written. Errors: "begin: ...", "prepare: ...", "insert: ...", or
  // the commit's.
  base::Status Enqueue(std::string_view message, std::string_view env_from,
                       const std::vector<std::string>& recipients,
                       std::string_view from_account_id, std::string_view domain_id) override;

  // Queued and deferred rows due by now, oldest next attempt first, at most `limit`.
  base::Result<std::vector<Queued>> FetchDue(int limit);
  // The claim: true exactly when this caller moved the row from queued/deferred to in_flight.
  base::Result<bool> MarkInFlight(std::string_view id);
  base::Status MarkDelivered(std::string_view id);
  // The error text is cut to kMaxErrorBytes.
  base::Status MarkDeferred(std::string_view id, int64_t attempts, std::string_view error,
                            base::Time next_attempt);
  base::Status MarkFailed(std::string_view id, int64_t attempts, std::string_view error);
  // Returns rows left in_flight (the process ended during an attempt) to the queue; run once at
  // start, before the worker. Gives the number of rows returned.
  base::Result<int64_t> RequeueInFlight();

  // Reads one row (tests and tools).
  base::Result<Queued> Get(std::string_view id);

 private:
  store::Store& db_;
};

// 16 random bytes as 32 lower-case hex digits; "t-<unix nanoseconds>" when the source fails.
std::string NewQueueID();
// The header lines of a raw message (up to its first empty line), without their line ends.
std::vector<std::string_view> HeaderLines(std::string_view raw);
// The value of the first header line "Message-ID:" (any case), trimmed; "" without one.
std::string ExtractMessageID(std::string_view raw);

}  // namespace vt::outbound
