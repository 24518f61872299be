/*
 * Keeps outgoing mail in two tables: one row per recipient with its delivery state, and one shared
 * body per message. Enqueueing writes both in one transaction; FetchDue lists what is due,
 * MarkInFlight claims a row, and the other Mark methods store the outcome. A body is deleted in
 * the same transaction that removes or finishes the last row needing it. Messages that also have
 * local recipients are staged in states FetchDue does not select, so an interrupted submission can
 * be finished by CompleteStaged.
 */
#include "outbound/queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/id.h"
#include "smtp/message_headers.h"
#include "store/time_text.h"

namespace vt::outbound {
namespace {

// The body is read apart (LoadBody), so a batch of due rows holds none of them.
constexpr std::string_view kColumns =
    "id, env_from, env_to, message_id_hdr, COALESCE(body_id, ''), size_bytes, from_account_id, "
    "domain_id, "
    "status, next_attempt_at, attempts, last_attempt_at, last_error, dsn_status, created_at, "
    "updated_at";

// Optional ids are stored as NULL when empty, and ReadRow turns the NULL back into an empty
// string.
store::Value TextOrNull(std::string_view s) { return s.empty() ? store::Value() : store::Value(s); }

// The states of a row that still needs its body.
constexpr std::string_view kLiveStatuses = "('queued', 'in_flight', 'deferred', 'held', 'local')";

// "?, ?, ?" for n values.
std::string Placeholders(size_t n) {
  // For n = 0 the result is empty, so callers return early on an empty list or leave the clause
  // out.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// Pause points, a seam for outside tests that stop the node at a chosen step. Only builds made
// for testing carry them (VT_TEST_HOOKS, set by the ci preset); elsewhere they are empty and the
// environment is never read. With VT_TEST_PAUSE_AT set to "<step>:<file>", reaching <step>
// creates <file> and then waits, at most two minutes, until the test removes it (or kills the
// node).
#ifdef VT_TEST_HOOKS
void PauseAt(std::string_view step) {
  // The variable is read once, at the first pause point reached, and later changes to the
  // environment have no effect.
  static const std::string setting = [] {
    const char* v = std::getenv("VT_TEST_PAUSE_AT");
    return v == nullptr ? std::string() : std::string(v);
  }();
  // Splits at the first colon, so the file path may itself contain colons while the step name may
  // not.
  const size_t colon = setting.find(':');
  if (colon == std::string::npos || std::string_view(setting).substr(0, colon) != step) return;
  const std::string file = setting.substr(colon + 1);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  // 12000 rounds of 10 ms make the two minutes.
  for (int i = 0; i < 12000 && base::FileExists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#else
void PauseAt(std::string_view) {}
#endif

std::string CutError(std::string_view error) {
  return std::string(error.substr(0, std::min(error.size(), kMaxErrorBytes)));
}

// The bodies the rows `ids` name.
base::Result<std::vector<std::string>> BodiesOf(store::Querier& q,
                                                const std::vector<std::string>& ids) {
  // Must run before the rows are deleted, since the link to the body is stored in the row. Rows
  // without a body id are left out, and a body shared by several of the rows is listed once.
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::vector<store::Value> params(ids.begin(), ids.end());
  VT_TRY(
      q.Query("SELECT DISTINCT body_id FROM outbound_queue WHERE body_id IS NOT NULL AND id IN (" +
                  Placeholders(ids.size()) + ")",
              params, [&](store::Row& row) -> base::Status {
                out.push_back(row.Text(0));
                return row.status();
              }));
  return out;
}

// Removes those of `bodies` that no row waits for any more.
base::Status DropUnusedBodies(store::Querier& q, const std::vector<std::string>& bodies) {
  // Must run after the rows have changed, in the same transaction. If three rows share a body and
  // two are delivered while one is deferred, the body stays. When the last one finishes, no row in
  // a live state refers to it and it goes.
  if (bodies.empty()) return base::Ok();
  std::vector<store::Value> params(bodies.begin(), bodies.end());
  VT_TRY(q.Exec(fmt::format("DELETE FROM outbound_bodies WHERE id IN ({}) AND NOT EXISTS (SELECT "
                            "1 FROM outbound_queue r WHERE r.body_id = outbound_bodies.id AND "
                            "r.status IN {})",
                            Placeholders(bodies.size()), kLiveStatuses),
                params));
  return base::Ok();
}

// The column numbers follow the order of kColumns, so a change to that list needs the same change
// here.
base::Status ReadRow(store::Row& row, Queued* q) {
  q->id = row.Text(0);
  q->env_from = row.Text(1);
  q->env_to = row.Text(2);
  q->message_id_hdr = row.OptText(3).value_or("");
  q->body_id = row.Text(4);
  q->size_bytes = row.Int(5);
  q->from_account_id = row.OptText(6).value_or("");
  q->domain_id = row.OptText(7).value_or("");
  q->status = row.Text(8);
  q->next_attempt_at = row.Time(9);
  q->attempts = row.Int(10);
  q->last_attempt_at = row.OptTime(11);
  q->last_error = row.OptText(12);
  q->dsn_status = row.OptText(13);
  q->created_at = row.Time(14);
  q->updated_at = row.Time(15);
  return row.status();
}

}  // namespace

std::string NewQueueID() {
  // 16 random bytes give 32 hex digits. If no random bytes can be had, the id is built from the
  // current time in nanoseconds.
  if (auto bytes = crypto::RandomBytes(16)) return base::HexEncode(*bytes);
  return fmt::format("t-{}", base::Time::Now().UnixNano());
}

std::string ExtractMessageID(std::string_view raw) {
  // Only the header counts, not a body line that happens to look like one.
  constexpr std::string_view kName = "message-id:";
  for (std::string_view line : smtp::HeaderLines(raw)) {
    // The name is compared without regard to case and the first match wins: "Message-ID: <a@b>"
    // gives "<a@b>". Without such a line the result is empty.
    if (line.size() >= kName.size() && base::EqualFoldAscii(line.substr(0, kName.size()), kName)) {
      return std::string(base::TrimSpace(line.substr(kName.size())));
    }
  }
  return "";
}

// Stores the message once, after checking the bounds of the sender, the domain's owner and the
// node in that order. The sums and the insert belong to the caller's transaction, so a refusal
// leaves nothing behind when the caller passes the error on.
base::Result<std::string> Queue::InsertBody(store::Tx& tx, std::string_view message,
                                            std::string_view env_from, std::string_view domain_id) {
  constexpr int64_t kMiB = 1 << 20;
  // Sums are kept per lower-case address, so different spellings of a sender share one bound.
  const std::string sender = base::AsciiLower(env_from);
  const auto size = static_cast<int64_t>(message.size());
  int64_t bound = limits_.per_sender_bytes;
  if (sender_quota_) {
    const int64_t quota = sender_quota_(sender);
    // The sender's own quota can only lower the bound. Zero or less leaves the general limit in
    // force.
    if (quota > 0) bound = std::min(bound, quota);
  }
  // A message above the whole bound could not fit even into an empty queue, so it gets a different
  // code and reason from the full queue below, which may have room later.
  if (size > bound) {
    return base::WithReason(
        base::FailedPrecondition(
            fmt::format("message larger than the sender's queue bound ({} MiB)", bound / kMiB)),
        base::ErrorReason::kBodyTooLarge);
  }
  // The sum runs over bodies, not rows, so a message to 30 recipients counts once. With a bound of
  // 10 MiB and 8 queued, a message of 3 MiB is refused because 11 exceeds 10.
  VT_ASSIGN_OR_RETURN(
      const int64_t mine,
      tx.QueryInt("SELECT COALESCE(SUM(size_bytes), 0) FROM outbound_bodies WHERE env_from = ?",
                  {sender}));
  if (mine + size > bound) {
    return base::WithReason(base::ResourceExhausted(fmt::format(
                                "sender's outbound queue is full ({} MiB queued of {} MiB)",
                                mine / kMiB, bound / kMiB)),
                            base::ErrorReason::kBusy);
  }
  std::string owner;
  if (!domain_id.empty()) {
    auto found = tx.QueryRow("SELECT COALESCE(owner_id, '') FROM domains WHERE id = ?", {domain_id},
                             [&](store::Row& r) {
                               owner = r.Text(0);
                               return r.status();
                             });
    // A domain without a row leaves the owner empty, which skips the owner's bound. Any other
    // error ends the insert.
    if (!found && !base::IsNoRows(found.error())) return found.error();
  }
  if (!owner.empty()) {
    VT_ASSIGN_OR_RETURN(
        const int64_t owners,
        tx.QueryInt("SELECT COALESCE(SUM(size_bytes), 0) FROM outbound_bodies WHERE owner_id = ?",
                    {owner}));
    if (owners + size > limits_.per_owner_bytes) {
      return base::WithReason(
          base::ResourceExhausted("outbound queue share of this mailbox's owner is full"),
          base::ErrorReason::kBusy);
    }
  }
  VT_ASSIGN_OR_RETURN(const int64_t all,
                      tx.QueryInt("SELECT COALESCE(SUM(size_bytes), 0) FROM outbound_bodies"));
  if (all + size > limits_.node_bytes) {
    return base::WithReason(base::ResourceExhausted("outbound queue is full"),
                            base::ErrorReason::kBusy);
  }

  std::string id = NewQueueID();
  auto stmt = tx.Prepare(
      "INSERT INTO outbound_bodies (id, env_from, owner_id, raw_message, size_bytes, created_at) "
      "VALUES (?, ?, ?, zeroblob(?), ?, ?)");
  if (!stmt) return base::Wrap(stmt.error(), "prepare");
  // zeroblob reserves the full size in the new row, which is then filled in place: a blob opened
  // for writing cannot grow.
  auto bound_params =
      stmt->BindAll({id, sender, owner, size, size, store::FormatSQLTimestamp(tx.clock().Now())});
  if (bound_params) bound_params = stmt->Run();
  // The bytes go in a piece at a time: the message is never copied whole into memory.
  if (bound_params) {
    // The blob is addressed by the table's integer rowid, hence LastInsertId and not the text id
    // made above.
    bound_params =
        stmt->WriteBlob("outbound_bodies", "raw_message", stmt->LastInsertId(), 0, message);
  }
  if (!bound_params) return base::Wrap(bound_params.error(), "insert");
  return id;
}

base::Status Queue::InsertRows(store::Tx& tx, std::string_view message, std::string_view body_id,
                               std::string_view env_from,
                               const std::vector<std::string>& recipients,
                               std::string_view from_account_id, std::string_view domain_id,
                               std::string_view status, std::vector<std::string>* ids) {
  // These values are the same for every recipient, so they are worked out once before the loop.
  const std::string message_id = ExtractMessageID(message);
  const std::string now = store::FormatSQLTimestamp(tx.clock().Now());
  auto stmt = tx.Prepare(
      "INSERT INTO outbound_queue (id, env_from, env_to, message_id_hdr, raw_message, body_id, "
      "size_bytes, from_account_id, domain_id, status, next_attempt_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, x'', ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return base::Wrap(stmt.error(), "prepare");
  std::set<std::string, std::less<>> seen;
  for (const auto& rcpt : recipients) {
    // One row per address: "bob@x" and "BOB@x" are one recipient.
    std::string to = base::AsciiLower(rcpt);
    // Because repeats are skipped, `ids` can end up shorter than `recipients`. EnqueueWithLocal
    // relies on that difference to notice a repeated address.
    if (!seen.insert(to).second) continue;
    std::string id = NewQueueID();
    // The three times are equal, so next_attempt_at is now and a row entered as 'queued' is due at
    // once.
    const std::vector<store::Value> params = {id,
                                              std::string(env_from),
                                              std::move(to),
                                              message_id,
                                              std::string(body_id),
                                              static_cast<int64_t>(message.size()),
                                              TextOrNull(from_account_id),
                                              TextOrNull(domain_id),
                                              std::string(status),
                                              now,
                                              now,
                                              now};
    auto bound = stmt->BindAll(params);
    if (bound) bound = stmt->Run();
    if (!bound) return base::Wrap(bound.error(), "insert");
    // The statement is used again for the next recipient and must be reset before it can be bound
    // anew.
    if (auto reset = stmt->Reset(); !reset) return base::Wrap(reset.error(), "insert");
    if (ids != nullptr) ids->push_back(std::move(id));
  }
  return base::Ok();
}

base::Status Queue::Enqueue(std::string_view message, std::string_view env_from,
                            const std::vector<std::string>& recipients,
                            std::string_view from_account_id, std::string_view domain_id) {
  // Without recipients nothing is stored: a body with no row would have nothing to trigger its
  // removal.
  if (recipients.empty()) return base::Ok();
  return db_.Transaction(
      [&](store::Tx& tx) -> base::Status {
        VT_ASSIGN_OR_RETURN(const std::string body, InsertBody(tx, message, env_from, domain_id));
        return InsertRows(tx, message, body, env_from, recipients, from_account_id, domain_id,
                          "queued", nullptr);
      },
      "begin", "commit");
}

// Accepts a message for remote and local recipients as a unit. Remote rows wait as held and each
// local recipient gets a row as a journal entry, so nothing is sent out before all local copies
// are made. If the node stops in between, the rows show what is left for CompleteStaged.
base::Status Queue::EnqueueWithLocal(std::string_view message, std::string_view env_from,
                                     const std::vector<std::string>& remote,
                                     const std::vector<std::string>& local,
                                     std::string_view from_account_id, std::string_view domain_id,
                                     const std::function<base::Status(size_t)>& deliver_local) {
  std::vector<std::string> held, journal;
  VT_TRY(db_.Transaction(
      [&](store::Tx& tx) -> base::Status {
        VT_ASSIGN_OR_RETURN(const std::string body, InsertBody(tx, message, env_from, domain_id));
        VT_TRY(InsertRows(tx, message, body, env_from, remote, from_account_id, domain_id, kHeld,
                          &held));
        return InsertRows(tx, message, body, env_from, local, from_account_id, domain_id, kLocal,
                          &journal);
      },
      "begin", "commit"));
  // For local {"bob@x", "BOB@x"} only one row is made, and journal[i] would no longer belong to
  // local[i]. The staged rows are removed and the call is refused before any copy is delivered.
  if (journal.size() != local.size()) {
    // Repeated local recipients: the caller passes each once.
    held.insert(held.end(), journal.begin(), journal.end());
    DiscardRows(held);
    return base::InvalidArgument("repeated local recipient");
  }
  PauseAt("smtp-staged");
  for (size_t i = 0; i < local.size(); ++i) {
    base::Status st = deliver_local(i);
    // Each journal row goes as soon as its copy is made, so a later CompleteStaged does not
    // deliver that copy again.
    if (st) st = DeleteRows({journal[i]});
    if (!st) {
      std::vector<std::string> left = held;
      // Rows before i are already deleted. What remains is the row that failed, those after it and
      // the held remote ones, so no remote recipient gets a message the caller sees refused. Local
      // copies already made stay.
      left.insert(left.end(), journal.begin() + static_cast<std::ptrdiff_t>(i), journal.end());
      DiscardRows(left);
      return st;
    }
  }
  PauseAt("smtp-before-release");
  // One UPDATE releases the held rows, so they become due together or not at all.
  auto released = SetStatus(held, kHeld, "queued");
  if (!released) {
    DiscardRows(held);
    return released;
  }
  return base::Ok();
}

base::Status Queue::DeleteRows(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Ok();
  return db_.Transaction([&](store::Tx& tx) -> base::Status {
    // Read before the DELETE, which takes the link to the bodies with it.
    VT_ASSIGN_OR_RETURN(auto bodies, BodiesOf(tx, ids));
    std::vector<store::Value> params(ids.begin(), ids.end());
    VT_TRY(tx.Exec("DELETE FROM outbound_queue WHERE id IN (" + Placeholders(ids.size()) + ")",
                   params));
    return DropUnusedBodies(tx, bodies);
  });
}

// Runs an UPDATE that puts the row `id` into an end state and drops its body if no other row needs
// it. Both happen in one transaction, so a failed update keeps the body.
base::Status Queue::Finish(std::string_view sql, const std::vector<store::Value>& params,
                           std::string_view id) {
  return db_.Transaction([&](store::Tx& tx) -> base::Status {
    VT_ASSIGN_OR_RETURN(auto bodies, BodiesOf(tx, {std::string(id)}));
    VT_TRY(tx.Exec(sql, params));
    return DropUnusedBodies(tx, bodies);
  });
}

// Returns no error because its callers are already reporting one. After three failed tries the
// rows stay in their staged states, where CompleteStaged finds them.
void Queue::DiscardRows(const std::vector<std::string>& ids) {
  for (int i = 0; i < 3; ++i) {
    auto st = DeleteRows(ids);
    if (st) return;
    base::Logf("[outbound] removing the rows of a refused message failed: {}",
               st.error().message());
  }
  base::Logf("[outbound] rows of a refused message remain; the next start completes them");
}

base::Status Queue::SetStatus(const std::vector<std::string>& ids, std::string_view from,
                              std::string_view to) {
  if (ids.empty()) return base::Ok();
  std::vector<store::Value> params = {std::string(to),
                                      store::FormatSQLTimestamp(db_.clock().Now())};
  // The parameters follow the placeholders: new status, time, ids, old status. A row no longer in
  // `from` is left alone and is not an error.
  params.insert(params.end(), ids.begin(), ids.end());
  params.emplace_back(std::string(from));
  VT_TRY(db_.Exec("UPDATE outbound_queue SET status = ?, updated_at = ? WHERE id IN (" +
                      Placeholders(ids.size()) + ") AND status = ?",
                  params));
  return base::Ok();
}

// Finishes what an interrupted EnqueueWithLocal left: local copies first, then the release of the
// held rows. The result counts the local rows handled, failed ones included, plus the rows
// released.
base::Result<int64_t> Queue::CompleteStaged(
    const std::function<base::Status(const Queued& row)>& deliver_local) {
  // The rows are collected first, so the query is over before the loop delivers and deletes.
  std::vector<Queued> rows;
  VT_TRY(db_.Query(fmt::format("SELECT {} FROM outbound_queue WHERE status = ?", kColumns),
                   {std::string(kLocal)}, [&](store::Row& row) -> base::Status {
                     Queued q;
                     VT_TRY(ReadRow(row, &q));
                     rows.push_back(std::move(q));
                     return base::Ok();
                   }));
  for (auto& row : rows) {
    base::Status st = LoadBody(row);
    if (st) st = deliver_local(row);
    if (!st) {
      base::Logf("[outbound] local copy for {} of an interrupted message failed: {}", row.env_to,
                 st.error().message());
      // A failed copy does not stop the others. Its row ends as 'failed' with the error, so the
      // next call does not pick it up again.
      VT_TRY(MarkFailed(row.id, 1, st.error().message()));
      continue;
    }
    VT_TRY(DeleteRows({row.id}));
  }
  // Reached only when every local row has been settled. An earlier store error returns before this
  // and leaves the held rows for the next call.
  VT_ASSIGN_OR_RETURN(auto res,
                      db_.Exec("UPDATE outbound_queue SET status = 'queued', updated_at = ? "
                               "WHERE status = ?",
                               {store::FormatSQLTimestamp(db_.clock().Now()), std::string(kHeld)}));
  return static_cast<int64_t>(rows.size()) + res.rows_affected;
}

// Lists up to `limit` due rows, the longest due first, without claiming them or loading their
// bodies. Another caller may get the same rows, so each must be claimed with MarkInFlight before
// it is sent.
base::Result<std::vector<Queued>> Queue::FetchDue(int limit) {
  std::vector<Queued> out;
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  auto st = db_.Query(
      fmt::format("SELECT {} FROM outbound_queue WHERE status IN ('queued', 'deferred') AND "
                  "next_attempt_at <= ? ORDER BY next_attempt_at LIMIT ?",
                  kColumns),
      {now, static_cast<int64_t>(limit)}, [&](store::Row& row) -> base::Status {
        Queued q;
        VT_TRY(ReadRow(row, &q));
        out.push_back(std::move(q));
        return base::Ok();
      });
  if (!st) return st.error();
  return out;
}

base::Result<bool> Queue::MarkInFlight(std::string_view id) {
  // The status test is part of the UPDATE, so of two callers with the same row one changes it and
  // gets true, while the other matches nothing and gets false.
  VT_ASSIGN_OR_RETURN(auto res,
                      db_.Exec("UPDATE outbound_queue SET status = 'in_flight', updated_at = ? "
                               "WHERE id = ? AND status IN ('queued', 'deferred')",
                               {store::FormatSQLTimestamp(db_.clock().Now()), id}));
  return res.rows_affected == 1;
}

base::Status Queue::MarkDelivered(std::string_view id) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  // The attempt count stays as it was; only the status and the times change. This ends the row's
  // need for its body.
  return Finish(
      "UPDATE outbound_queue SET status = 'delivered', last_attempt_at = ?, updated_at = ? "
      "WHERE id = ?",
      {now, now, id}, id);
}

base::Status Queue::MarkDeferred(std::string_view id, int64_t attempts, std::string_view error,
                                 base::Time next_attempt) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  // Does not go through Finish: a deferred row is sent again and still needs its body. The caller
  // supplies both the attempt count and the time of the next try.
  VT_TRY(
      db_.Exec("UPDATE outbound_queue SET status = 'deferred', attempts = ?, "
               "last_attempt_at = ?, last_error = ?, next_attempt_at = ?, updated_at = ? "
               "WHERE id = ?",
               {attempts, now, CutError(error), store::FormatSQLTimestamp(next_attempt), now, id}));
  return base::Ok();
}

base::Status Queue::MarkFailed(std::string_view id, int64_t attempts, std::string_view error) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  // A failed row stays as a record with its shortened error, while its body goes unless another
  // recipient still waits for it.
  return Finish(
      "UPDATE outbound_queue SET status = 'failed', attempts = ?, last_attempt_at = ?, "
      "last_error = ?, updated_at = ? WHERE id = ?",
      {attempts, now, CutError(error), now, id}, id);
}

// Puts claimed rows back in the queue, for a start after an interrupted run. Rows in `except` were
// sent but not yet recorded, and requeueing them would send them twice. No delivery may be
// running, since its row would be requeued as well.
base::Result<int64_t> Queue::RequeueInFlight(const std::vector<std::string>& except) {
  std::vector<store::Value> params = {store::FormatSQLTimestamp(db_.clock().Now())};
  std::string sql =
      "UPDATE outbound_queue SET status = 'queued', updated_at = ? WHERE status = 'in_flight'";
  if (!except.empty()) {
    // The clause is added only for a non-empty list, and its parameters follow the time already in
    // `params`.
    sql += " AND id NOT IN (" + Placeholders(except.size()) + ")";
    params.insert(params.end(), except.begin(), except.end());
  }
  VT_ASSIGN_OR_RETURN(auto res, db_.Exec(sql, params));
  return res.rows_affected;
}

base::Status Queue::LoadBody(Queued& row) {
  // A row of the earlier form holds its message itself.
  const bool own = row.body_id.empty();
  auto st = db_.QueryRow(own ? "SELECT raw_message FROM outbound_queue WHERE id = ?"
                             : "SELECT raw_message FROM outbound_bodies WHERE id = ?",
                         {own ? row.id : row.body_id}, [&](store::Row& r) {
                           r.Blob(0).swap(row.raw_message);
                           return r.status();
                         });
  // A missing body gets an error of its own, so callers can tell it from a store that failed to
  // answer.
  if (!st && st.error().Is(base::ErrorCode::kNotFound)) {
    return base::FailedPrecondition("message body missing");
  }
  return st;
}

base::Result<Queued> Queue::Get(std::string_view id) {
  Queued q;
  // An unknown id ends here with the store's error, before any body is looked up.
  VT_TRY(db_.QueryRow(fmt::format("SELECT {} FROM outbound_queue WHERE id = ?", kColumns), {id},
                      [&](store::Row& row) { return ReadRow(row, &q); }));
  // A finished row's body may be gone: the row stays as a record without it.
  (void)LoadBody(q);
  return q;
}

}  // namespace vt::outbound
