/*
 * Runs the deliverer against SMTP servers on loopback addresses, with a queue in a test store, a
 * clock the tests move by hand and an MX lookup each test supplies. A typical test enqueues a
 * message, takes the due row, hands it to the deliverer or a worker pass, then compares the row's
 * status with what the server received and what the bouncer recorded. Deliverers made within one
 * test share its queue, clock and bouncer, so making a second one on the same journal path stands
 * for a restart. Pure helpers such as the backoff schedule, dot stuffing and HELO names are
 * checked without a server.
 */
#include "outbound/deliverer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/addr.h"
#include "net/test_certs.h"
#include "outbound/bounce.h"
#include "outbound/smtp_client.h"
#include "outbound/worker.h"
#include "smtp/engine.h"
#include "smtp/sink_fixture.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"

namespace vt::outbound {
namespace {

using namespace std::chrono_literals;

// A mail exchanger for the tests: the SMTP engine with a backend that keeps what it receives
// and refuses the recipients it is told to.
class FakeMX final : public smtp::Backend {
 public:
  // One session per connection. It holds the envelope from MAIL and RCPT until the message is
  // complete, and has room for one recipient: a second accepted RCPT would overwrite the first.
  class S final : public smtp::Session {
   public:
    explicit S(FakeMX& mx) : mx_(mx) {}
    std::vector<std::string> AuthMechanisms() const override { return {}; }
    base::Result<std::unique_ptr<smtp::SASLServer>> Auth(std::string_view) override {
      return base::InvalidArgument("no");
    }
    smtp::HookResult Mail(std::string_view from) override {
      from_ = from;
      return std::nullopt;
    }
    smtp::HookResult Rcpt(std::string_view to) override {
      // The fixed 550 wins over rcpt_refusal when both are set. A refused recipient leaves to_ as
      // it was.
      if (mx_.refuse_rcpt) return smtp::Refuse(550, "5.1.1", "no such user here");
      if (mx_.rcpt_refusal) return mx_.rcpt_refusal;
      to_ = to;
      return std::nullopt;
    }
    std::unique_ptr<smtp::MessageSink> Data() override {
      // The lambda runs once the whole message is gathered, so what it returns is the reply to the
      // end of DATA, not to the DATA command.
      return smtp::Gather([this](std::string msg) -> smtp::HookResult {
        if (mx_.stall) {
          // A promise can be fulfilled only once, so a test may let just one message per FakeMX
          // reach this point while stall is set.
          mx_.stalled.set_value();
          base::MutexLock lock(mx_.mu);
          // The predicate is tested again after each wakeup, so a spurious one does not end the
          // stall. The message is then refused, and so never shows up in `received`.
          mx_.released.wait(lock.native(), [&]() VT_REQUIRES(mx_.mu) { return !mx_.stall; });
          return smtp::Refuse("released");
        }
        if (mx_.data_refusal) return mx_.data_refusal;
        base::MutexLock lock(mx_.mu);
        mx_.received.push_back({from_, to_, std::move(msg), tls_});
        return std::nullopt;
      });
    }
    void Reset() override {}
    bool tls_ = false;

   private:
    FakeMX& mx_;
    std::string from_, to_;
  };
  struct Mail {
    std::string from, to, body;
    bool tls;
  };

  // Copies the connection's TLS state into the session, which is how a received Mail can tell
  // whether it came over TLS, and records the HELO name under the lock.
  std::unique_ptr<smtp::Session> NewSession(const smtp::ConnInfo& conn) override {
    auto s = std::make_unique<S>(*this);
    s->tls_ = conn.tls;
    base::MutexLock lock(mu);
    helos.push_back(conn.helo);
    return s;
  }

  // Serves on `host`:`port` (port 0: a free one); the port actually bound.
  int Start(const std::string& host, int port, std::shared_ptr<const net::TLSContext> tls) {
    smtp::Options o;
    o.domain = "mx.test";
    o.tls = std::move(tls);
    server = std::make_unique<smtp::Server>(o, *this);
    // A failure to bind or start gives -1, which callers can tell from a real port.
    if (!server->Listen(host + ":" + std::to_string(port)) || !server->Start()) return -1;
    auto hp = net::SplitHostPort(server->addr());
    return hp ? hp->port : -1;
  }
  ~FakeMX() {
    // A handler blocked in the stall waits on this object's mutex and condition, so it is woken
    // before the server closes and those members are destroyed.
    Release();
    if (server) server->Close();
  }
  void Release() {
    // The flag changes under the mutex the waiter holds while testing its predicate, so the
    // notification cannot fall between that test and the wait.
    base::MutexLock lock(mu);
    stall = false;
    released.notify_all();
  }
  std::vector<Mail> Received() {
    // Returns a copy taken under the lock, since the server may add messages from its own threads.
    base::MutexLock lock(mu);
    return received;
  }

  bool refuse_rcpt = false;
  smtp::HookResult rcpt_refusal;  // the reply to every RCPT, when set
  smtp::HookResult data_refusal;  // the reply at the end of DATA, when set
  std::vector<std::string> helos VT_GUARDED_BY(mu);
  // While set, DATA blocks (after fulfilling `stalled`) until Release.
  bool stall = false;
  std::promise<void> stalled;
  std::condition_variable released;
  base::Mutex mu;
  std::vector<Mail> received;
  // Declared last and so destroyed first, while the fields its sessions refer to still exist.
  std::unique_ptr<smtp::Server> server;
};

// Keeps each report as "recipient: error" instead of writing mail, so tests can check both how
// many reports were made and their text.
class RecordingBouncer final : public Bouncer {
 public:
  void Bounce(const Queued& row, std::string_view error) override {
    bounced.push_back(row.env_to + ": " + std::string(error));
  }
  std::vector<std::string> bounced;
};

class DelivererTest : public store::StoreFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first: the directory for the certificates and the database under the
    // queue come from it.
    StoreFixture::SetUp();
    ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki_));
    server_tls_ = *net::TLSContext::NewServer({pki_.server_cert, pki_.server_key});
    queue_ = std::make_unique<Queue>(db());
  }
  // Builds a deliverer that dials every host on the one given port, so servers meant to stand for
  // several hosts must share a port on different addresses.
  std::unique_ptr<Deliverer> Make(MXLookup lookup, int port, std::string journal = "",
                                  std::string local_host = "node.test") {
    DelivererOptions o;
    o.local_host = std::move(local_host);
    o.sent_journal = std::move(journal);
    // With no pause, the repeated tries to record an outcome cost the tests no time.
    o.mark_retry_pause = 0ms;
    o.port = port;
    o.dial_timeout = 5s;
    o.command_timeout = 10s;
    // The client trusts the test CA that comes with the server certificate, so a handshake can
    // still fail on a host name the certificate does not cover.
    o.tls = *net::TLSContext::NewClient({*base::ReadFile(pki_.ca_cert)});
    return *Deliverer::New(*queue_, clock_, std::move(lookup), o, &bouncer_);
  }
  // Reads the single due row without claiming it: FetchDue changes nothing, so the row can still
  // be claimed by DeliverRow. At least one row must be due, because front() needs an element.
  Queued Row() {
    auto due = queue_->FetchDue(1);
    EXPECT_EQ(due->size(), 1u);
    return due->front();
  }

  // Log lines from now on.
  void CaptureLog() {
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      // Lines may arrive from server or worker threads while the test reads them, hence the mutex
      // here and in Log. Lines accumulate over the whole test.
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }
  // Makes the store reject updates to one status while others still succeed. After
  // Refuse("delivered") a row can still go to 'in_flight', but the update that would finish it
  // aborts. The status becomes part of the trigger's name, so it must be a plain word.
  void Refuse(std::string_view status) {
    ASSERT_OK(
        db().Exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE UPDATE ON outbound_queue "
                              "WHEN NEW.status = '{0}' BEGIN SELECT RAISE(ABORT, "
                              "'disk I/O error'); END",
                              status)));
  }
  void Allow(std::string_view status) {
    // Needs an earlier Refuse with the same status, since dropping a trigger that does not exist
    // is an error.
    ASSERT_OK(db().Exec(fmt::format("DROP TRIGGER refuse_{}", status)));
  }

  net::testing::TestPKI pki_;
  std::shared_ptr<const net::TLSContext> server_tls_;
  std::unique_ptr<Queue> queue_;
  RecordingBouncer bouncer_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST(BackoffTest, Schedule) {
  // Entry n - 1 is the wait after attempt n. The sixth and seventh are both 24h, which shows that
  // the schedule stops growing there.
  const base::Duration want[] = {1min, 5min, 30min, 2h, 6h, 24h, 24h};
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(Backoff(n), want[n - 1]) << n;
}

TEST_F(DelivererTest, DeliversTheBytesOverStartTLS) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, server_tls_);
  ASSERT_GT(port, 0);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  // The text covers two changes on the wire: the leading dot must be doubled and restored, and the
  // missing final line end must be added. The received body is therefore the original plus one
  // CRLF.
  const std::string msg = "Subject: t\r\n\r\n.leading dot\r\nno final line end";
  ASSERT_OK(queue_->Enqueue(msg, "alice@local.test", {"Bob@Remote.test"}, "", ""));
  const Queued row = Row();
  EXPECT_TRUE(d->DeliverRow(row));
  auto got = mx.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, msg + "\r\n");
  EXPECT_EQ(got[0].from, "alice@local.test");
  // The queue stores recipients in lower case, while the sender above keeps its spelling.
  EXPECT_EQ(got[0].to, "bob@remote.test");
  EXPECT_TRUE(got[0].tls);
  EXPECT_EQ(queue_->Get(row.id)->status, "delivered");
  // A second claim of the same row does nothing.
  EXPECT_FALSE(d->DeliverRow(row));
  EXPECT_EQ(mx.Received().size(), 1u);
}

TEST_F(DelivererTest, NextHostAfterACertificateMismatchOrARefusal) {
  FakeMX good;
  const int port = good.Start("127.0.0.1", 0, server_tls_);
  FakeMX wrong_name;  // its certificate names localhost and 127.0.0.1, not 127.0.0.2
  // The same port on another loopback address, because the deliverer uses one port for every host.
  ASSERT_EQ(wrong_name.Start("127.0.0.2", port, server_tls_), port);
  FakeMX refusing;
  refusing.refuse_rcpt = true;
  auto d = Make(
      [](std::string_view) {
        return std::vector<std::string>{"127.0.0.2", "localhost", "127.0.0.1"};
      },
      port);
  // localhost is 127.0.0.1 as well: the first host fails, the second delivers.
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", ""));
  const Queued row = Row();
  EXPECT_TRUE(d->DeliverRow(row));
  EXPECT_EQ(queue_->Get(row.id)->status, "delivered");
  EXPECT_TRUE(wrong_name.Received().empty());
  EXPECT_EQ(good.Received().size(), 1u);

  // Every host refusing: the last host's error is recorded, and a 5xx is permanent.
  good.refuse_rcpt = true;
  // Deliver takes the message directly, so this part tests host selection and the returned error
  // without a queue row.
  auto st = d->Deliver("m\r\n", "a@l.test", "x@r.test");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "RCPT TO: 550 5.1.1 no such user here");
  EXPECT_TRUE(st.error().Is(base::ErrorCode::kFailedPrecondition));
}

// Six temporary failures defer the row by the backoff schedule and the seventh gives up. The waits
// add up to 32 h 36 min, all of it on the test clock.
TEST_F(DelivererTest, RetryScheduleThenFailureWithReport) {
  int lookups = 0;
  auto d = Make(
      [&](std::string_view) -> base::Result<std::vector<std::string>> {
        ++lookups;
        return base::Unavailable("lookup r.test: temporary failure in name resolution");
      },
      25);
  ASSERT_OK(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", ""));
  const base::Duration delays[] = {1min, 5min, 30min, 2h, 6h, 24h};
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const Queued row = Row();
    // Taken before the attempt, since the next attempt is counted from the clock's time during it.
    // For n = 1 the row becomes due at start + 1min.
    const base::Time start = clock_.Now();
    ASSERT_TRUE(d->DeliverRow(row));
    auto after = queue_->Get(row.id);
    EXPECT_EQ(after->status, "deferred");
    EXPECT_EQ(after->attempts, n);
    EXPECT_EQ(after->next_attempt_at, start + delays[n - 1]);
    EXPECT_EQ(*after->last_error, "mx lookup: lookup r.test: temporary failure in name resolution");
    // The row is not due until the clock reaches next_attempt_at. FetchDue includes that exact
    // instant, so advancing by the same delay is enough for the next round.
    EXPECT_TRUE(queue_->FetchDue(25)->empty());
    clock_.Advance(delays[n - 1]);
  }
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  auto failed = queue_->Get(row.id);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->attempts, 7);
  // One lookup per attempt: the result is not kept from one try to the next.
  EXPECT_EQ(lookups, 7);
  EXPECT_EQ(bouncer_.bounced, (std::vector<std::string>{
                                  "x@r.test: mx lookup: lookup r.test: temporary failure in name "
                                  "resolution"}));
}

// A lookup error with code FailedPrecondition is permanent, so the first attempt ends in 'failed'
// with a report, where the Unavailable of the previous test was retried.
TEST_F(DelivererTest, NullMXFailsAtOnce) {
  auto d = Make(
      [](std::string_view) -> base::Result<std::vector<std::string>> {
        return base::FailedPrecondition("no MX records for r.test");
      },
      25);
  ASSERT_OK(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", ""));
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  EXPECT_EQ(queue_->Get(row.id)->status, "failed");
  EXPECT_EQ(queue_->Get(row.id)->attempts, 1);
  ASSERT_EQ(bouncer_.bounced.size(), 1u);
}

TEST_F(DelivererTest, StoppedHostDefers) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  // Closing the server after it has bound a port gives a port number where nothing listens any
  // more, so the dial fails.
  mx.server->Close();
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  ASSERT_OK(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", ""));
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  auto after = queue_->Get(row.id);
  EXPECT_EQ(after->status, "deferred");
  // Compares only the start of the text, because the rest comes from the system's own error
  // message.
  EXPECT_EQ(after->last_error->rfind("dial: dial tcp 127.0.0.1:", 0), 0u) << *after->last_error;
}

TEST_F(DelivererTest, OnePassDrainsMoreThanABatch) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  std::vector<std::string> rcpts;
  // 30 distinct recipients make 30 rows that share one stored body. With a batch of 25 the pass
  // has to fetch again after the first 25 to reach the last 5.
  for (int i = 0; i < 30; ++i) rcpts.push_back("r" + std::to_string(i) + "@r.test");
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", rcpts, "", ""));
  Worker worker(*queue_, *d, {.interval = 1h, .batch = 25});
  EXPECT_EQ(worker.RunPass(), 30);
  EXPECT_EQ(mx.Received().size(), 30u);
  EXPECT_TRUE(queue_->FetchDue(100)->empty());
  // Start and two Stops: the second returns at once.
  worker.Start();
  worker.Stop();
  worker.Stop();
}

// The worker sleeps on the test clock, so the test decides when each pass runs and needs no real
// waiting.
TEST_F(DelivererTest, WorkerPassesComeEveryIntervalOnTheClock) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", ""));
  Worker worker(*queue_, *d, {.interval = 30s, .batch = 25});
  const base::Clock::MonoTime start = clock_.Monotonic();
  worker.Start();
  // The first pass waits one interval, even with a row due.
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  EXPECT_EQ(clock_.LastSleepDeadline(), start + 30s);
  EXPECT_TRUE(mx.Received().empty());
  clock_.Advance(30s);
  // The second sleep begins after the pass is over, so its delivery is complete when the count is
  // read.
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  EXPECT_EQ(mx.Received().size(), 1u);
  EXPECT_EQ(clock_.LastSleepDeadline(), start + 60s);
  worker.Stop();
}

// An attempt cut short by Abort says nothing about the remote host, so both rows must stay due now
// with no attempt counted and no report made.
TEST_F(DelivererTest, AbortCutsAStalledAttemptShortWithoutCountingIt) {
  FakeMX mx;
  mx.stall = true;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test", "y@r.test"}, "", ""));
  Worker worker(*queue_, *d, {.interval = 1h, .batch = 25});
  // RunPass blocks while the server stalls, so it runs on another thread and leaves this one free
  // to call Abort.
  auto pass = std::async(std::launch::async, [&] { return worker.RunPass(); });
  // Waits until the message has reached the server. An earlier Abort would not test an attempt in
  // progress.
  mx.stalled.get_future().wait();
  d->Abort();
  EXPECT_EQ(pass.get(), 2);  // the second row is not delivered either: the deliverer stopped
  auto due = queue_->FetchDue(25);
  ASSERT_OK(due);
  ASSERT_EQ(due->size(), 2u);
  for (const auto& row : *due) {
    EXPECT_EQ(row.status, "deferred");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(row.next_attempt_at, clock_.Now());
  }
  EXPECT_TRUE(bouncer_.bounced.empty());
}

TEST_F(DelivererTest, ReportLandsInTheSendersInbox) {
  maildir::Maildir md(dir_.Join("mail"));
  ASSERT_OK(md.Init("local.test", "alice"));
  // The predicate says which senders have a mailbox here: alice does, bob does not.
  MaildirBouncer bouncer(md, clock_, "node.test",
                         [](std::string_view a) { return a == "alice@local.test"; });
  ASSERT_TRUE(queue_
                  ->Enqueue("Subject: hello\r\nX-A: 1\r\n\r\nsecret body\r\n", "alice@local.test",
                            {"x@r.test"}, "", "")
                  .has_value());
  Queued row = Row();
  ASSERT_OK(queue_->LoadBody(row));  // as the deliverer hands it on
  // The line break inside the error would split the report's header field. CR and LF each become a
  // space, hence the two spaces in the expected "no  such user".
  bouncer.Bounce(row, "RCPT TO: 550 5.1.1 no\r\nsuch user");
  bouncer.Bounce(Queued{.env_from = "bob@elsewhere.test"}, "x");
  auto inbox = *md.ListMessages("local.test", "alice", "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  const std::string report = *md.GetMessage("local.test", "alice", "INBOX", inbox[0]);
  for (const char* want :
       {"To: <alice@local.test>\r\n", "multipart/report", "Final-Recipient: rfc822; x@r.test\r\n",
        "Action: failed\r\n", "Diagnostic-Code: smtp; RCPT TO: 550 5.1.1 no  such user\r\n",
        "Subject: hello\r\nX-A: 1\r\n"}) {
    EXPECT_NE(report.find(want), std::string::npos) << want;
  }
  // The report quotes the message's header only, so nothing from the body may appear in it.
  EXPECT_EQ(report.find("secret body"), std::string::npos);
}

TEST(HeloNameTest, AddressLiteralOrHostName) {
  EXPECT_EQ(HeloName("127.0.0.22"), "[127.0.0.22]");
  EXPECT_EQ(HeloName("::1"), "[IPv6:::1]");
  EXPECT_EQ(HeloName("node.example.test"), "node.example.test");
  // An unspecified or empty address cannot name the node. Some other name must take its place, and
  // it must hold a character other than digits, dots and colons, so that it is not a bare address.
  for (const char* any : {"0.0.0.0", "::", ""}) {
    const std::string name = HeloName(any);
    EXPECT_FALSE(name.empty()) << any;
    EXPECT_NE(name.find_first_not_of("0123456789.:"), std::string::npos) << name;
  }
}

// Bare CR and bare LF count as line ends and become CRLF first. In "a\n.\n" the dot then starts a
// line and is doubled, otherwise a receiver that accepts a bare LF could take it for the end of
// the message and read the next line as a command.
TEST(DotStuffTest, LineEndsBecomeCrLfBeforeDotsAreDoubled) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\n.b\r\n", "a\r\n..b\r\n"},
      {"a\n.\nMAIL FROM:<x@y>\n", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
      {"a\r\n.\nb", "a\r\n..\r\nb\r\n"},
      {"a\n.\r\nb", "a\r\n..\r\nb\r\n"},
      {"a\r.\rb\r", "a\r\n..\r\nb\r\n"},
      {".", "..\r\n"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(DotStuff(tc.in), tc.out);
  }
}

TEST_F(DelivererTest, EhloNamesTheNodeByAnAddressLiteral) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port, "",
                "127.0.0.1");
  // No queue is involved. One delivery makes one connection, so exactly one name is recorded.
  ASSERT_OK(d->Deliver("m\r\n", "a@l.test", "x@r.test"));
  base::MutexLock lock(mx.mu);
  EXPECT_EQ(mx.helos, (std::vector<std::string>{"[127.0.0.1]"}));
}

// The class of the reply decides the outcome, whether it comes after RCPT or after the message:
// 5xx fails the row on the first attempt with a report, 4xx defers it without one.
TEST_F(DelivererTest, PermanentRefusalsFailAtOnceTemporaryOnesWait) {
  struct Case {
    const char* name;
    smtp::HookResult rcpt, data;
    std::string status, error;
  } cases[] = {
      {"5xx to RCPT", smtp::Refuse(550, "5.1.1", "unknown"), std::nullopt, "failed",
       "RCPT TO: 550 5.1.1 unknown"},
      {"5xx to DATA", std::nullopt, smtp::Refuse(554, "5.6.0", "content refused"), "failed",
       "DATA close: 554 5.6.0 content refused"},
      {"4xx to RCPT", smtp::Refuse(450, "4.2.0", "greylisted"), std::nullopt, "deferred",
       "RCPT TO: 450 4.2.0 greylisted"},
      {"4xx to DATA", std::nullopt, smtp::Refuse(451, "4.3.0", "later"), "deferred",
       "DATA close: 451 4.3.0 later"},
  };
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The replies are changed between deliveries, while no attempt is running.
    mx.rcpt_refusal = tc.rcpt;
    mx.data_refusal = tc.data;
    bouncer_.bounced.clear();
    ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", ""));
    const Queued row = Row();
    ASSERT_TRUE(d->DeliverRow(row));
    auto after = queue_->Get(row.id);
    EXPECT_EQ(after->status, tc.status);
    EXPECT_EQ(after->attempts, 1);
    EXPECT_EQ(*after->last_error, tc.error);
    EXPECT_EQ(bouncer_.bounced.size(), tc.status == "failed" ? 1u : 0u);
    // Each case starts from an empty queue, so no row of an earlier case can be picked up by Row.
    ASSERT_OK(db().Exec("DELETE FROM outbound_queue"));
  }
  EXPECT_TRUE(mx.Received().empty());
}

TEST_F(DelivererTest, AFailedDeliveredMarkNeverLeadsToASecondDelivery) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  const std::string journal = dir_.Join("outbound-sent");
  auto lookup = [](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; };
  auto d = Make(lookup, port, journal);
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", ""));
  const Queued row = Row();
  // Set after the row is read and before it is delivered, so the message goes out but its outcome
  // cannot be stored.
  Refuse("delivered");
  CaptureLog();
  ASSERT_TRUE(d->DeliverRow(row));
  EXPECT_EQ(mx.Received().size(), 1u);
  EXPECT_NE(Log().find("recording the outcome of " + row.id + " failed (try 3 of 3): "),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("kept to be recorded"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(journal), row.id + "\n");
  // Later passes do not hand it over again, nor does a restart while the store still refuses.
  Worker worker(*queue_, *d, {.interval = 1h, .batch = 25});
  // The row is still 'in_flight', a status FetchDue does not select, so the pass has nothing to
  // send.
  EXPECT_EQ(worker.RunPass(), 0);
  auto restarted = Make(lookup, port, journal);
  // The new deliverer knows the sent row only from the journal. It returns the ids it still cannot
  // record, and RequeueInFlight must leave those out: requeued, the row would be sent a second
  // time.
  const std::vector<std::string> unrecorded = restarted->RetryPendingMarks();
  EXPECT_EQ(unrecorded, std::vector<std::string>{row.id});
  EXPECT_EQ(*queue_->RequeueInFlight(unrecorded), 0);
  Worker after_restart(*queue_, *restarted, {.interval = 1h, .batch = 25});
  EXPECT_EQ(after_restart.RunPass(), 0);
  EXPECT_EQ(mx.Received().size(), 1u);
  // Once the store takes writes again, the next pass records it and empties the journal.
  Allow("delivered");
  // Returns 0 because the pass records an old outcome and delivers nothing.
  EXPECT_EQ(after_restart.RunPass(), 0);
  EXPECT_EQ(queue_->Get(row.id)->status, "delivered");
  EXPECT_FALSE(base::FileExists(journal));
  EXPECT_EQ(mx.Received().size(), 1u);
}

// The journal of a sent message whose outcome the store refused is on disk before the delivery
// returns: after a power cut right then, the restarted node still knows it was sent. A journal
// that may not survive one is logged as not written.
TEST_F(DelivererTest, TheSentJournalSurvivesAPowerCut) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  const std::string journal = dir_.Join("outbound-sent");
  auto lookup = [](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; };
  auto d = Make(lookup, port, journal);
  ASSERT_OK(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", ""));
  ASSERT_OK(queue_->Enqueue("n\r\n", "a@l.test", {"y@r.test"}, "", ""));
  // Both rows have the same due time, so their order is not fixed. The test refers to them by
  // position in this result instead of by recipient.
  auto due = queue_->FetchDue(2);
  ASSERT_EQ(due->size(), 2u);
  Refuse("delivered");
  CaptureLog();
  {
    testing::FaultFs fs;
    ASSERT_TRUE(d->DeliverRow((*due)[0]));
    // The cut comes right after DeliverRow returns, so only what was already synced by then may be
    // relied on below.
    fs.PowerCut();
  }
  EXPECT_EQ(*base::ReadFile(journal), (*due)[0].id + "\n");
  auto restarted = Make(lookup, port, journal);
  EXPECT_EQ(restarted->RetryPendingMarks(), std::vector<std::string>{(*due)[0].id});
  EXPECT_EQ(Log().find("sent journal not written"), std::string::npos) << Log();

  testing::FaultFs fs;
  // The file's own data may be written, but without a synced directory its name might not survive
  // a power cut. The journal then counts as not written, and the log must say so.
  fs.FailOn(testing::FaultFs::Op::kSyncDir);
  ASSERT_TRUE(restarted->DeliverRow((*due)[1]));
  EXPECT_NE(Log().find("sent journal not written, a restart may send these again: sync "),
            std::string::npos)
      << Log();
}

TEST_F(DelivererTest, FailedDeferredAndFailedMarksAreRetriedAndLogged) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  mx.server->Close();
  // Two deliverers cover the two outcomes: this one dials a closed port and defers, the other gets
  // a permanent lookup error and fails.
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  auto null_mx = Make(
      [](std::string_view) -> base::Result<std::vector<std::string>> {
        return base::FailedPrecondition("no MX records for r.test");
      },
      port);
  for (const char* status : {"deferred", "failed"}) {
    SCOPED_TRACE(status);
    ASSERT_OK(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", ""));
    const Queued row = Row();
    Refuse(status);
    CaptureLog();
    Deliverer& which = std::string_view(status) == "failed" ? *null_mx : *d;
    ASSERT_TRUE(which.DeliverRow(row));
    // The claim was stored but the outcome was not, so the row stays 'in_flight' until the mark is
    // retried.
    EXPECT_EQ(queue_->Get(row.id)->status, "in_flight");
    EXPECT_NE(Log().find("recording the outcome of " + row.id + " failed"), std::string::npos);
    Allow(status);
    EXPECT_TRUE(which.RetryPendingMarks().empty());
    EXPECT_EQ(queue_->Get(row.id)->status, status);
    // The retried mark carries the count of the original attempt, and retrying does not add
    // another.
    EXPECT_EQ(queue_->Get(row.id)->attempts, 1);
    ASSERT_OK(db().Exec("DELETE FROM outbound_queue"));
  }
}

TEST_F(DelivererTest, ReportBoundaryNeverOccursInTheCopiedHeader) {
  Queued row{.id = "abc", .env_from = "a@l.test", .env_to = "x@r.test"};
  // The header already contains the boundary derived from the id "abc" and its first variant ".1",
  // so the first free choice is ".2".
  row.raw_message =
      "Subject: s\r\nX-Trick: --=_report_abc--\r\nX-Trick2: --=_report_abc.1\r\n\r\nbody";
  const std::string dsn = BuildDSN(row, "550 --=_report_abc", base::Time::FromUnix(0), "n.test");
  const std::string marker = "boundary=\"";
  const size_t at = dsn.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string boundary =
      dsn.substr(at + marker.size(), dsn.find('"', at + marker.size()) - at - marker.size());
  EXPECT_EQ(boundary, "=_report_abc.2");
  // The boundary only appears as the part delimiters: three openings and the close.
  size_t count = 0;
  for (size_t p = dsn.find("--" + boundary); p != std::string::npos;
       p = dsn.find("--" + boundary, p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);
  // The copied header stays unchanged: the boundary gives way, not the text.
  EXPECT_NE(dsn.find("X-Trick: --=_report_abc--\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vt::outbound
