#include "outbound/queue.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "shared/id.h"
#include "store/time_text.h"

namespace vt::outbound {
namespace {

constexpr std::string_view kColumns =
    "id, env_from, env_to, message_id_hdr, raw_message, size_bytes, from_account_id, domain_id, "
    "status, next_attempt_at, attempts, last_attempt_at, last_error, dsn_status, created_at, "
    "updated_at";

store::Value TextOrNull(std::string_view s) {
  return s.empty() ? store::Value() : store::Value(s);
}

std::string CutError(std::string_view error) {
  return std::string(error.substr(0, std::min(error.size(), kMaxErrorBytes)));
}

base::Status ReadRow(store::Row& row, Queued* q) {
  q->id = row.Text(0);
  q->env_from = row.Text(1);
  q->env_to = row.Text(2);
  q->message_id_hdr = row.OptText(3).value_or("");
  q->raw_message = row.Blob(4);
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
  if (auto bytes = shared::RandomBytes(16)) return base::HexEncode(*bytes);
  return fmt::format("t-{}", base::Time::Now().UnixNano());
}

std::vector<std::string_view> HeaderLines(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

std::string ExtractMessageID(std::string_view raw) {
  // Only the header counts, not a body line that happens to look like one.
  constexpr std::string_view kName = "message-id:";
  for (std::string_view line : HeaderLines(raw)) {
    if (line.size() >= kName.size() && base::EqualFoldAscii(line.substr(0, kName.size()), kName)) {
      return std::string(base::TrimSpace(line.substr(kName.size())));
    }
  }
  return "";
}

base::Status Queue::Enqueue(std::string_view message, std::string_view env_from,
                            const std::vector<std::string>& recipients,
                            std::string_view from_account_id, std::string_view domain_id) {
  if (recipients.empty()) return base::Ok();
  const std::string message_id = ExtractMessageID(message);
  return db_.Transaction(
      [&](store::Tx& tx) -> base::Status {
        const std::string now = store::FormatSQLTimestamp(tx.clock().Now());
        auto stmt = tx.Prepare(
            "INSERT INTO outbound_queue (id, env_from, env_to, message_id_hdr, raw_message, "
            "size_bytes, from_account_id, domain_id, status, next_attempt_at, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?)");
        if (!stmt) return base::Wrap(stmt.error(), "prepare");
        for (const auto& rcpt : recipients) {
          const std::vector<store::Value> params = {
              NewQueueID(),        std::string(env_from),         base::AsciiLower(rcpt),
              message_id,          store::Blob{std::string(message)},
              static_cast<int64_t>(message.size()), TextOrNull(from_account_id),
              TextOrNull(domain_id), now, now, now};
          auto bound = stmt->BindAll(params);
          if (bound) bound = stmt->Run();
          if (!bound) return base::Wrap(bound.error(), "insert");
          if (auto reset = stmt->Reset(); !reset) return base::Wrap(reset.error(), "insert");
        }
        return base::Ok();
      },
      "begin", "commit");
}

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
  VT_ASSIGN_OR_RETURN(auto res,
                      db_.Exec("UPDATE outbound_queue SET status = 'in_flight', updated_at = ? "
                               "WHERE id = ? AND status IN ('queued', 'deferred')",
                               {store::FormatSQLTimestamp(db_.clock().Now()), id}));
  return res.rows_affected == 1;
}

base::Status Queue::MarkDelivered(std::string_view id) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  VT_TRY(db_.Exec("UPDATE outbound_queue SET status = 'delivered', last_attempt_at = ?, "
                  "updated_at = ? WHERE id = ?",
                  {now, now, id}));
  return base::Ok();
}

base::Status Queue::MarkDeferred(std::string_view id, int64_t attempts, std::string_view error,
                                 base::Time next_attempt) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  VT_TRY(db_.Exec("UPDATE outbound_queue SET status = 'deferred', attempts = ?, "
                  "last_attempt_at = ?, last_error = ?, next_attempt_at = ?, updated_at = ? "
                  "WHERE id = ?",
                  {attempts, now, CutError(error), store::FormatSQLTimestamp(next_attempt), now,
                   id}));
  return base::Ok();
}

base::Status Queue::MarkFailed(std::string_view id, int64_t attempts, std::string_view error) {
  const std::string now = store::FormatSQLTimestamp(db_.clock().Now());
  VT_TRY(db_.Exec("UPDATE outbound_queue SET status = 'failed', attempts = ?, "
                  "last_attempt_at = ?, last_error = ?, updated_at = ? WHERE id = ?",
                  {attempts, now, CutError(error), now, id}));
  return base::Ok();
}

base::Result<int64_t> Queue::RequeueInFlight() {
  VT_ASSIGN_OR_RETURN(auto res, db_.Exec("UPDATE outbound_queue SET status = 'queued', "
                                         "updated_at = ? WHERE status = 'in_flight'",
                                         {store::FormatSQLTimestamp(db_.clock().Now())}));
  return res.rows_affected;
}

base::Result<Queued> Queue::Get(std::string_view id) {
  Queued q;
  VT_TRY(db_.QueryRow(fmt::format("SELECT {} FROM outbound_queue WHERE id = ?", kColumns), {id},
                      [&](store::Row& row) { return ReadRow(row, &q); }));
  return q;
}

}  // namespace vt::outbound
