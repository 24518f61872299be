// Queue: the outbound mail queue in the store's table outbound_queue, one row per remote
// recipient, so each recipient is retried, delivered or failed on its own and the queue survives
// restarts. A message is stored once, as one row of outbound_bodies that every recipient row of
// it names; the body goes when the last of those rows is delivered, failed or removed. Bodies
// waiting count against their sender (the lower of QueueLimits::per_sender_bytes and the
// sender's mailbox quota), the owner of its domain and the node (QueueLimits). The submission
// service and webmail put messages in (Enqueue); the delivery worker takes due rows, claims each
// with a conditional update and records the outcome. Delivered and failed rows stay as a record;
// only the rows of a message that was refused are removed.
//
// A message with local recipients too is staged (EnqueueWithLocal): its remote rows are written
// "held" (never due) with one "local" journal row per local recipient, each journal row goes when
// its Maildir copy is made, and the held rows are released last. So after a crash at any step
// CompleteStaged, at the next start, finishes the message: the copies still missing are made and
// the held rows released.
//
// Times in the table are UTC text in CURRENT_TIMESTAMP form, taken from the store's clock, so due
// rows are found by comparing text. Thread-safe; the store must outlive the queue.
#pragma once

#include <cstdint>
#include <functional>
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
  std::string raw_message;     // the body; filled by LoadBody and Get, not by FetchDue
  int64_t size_bytes = 0;
  std::string body_id;          // "" for a row that holds its message itself (an earlier form)
  std::string from_account_id;  // "" when null
  std::string domain_id;        // "" when null
  std::string status;  // queued, in_flight, deferred, delivered, failed; held, local (staged)
  base::Time next_attempt_at;
  int64_t attempts = 0;  // failed attempts so far
  std::optional<base::Time> last_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::string> dsn_status;
  base::Time created_at;
  base::Time updated_at;
};

// How many bytes of bodies may wait: per sender, per owner (the operator whose domain the
// sender's mailbox is in, with all its mailboxes: half the node's, so one owner never leaves the
// others less than half), and for the node.
struct QueueLimits {
  int64_t per_sender_bytes = int64_t{256} << 20;
  int64_t per_owner_bytes = int64_t{1} << 30;
  int64_t node_bytes = int64_t{2} << 30;
};

class Queue final : public smtp::Enqueuer {
 public:
  // The sender's mailbox quota in bytes (0: none), which bounds the bytes it may have queued
  // when lower than QueueLimits::per_sender_bytes.
  using SenderQuota = std::function<int64_t(std::string_view sender)>;
  explicit Queue(store::Store& db, QueueLimits limits = {}, SenderQuota sender_quota = nullptr)
      : db_(db), limits_(limits), sender_quota_(std::move(sender_quota)) {}

  // One body and one row per recipient (lower-cased; a repeated one is written once), all in
  // one transaction: all are queued or none. No recipients: nothing is written. Errors:
  // kResourceExhausted (reason kBusy) when the sender's, its owner's or the node's queued bytes
  // would pass their bound (the message may fit later), kFailedPrecondition (reason kBodyTooLarge)
  // when the message alone is larger than the sender's bound; "begin: ...", "prepare: ...",
  // "insert: ...", or the commit's.
  base::Status Enqueue(std::string_view message, std::string_view env_from,
                       const std::vector<std::string>& recipients, std::string_view from_account_id,
                       std::string_view domain_id) override;

  // The staged form above; `deliver_local(i)` makes the Maildir copy for local[i] (each address
  // given once). A failed copy, or a failed queue step, removes the rows left and returns that
  // error; the caller removes the copies it made.
  base::Status EnqueueWithLocal(std::string_view message, std::string_view env_from,
                                const std::vector<std::string>& remote,
                                const std::vector<std::string>& local,
                                std::string_view from_account_id, std::string_view domain_id,
                                const std::function<base::Status(size_t)>& deliver_local) override;
  // At start, before the worker: makes the copies of the journal rows left by an interrupted
  // message with `deliver_local` (a row that fails is marked failed and logged) and releases
  // every held row. Gives the number of rows completed.
  base::Result<int64_t> CompleteStaged(
      const std::function<base::Status(const Queued& row)>& deliver_local);

  // Queued and deferred rows due by now, oldest next attempt first, at most `limit`.
  base::Result<std::vector<Queued>> FetchDue(int limit);
  // The claim: true exactly when this caller moved the row from queued/deferred to in_flight.
  base::Result<bool> MarkInFlight(std::string_view id);
  base::Status MarkDelivered(std::string_view id);
  // The error text is cut to kMaxErrorBytes.
  base::Status MarkDeferred(std::string_view id, int64_t attempts, std::string_view error,
                            base::Time next_attempt);
  base::Status MarkFailed(std::string_view id, int64_t attempts, std::string_view error);
  // Returns rows left in_flight (the process ended during an attempt) to the queue, except
  // those in `except` (delivered, their mark not yet written); run once at start, before the
  // worker. Gives the number of rows returned.
  base::Result<int64_t> RequeueInFlight(const std::vector<std::string>& except = {});

  // Fills row.raw_message with the row's body: kFailedPrecondition "message body missing" when
  // it is gone.
  base::Status LoadBody(Queued& row);
  // Reads one row with its body, while it has one (tests and tools).
  base::Result<Queued> Get(std::string_view id);

 private:
  static constexpr std::string_view kHeld = "held";
  static constexpr std::string_view kLocal = "local";

  // Checks the bounds and stores the body once: its id.
  base::Result<std::string> InsertBody(store::Tx& tx, std::string_view message,
                                       std::string_view env_from, std::string_view domain_id);
  base::Status InsertRows(store::Tx& tx, std::string_view message, std::string_view body_id,
                          std::string_view env_from, const std::vector<std::string>& recipients,
                          std::string_view from_account_id, std::string_view domain_id,
                          std::string_view status, std::vector<std::string>* ids);
  // Sets the status of one row and drops its body when no row waits for it any more.
  base::Status Finish(std::string_view sql, const std::vector<store::Value>& params,
                      std::string_view id);
  base::Status DeleteRows(const std::vector<std::string>& ids);
  // DeleteRows, tried three times; what still fails is logged.
  void DiscardRows(const std::vector<std::string>& ids);
  base::Status SetStatus(const std::vector<std::string>& ids, std::string_view from,
                         std::string_view to);

  store::Store& db_;
  const QueueLimits limits_;
  const SenderQuota sender_quota_;
};

// 16 random bytes as 32 lower-case hex digits; "t-<unix nanoseconds>" when the source fails.
std::string NewQueueID();
// The value of the first header line "Message-ID:" (any case), trimmed; "" without one.
std::string ExtractMessageID(std::string_view raw);

}  // namespace vt::outbound
