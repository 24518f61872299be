/*
 * Drives the queue through its public calls against the fixture's store and clock, then reads the
 * rows back to check what each call left there. The first group of tests follows a message from
 * enqueueing through staging, claiming and its outcome, and covers recovery at start and header
 * parsing. The second group covers the shared body rows and the limits on waiting bytes. Some
 * tests write rows, a trigger or owners straight into the tables with SQL, to set up states the
 * queue's own calls don't produce. Time moves by explicit clock advances, so due times can be
 * compared exactly.
 */
#include "outbound/queue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/store_fixture.h"
#include "testing/assert_ok.h"

namespace vt::outbound {
namespace {

using namespace std::chrono_literals;

class QueueTest : public store::StoreFixture {
 protected:
  // The base set-up runs first, because the queue is built on db() and keeps a reference to that
  // store.
  void SetUp() override {
    StoreFixture::SetUp();
    queue_ = std::make_unique<Queue>(db());
  }
  // Gives the rows in insertion order, so rows[0] belongs to the first recipient passed to
  // Enqueue. Each id goes through Get, which fills in the body as well. Get runs inside the
  // query's callback, so the store has to allow a read nested in another.
  std::vector<Queued> All() {
    std::vector<Queued> out;
    EXPECT_OK(db().Query("SELECT id FROM outbound_queue ORDER BY rowid", {},
                         [&](store::Row& row) -> base::Status {
                           out.push_back(*queue_->Get(row.Text(0)));
                           return base::Ok();
                         }));
    return out;
  }
  std::unique_ptr<Queue> queue_;
};

TEST_F(QueueTest, EnqueueWritesOneRowPerRecipient) {
  // The mixed-case header name and the two spaces after the colon exercise the case-insensitive
  // match and the trimming in ExtractMessageID.
  const std::string msg = "Message-Id:  <abc@x.test>\r\nSubject: s\r\n\r\nbody\r\n";
  ASSERT_OK(queue_->Enqueue(msg, "Alice@Local.test", {"Bob@Remote.TEST", "c@r.test", "d@r.test"},
                            "", ""));
  auto rows = All();
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : rows) {
    ids.insert(r.id);
    // The fallback id, "t-" and a nanosecond count, would be shorter than 32, so this also shows
    // that the random source was used.
    EXPECT_EQ(r.id.size(), 32u);
    EXPECT_EQ(r.raw_message, msg);
    EXPECT_EQ(r.size_bytes, static_cast<int64_t>(msg.size()));
    EXPECT_EQ(r.message_id_hdr, "<abc@x.test>");
    // The sender keeps its case in the row, while recipients are lower-cased.
    EXPECT_EQ(r.env_from, "Alice@Local.test");
    EXPECT_EQ(r.status, "queued");
    EXPECT_EQ(r.attempts, 0);
    EXPECT_EQ(r.from_account_id, "");
    EXPECT_EQ(r.next_attempt_at, clock_.Now());
    EXPECT_FALSE(r.last_error.has_value());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(rows[0].env_to, "bob@remote.test");
  // An empty recipient list succeeds and writes nothing, so the count below stays at 3.
  EXPECT_OK(queue_->Enqueue(msg, "a@b.test", {}, "", ""));
  EXPECT_EQ(All().size(), 3u);
}

TEST_F(QueueTest, EnqueueIsAllOrNothing) {
  ASSERT_OK(
      db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON outbound_queue "
                "WHEN NEW.env_to = 'bad@r.test' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = queue_->Enqueue("m", "a@b.test", {"ok@r.test", "bad@r.test", "ok2@r.test"}, "", "");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().message().rfind("insert: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(All().empty());
}

TEST_F(QueueTest, RepeatedRecipientIsQueuedOnce) {
  // The first two addresses are equal once lower-cased; the first occurrence decides the row's
  // place.
  ASSERT_OK(queue_->Enqueue("m", "a@b.test", {"Bob@R.test", "bob@r.TEST", "c@r.test"}, "", ""));
  auto rows = All();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].env_to, "bob@r.test");
  EXPECT_EQ(rows[1].env_to, "c@r.test");
}

// The statuses of all rows, by recipient.
std::map<std::string, std::string> Statuses(const std::vector<Queued>& rows) {
  std::map<std::string, std::string> out;
  // A later row with the same recipient would replace an earlier one, so callers use distinct
  // recipients.
  for (const auto& r : rows) out[r.env_to] = r.status;
  return out;
}

TEST_F(QueueTest, StagedMessageIsReleasedAfterItsLocalCopies) {
  std::vector<std::map<std::string, std::string>> seen;  // the rows as each copy is made
  auto st = queue_->EnqueueWithLocal("m", "a@l.test", {"x@r.test", "y@r.test"},
                                     {"a@l.test", "b@l.test"}, "", "", [&](size_t) {
                                       seen.push_back(Statuses(All()));
                                       return base::Ok();
                                     });
  ASSERT_OK(st);
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(seen, (std::vector<M>{
                      {{"x@r.test", "held"},
                       {"y@r.test", "held"},
                       {"a@l.test", "local"},
                       {"b@l.test", "local"}},
                      {{"x@r.test", "held"}, {"y@r.test", "held"}, {"b@l.test", "local"}},
                  }));
  EXPECT_EQ(Statuses(All()), (M{{"x@r.test", "queued"}, {"y@r.test", "queued"}}));
  EXPECT_EQ(queue_->FetchDue(10)->size(), 2u);
}

TEST_F(QueueTest, FailedLocalCopyRemovesTheStagedRows) {
  auto st = queue_->EnqueueWithLocal("m", "a@l.test", {"x@r.test"}, {"a@l.test", "b@l.test"}, "",
                                     "", [&](size_t i) -> base::Status {
                                       if (i == 1) return base::ResourceExhausted("no space");
                                       return base::Ok();
                                     });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no space");
  EXPECT_TRUE(All().empty());
}

TEST_F(QueueTest, CompleteStagedFinishesAnInterruptedMessage) {
  // As a crash leaves it: the remote rows held, one local copy made, one still to make.
  ASSERT_OK(
      db().Exec("INSERT INTO outbound_queue (id, env_from, env_to, raw_message, "
                "size_bytes, status) VALUES ('h', 'a@l.test', 'x@r.test', 'm', 1, 'held'), "
                "('l1', 'a@l.test', 'b@l.test', 'm', 1, 'local'), "
                "('l2', 'a@l.test', 'c@l.test', 'm', 1, 'local')"));
  std::vector<std::string> copies;
  auto done = queue_->CompleteStaged([&](const Queued& row) -> base::Status {
    // A failed copy doesn't stop the run: its row is marked failed with this error text, and the
    // held row is still released.
    if (row.env_to == "c@l.test") return base::NotFound("no mailbox");
    copies.push_back(row.env_to + ":" + row.raw_message);
    return base::Ok();
  });
  ASSERT_OK(done);
  // Counts one copy made, one copy failed and one held row released.
  EXPECT_EQ(*done, 3);
  EXPECT_EQ(copies, std::vector<std::string>{"b@l.test:m"});
  EXPECT_EQ(Statuses(All()),
            (std::map<std::string, std::string>{{"x@r.test", "queued"}, {"c@l.test", "failed"}}));
  EXPECT_EQ(*queue_->Get("l2")->last_error, "no mailbox");
}

TEST(ExtractMessageIDTest, HeaderOnly) {
  // Covers a trimmed value, a header with no space after its colon and no blank line after it, an
  // empty value, a matching line that lies in the body after the blank line, and empty input.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"Subject: x\r\nMessage-Id:  <a@b>  \r\n\r\nbody", "<a@b>"},
      {"MESSAGE-ID:<x>\r\n", "<x>"},
      {"Message-ID:\r\n\r\n", ""},
      {"Subject: x\r\n\r\nMessage-ID: <in-body>\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ExtractMessageID(c.raw), c.want);
  }
}

TEST_F(QueueTest, FetchDueOrderLimitAndSchedule) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(queue_->Enqueue("m", "a@b.test", {"r" + std::to_string(i) + "@r.test"}, "", ""));
    // One second per message gives each row its own next attempt, since the table's time text has
    // whole seconds. The clock ends one second past the last row, so all 30 are due.
    clock_.Advance(1s);
  }
  auto due = queue_->FetchDue(25);
  ASSERT_OK(due);
  ASSERT_EQ(due->size(), 25u);
  EXPECT_EQ((*due)[0].env_to, "r0@r.test");
  EXPECT_EQ((*due)[24].env_to, "r24@r.test");
  // A deferred row is not due before its next attempt.
  const std::string id = (*due)[0].id;
  ASSERT_TRUE(*queue_->MarkInFlight(id));
  // The 2000-byte error is cut to 1024.
  ASSERT_OK(queue_->MarkDeferred(id, 1, std::string(2000, 'e'), clock_.Now() + 1min));
  auto row = queue_->Get(id);
  EXPECT_EQ(row->status, "deferred");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(row->last_error->size(), kMaxErrorBytes);
  EXPECT_EQ(queue_->FetchDue(100)->size(), 29u);
  // Lands exactly on the deferred row's next attempt, so a row is due at that moment and not only
  // after it.
  clock_.Advance(1min);
  EXPECT_EQ(queue_->FetchDue(100)->size(), 30u);
}

TEST_F(QueueTest, ClaimsAndOutcomes) {
  ASSERT_OK(queue_->Enqueue("m", "a@b.test", {"x@r.test", "y@r.test"}, "", ""));
  auto rows = All();
  EXPECT_TRUE(*queue_->MarkInFlight(rows[0].id));
  // The claim works only from queued or deferred, so a second claim fails while the row is in
  // flight, and again below once it is delivered or failed.
  EXPECT_FALSE(*queue_->MarkInFlight(rows[0].id));
  ASSERT_OK(queue_->MarkDelivered(rows[0].id));
  EXPECT_FALSE(*queue_->MarkInFlight(rows[0].id));
  auto delivered = queue_->Get(rows[0].id);
  EXPECT_EQ(delivered->status, "delivered");
  // Only failed attempts are counted, so a first-try delivery leaves 0.
  EXPECT_EQ(delivered->attempts, 0);
  EXPECT_TRUE(delivered->last_attempt_at.has_value());
  ASSERT_TRUE(*queue_->MarkInFlight(rows[1].id));
  ASSERT_OK(queue_->MarkFailed(rows[1].id, 7, "550 no"));
  EXPECT_FALSE(*queue_->MarkInFlight(rows[1].id));
  EXPECT_EQ(queue_->Get(rows[1].id)->status, "failed");
  EXPECT_EQ(*queue_->Get(rows[1].id)->last_error, "550 no");
  EXPECT_TRUE(queue_->FetchDue(25)->empty());
}

TEST_F(QueueTest, RowsLeftInFlightReturnAtStart) {
  ASSERT_OK(queue_->Enqueue("m", "a@b.test", {"x@r.test", "y@r.test"}, "", ""));
  auto rows = All();
  ASSERT_TRUE(*queue_->MarkInFlight(rows[0].id));
  // The claimed row is hidden from FetchDue, and would stay so without the requeue below.
  EXPECT_EQ(queue_->FetchDue(25)->size(), 1u);
  EXPECT_EQ(*queue_->RequeueInFlight(), 1);
  EXPECT_EQ(queue_->FetchDue(25)->size(), 2u);
}

}  // namespace
}  // namespace vt::outbound

namespace vt::outbound {
namespace {

// Each test builds its own Queue on the fixture's store, so that it can choose its limits and
// sender quota.
class SharedBodyTest : public store::StoreFixture {
 protected:
  int64_t Bodies() { return *db().QueryInt("SELECT COUNT(*) FROM outbound_bodies"); }
};

TEST_F(SharedBodyTest, OneBodyForAllRecipientsGoesWithTheLastOfThem) {
  Queue queue(db());
  const std::string msg = "Subject: s\r\n\r\n" + std::string(100000, 'x');
  ASSERT_OK(queue.Enqueue(msg, "a@l.test", {"x@r.test", "y@r.test", "z@r.test"}, "", ""));
  EXPECT_EQ(Bodies(), 1);
  // The queue rows hold an empty message of their own; the text is only in outbound_bodies.
  EXPECT_EQ(*db().QueryInt("SELECT MAX(length(raw_message)) FROM outbound_queue"), 0);
  auto due = queue.FetchDue(10);
  ASSERT_OK(due);
  ASSERT_EQ(due->size(), 3u);
  EXPECT_TRUE((*due)[0].raw_message.empty());  // a batch holds no bodies
  Queued row = (*due)[0];
  ASSERT_OK(queue.LoadBody(row));
  EXPECT_EQ(row.raw_message, msg);

  ASSERT_OK(queue.MarkDelivered((*due)[0].id));
  // A deferred row still needs its body for the next attempt, so it keeps the body alive after the
  // other two rows have finished.
  ASSERT_OK(queue.MarkDeferred((*due)[1].id, 1, "later", clock_.Now()));
  ASSERT_OK(queue.MarkFailed((*due)[2].id, 7, "no"));
  EXPECT_EQ(Bodies(), 1);  // one recipient still waits
  ASSERT_OK(queue.MarkDelivered((*due)[1].id));
  EXPECT_EQ(Bodies(), 0);
  // The rows stay as a record.
  EXPECT_EQ(queue.Get((*due)[0].id)->status, "delivered");
  // This copy still names the body row that went with the last delivery, so loading it must fail.
  Queued gone = (*due)[1];
  EXPECT_EQ(queue.LoadBody(gone).error().code(), base::ErrorCode::kFailedPrecondition);
}

TEST_F(SharedBodyTest, QueuedBytesAreBoundPerSenderAndForTheNode) {
  Queue queue(db(), QueueLimits{.per_sender_bytes = 1000, .node_bytes = 1400},
              [](std::string_view sender) { return sender == "small@l.test" ? 300 : 0; });
  const std::string m400(400, 'm');
  struct Case {
    std::string from;
    size_t size;
    std::optional<base::ErrorCode> want;  // nullopt: queued
  };
  const Case cases[] = {
      {"a@l.test", 400, std::nullopt},
      {"A@l.test", 400, std::nullopt},  // the same sender, whatever the case
      {"a@l.test", 400, base::ErrorCode::kResourceExhausted},
      {"a@l.test", 1001, base::ErrorCode::kFailedPrecondition},
      {"small@l.test", 301, base::ErrorCode::kFailedPrecondition},  // its quota is lower
      {"small@l.test", 300, std::nullopt},
      {"b@l.test", 400, base::ErrorCode::kResourceExhausted},  // the node's 1400
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + std::to_string(c.size));
    auto st = queue.Enqueue(std::string(c.size, 'm'), c.from, {"x@r.test"}, "", "");
    EXPECT_EQ(st ? std::nullopt : std::optional(st.error().code()), c.want);
  }
  // Delivered bodies no longer count.
  auto due = queue.FetchDue(10);
  // Delivering the three accepted messages drops their bodies, which brings the node's total back
  // to 0.
  for (const auto& r : *due) ASSERT_OK(queue.MarkDelivered(r.id));
  EXPECT_OK(queue.Enqueue(m400, "b@l.test", {"x@r.test"}, "", ""));
}

TEST_F(SharedBodyTest, OneOwnerTakesAtMostItsShareOfTheQueue) {
  ASSERT_OK(
      db().Exec("INSERT INTO users (id, username, password_hash) VALUES ('op1', 'op1', 'x'), "
                "('op2', 'op2', 'x')"));
  // The owner is found through the domain: d1 and d2 lead to op1, d3 to op2.
  ASSERT_OK(db().Exec(
      "INSERT INTO domains (id, name, type, owner_id) VALUES ('d1', 'one.test', 'primary', "
      "'op1'), ('d2', 'two.test', 'primary', 'op1'), ('d3', 'three.test', 'primary', 'op2')"));
  Queue queue(db(),
              QueueLimits{.per_sender_bytes = 1000, .per_owner_bytes = 1000, .node_bytes = 3000});
  const std::string m(600, 'm');
  ASSERT_OK(queue.Enqueue(m, "a@one.test", {"x@r.test"}, "", "d1"));
  // Another mailbox of the same operator, in another of its domains, shares its owner's bound.
  auto st = queue.Enqueue(m, "b@two.test", {"x@r.test"}, "", "d2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorReason::kBusy));
  EXPECT_OK(queue.Enqueue(m, "c@three.test", {"x@r.test"}, "", "d3"));
}

}  // namespace
}  // namespace vt::outbound
