#include "outbound/deliverer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/files.h"
#include "net/addr.h"
#include "net/test_certs.h"
#include "outbound/bounce.h"
#include "outbound/worker.h"
#include "smtp/engine.h"
#include "store/store_fixture.h"

namespace vt::outbound {
namespace {

using namespace std::chrono_literals;

// A mail exchanger for the tests: the SMTP engine with a backend that keeps what it receives
// and refuses the recipients it is told to.
class FakeMX final : public smtp::Backend {
 public:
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
      if (mx_.refuse_rcpt) return smtp::Refuse(550, "5.1.1", "no such user here");
      to_ = to;
      return std::nullopt;
    }
    smtp::HookResult Data(std::string_view msg) override {
      if (mx_.stall) {
        mx_.stalled.set_value();
        std::unique_lock<std::mutex> lock(mx_.mu);
        mx_.released.wait(lock, [&] { return !mx_.stall; });
        return smtp::Refuse("released");
      }
      std::lock_guard<std::mutex> lock(mx_.mu);
      mx_.received.push_back({from_, to_, std::string(msg), tls_});
      return std::nullopt;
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

  std::unique_ptr<smtp::Session> NewSession(const smtp::ConnInfo& conn) override {
    auto s = std::make_unique<S>(*this);
    s->tls_ = conn.tls;
    return s;
  }

  // Serves on `host`:`port` (port 0: a free one); the port actually bound.
  int Start(const std::string& host, int port, std::shared_ptr<const net::TLSContext> tls) {
    smtp::Options o;
    o.domain = "mx.test";
    o.tls = std::move(tls);
    server = std::make_unique<smtp::Server>(o, *this);
    if (!server->Listen(host + ":" + std::to_string(port))) return -1;
    serving = std::async(std::launch::async, [this] { (void)server->Serve(); });
    auto hp = net::SplitHostPort(server->addr());
    return hp ? hp->port : -1;
  }
  ~FakeMX() {
    Release();
    if (server) server->Close();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    stall = false;
    released.notify_all();
  }
  std::vector<Mail> Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }

  bool refuse_rcpt = false;
  // While set, DATA blocks (after fulfilling `stalled`) until Release.
  bool stall = false;
  std::promise<void> stalled;
  std::condition_variable released;
  std::mutex mu;
  std::vector<Mail> received;
  std::unique_ptr<smtp::Server> server;
  std::future<void> serving;
};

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
    StoreFixture::SetUp();
    ASSERT_TRUE(net::testing::MakeTestPKI(dir_.path(), &pki_));
    server_tls_ = *net::TLSContext::NewServer({pki_.server_cert, pki_.server_key});
    queue_ = std::make_unique<Queue>(db());
  }
  std::unique_ptr<Deliverer> Make(MXLookup lookup, int port) {
    DelivererOptions o;
    o.local_host = "node.test";
    o.port = port;
    o.dial_timeout = 5s;
    o.command_timeout = 10s;
    o.tls = *net::TLSContext::NewClient({*base::ReadFile(pki_.ca_cert)});
    return *Deliverer::New(*queue_, clock_, std::move(lookup), o, &bouncer_);
  }
  Queued Row() {
    auto due = queue_->FetchDue(1);
    EXPECT_EQ(due->size(), 1u);
    return due->front();
  }

  net::testing::TestPKI pki_;
  std::shared_ptr<const net::TLSContext> server_tls_;
  std::unique_ptr<Queue> queue_;
  RecordingBouncer bouncer_;
};

TEST(BackoffTest, Schedule) {
  const base::Duration want[] = {1min, 5min, 30min, 2h, 6h, 24h, 24h};
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(Backoff(n), want[n - 1]) << n;
}

TEST_F(DelivererTest, DeliversTheBytesOverStartTLS) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, server_tls_);
  ASSERT_GT(port, 0);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  const std::string msg = "Subject: t\r\n\r\n.leading dot\r\nno final line end";
  ASSERT_TRUE(queue_->Enqueue(msg, "alice@local.test", {"Bob@Remote.test"}, "", "").has_value());
  const Queued row = Row();
  EXPECT_TRUE(d->DeliverRow(row));
  auto got = mx.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, msg + "\r\n");
  EXPECT_EQ(got[0].from, "alice@local.test");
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
  ASSERT_EQ(wrong_name.Start("127.0.0.2", port, server_tls_), port);
  FakeMX refusing;
  refusing.refuse_rcpt = true;
  auto d = Make(
      [](std::string_view) {
        return std::vector<std::string>{"127.0.0.2", "localhost", "127.0.0.1"};
      },
      port);
  // localhost is 127.0.0.1 as well: the first host fails, the second delivers.
  ASSERT_TRUE(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test"}, "", "").has_value());
  const Queued row = Row();
  EXPECT_TRUE(d->DeliverRow(row));
  EXPECT_EQ(queue_->Get(row.id)->status, "delivered");
  EXPECT_TRUE(wrong_name.Received().empty());
  EXPECT_EQ(good.Received().size(), 1u);

  // Every host refusing: the last host's error is recorded.
  good.refuse_rcpt = true;
  auto st = d->Deliver("m\r\n", "a@l.test", "x@r.test");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "RCPT TO: 550 5.1.1 no such user here");
  EXPECT_FALSE(st.error().Is(base::ErrorCode::kFailedPrecondition));
}

TEST_F(DelivererTest, RetryScheduleThenFailureWithReport) {
  int lookups = 0;
  auto d = Make(
      [&](std::string_view) -> base::Result<std::vector<std::string>> {
        ++lookups;
        return base::Unavailable("lookup r.test: temporary failure in name resolution");
      },
      25);
  ASSERT_TRUE(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", "").has_value());
  const base::Duration delays[] = {1min, 5min, 30min, 2h, 6h, 24h};
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const Queued row = Row();
    const base::Time start = clock_.Now();
    ASSERT_TRUE(d->DeliverRow(row));
    auto after = queue_->Get(row.id);
    EXPECT_EQ(after->status, "deferred");
    EXPECT_EQ(after->attempts, n);
    EXPECT_EQ(after->next_attempt_at, start + delays[n - 1]);
    EXPECT_EQ(*after->last_error,
              "mx lookup: lookup r.test: temporary failure in name resolution");
    EXPECT_TRUE(queue_->FetchDue(25)->empty());
    clock_.Advance(delays[n - 1]);
  }
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  auto failed = queue_->Get(row.id);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->attempts, 7);
  EXPECT_EQ(lookups, 7);
  EXPECT_EQ(bouncer_.bounced, (std::vector<std::string>{
                                  "x@r.test: mx lookup: lookup r.test: temporary failure in name "
                                  "resolution"}));
}

TEST_F(DelivererTest, NullMXFailsAtOnce) {
  auto d = Make(
      [](std::string_view) -> base::Result<std::vector<std::string>> {
        return base::FailedPrecondition("no MX records for r.test");
      },
      25);
  ASSERT_TRUE(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", "").has_value());
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  EXPECT_EQ(queue_->Get(row.id)->status, "failed");
  EXPECT_EQ(queue_->Get(row.id)->attempts, 1);
  ASSERT_EQ(bouncer_.bounced.size(), 1u);
}

TEST_F(DelivererTest, StoppedHostDefers) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  mx.server->Close();
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  ASSERT_TRUE(queue_->Enqueue("m", "a@l.test", {"x@r.test"}, "", "").has_value());
  const Queued row = Row();
  ASSERT_TRUE(d->DeliverRow(row));
  auto after = queue_->Get(row.id);
  EXPECT_EQ(after->status, "deferred");
  EXPECT_EQ(after->last_error->rfind("dial: dial tcp 127.0.0.1:", 0), 0u) << *after->last_error;
}

TEST_F(DelivererTest, OnePassDrainsMoreThanABatch) {
  FakeMX mx;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  std::vector<std::string> rcpts;
  for (int i = 0; i < 30; ++i) rcpts.push_back("r" + std::to_string(i) + "@r.test");
  ASSERT_TRUE(queue_->Enqueue("m\r\n", "a@l.test", rcpts, "", "").has_value());
  Worker worker(*queue_, *d, {.interval = 1h, .batch = 25});
  EXPECT_EQ(worker.RunPass(), 30);
  EXPECT_EQ(mx.Received().size(), 30u);
  EXPECT_TRUE(queue_->FetchDue(100)->empty());
  // Start and two Stops: the second returns at once.
  worker.Start();
  worker.Stop();
  worker.Stop();
}

TEST_F(DelivererTest, AbortCutsAStalledAttemptShortWithoutCountingIt) {
  FakeMX mx;
  mx.stall = true;
  const int port = mx.Start("127.0.0.1", 0, nullptr);
  auto d = Make([](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }, port);
  ASSERT_TRUE(queue_->Enqueue("m\r\n", "a@l.test", {"x@r.test", "y@r.test"}, "", "").has_value());
  Worker worker(*queue_, *d, {.interval = 1h, .batch = 25});
  auto pass = std::async(std::launch::async, [&] { return worker.RunPass(); });
  mx.stalled.get_future().wait();
  d->Abort();
  EXPECT_EQ(pass.get(), 2);  // the second row is not delivered either: the deliverer stopped
  auto due = queue_->FetchDue(25);
  ASSERT_TRUE(due.has_value());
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
  ASSERT_TRUE(md.Init("local.test", "alice").has_value());
  MaildirBouncer bouncer(md, clock_, "node.test",
                         [](std::string_view a) { return a == "alice@local.test"; });
  ASSERT_TRUE(queue_->Enqueue("Subject: hello\r\nX-A: 1\r\n\r\nsecret body\r\n",
                              "alice@local.test", {"x@r.test"}, "", "")
                  .has_value());
  const Queued row = Row();
  bouncer.Bounce(row, "RCPT TO: 550 5.1.1 no\r\nsuch user");
  bouncer.Bounce(Queued{.env_from = "bob@elsewhere.test"}, "x");
  auto inbox = *md.ListMessages("local.test", "alice", "INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  const std::string report = *md.GetMessage("local.test", "alice", "INBOX", inbox[0]);
  for (const char* want : {"To: <alice@local.test>\r\n", "multipart/report",
                           "Final-Recipient: rfc822; x@r.test\r\n", "Action: failed\r\n",
                           "Diagnostic-Code: smtp; RCPT TO: 550 5.1.1 no  such user\r\n",
                           "Subject: hello\r\nX-A: 1\r\n"}) {
    EXPECT_NE(report.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(report.find("secret body"), std::string::npos);
}

}  // namespace
}  // namespace vt::outbound
