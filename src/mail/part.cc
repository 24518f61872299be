#include "mail/part.h"

#include "base/file_names.h"
#include "base/files.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/time.h"
#include "imap/part.h"
#include "net/addr.h"
#include "outbound/bounce.h"
#include "outbound/deliverer.h"
#include "outbound/mx.h"
#include "outbound/queue.h"
#include "outbound/worker.h"
#include "smtp/engine.h"
#include "store/domains.h"
#include "store/email.h"

namespace vt::mail {

// The mesh protocol certificate files, when both exist.
struct TLSFiles {
  std::string cert, key;
};

namespace {

using namespace std::chrono_literals;
using outbound::Deliverer;
using outbound::DelivererOptions;
using outbound::Queued;
using outbound::Worker;

// The store as the submission service's id lookup.
class StoreLookup final : public smtp::DatabaseLookup {
 public:
  explicit StoreLookup(store::Store& db) : db_(db) {}
  base::Result<std::string> GetDomainIDByName(std::string_view name) override {
    return store::GetDomainIDByName(db_, name);
  }
  base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) override {
    return store::GetEmailAccountIDByEmail(db_, address);
  }

 private:
  store::Store& db_;
};

// Removes, in one walk of the mail tree under `root`, what writes of an earlier run cut short:
// every file in a mailbox's Maildir/tmp/ (<domain>/<local>/Maildir/tmp: deliveries that never
// reached their folder) and the node's own temporaries anywhere else (saves of UID lists and UID
// states). Only files last changed before `cutoff`, when this run began, go, so that the run's own
// writes, which may be under way meanwhile, are safe. Links are never followed. Ends early once
// `stop` is requested. Gives the number removed.
int SweepMailTree(const std::string& root, base::Time cutoff, std::stop_token stop) {
  auto is_leftover = [](std::string_view dir, std::string_view name) {
    // <domain>/<local>/Maildir/tmp: exactly two names, then "Maildir/tmp".
    constexpr std::string_view kTmp = "/Maildir/tmp";
    if (dir.ends_with(kTmp)) {
      const std::string_view mailbox = dir.substr(0, dir.size() - kTmp.size());
      const size_t slash = mailbox.find('/');
      if (slash != std::string_view::npos && slash > 0 && slash + 1 < mailbox.size() &&
          mailbox.find('/', slash + 1) == std::string_view::npos) {
        return true;
      }
    }
    return base::IsNodeTemporaryName(name, base::TemporaryScope::kNodeState);
  };
  // Deep enough for <domain>/<local>/Maildir/<folder>/ and the UID lists beside Maildir/.
  return base::SweepTemporariesByPlace(root, is_leftover, cutoff, std::move(stop), 6);
}

TLSFiles ChooseTLSFiles(const std::string& cert_dir) {
  if (cert_dir.empty()) {
    base::Logf("[email] WARNING: No CertDir configured - protocol servers will run without TLS");
    return {};
  }
  TLSFiles f{cert_dir + "/mesh.crt", cert_dir + "/mesh.key"};
  if (!base::FileExists(f.cert)) {
    base::Logf("[email] WARNING: TLS cert file not found at {} - servers will run without TLS",
               f.cert);
    return {};
  }
  if (!base::FileExists(f.key)) {
    base::Logf("[email] WARNING: TLS key file not found at {} - servers will run without TLS",
               f.key);
    return {};
  }
  base::Logf("[email] using mesh TLS certificates from {}", cert_dir);
  return f;
}

}  // namespace

MailPart::MailPart(store::Store& store, const config::Config& cfg, const std::string& bind_host,
                   const base::Clock& clock, audit::AuditLogger* audit_log, MailPartOptions options)
    : store_(store),
      maildir_(cfg.mail_dir),
      // Failed logins are counted per client address, as for panel logins, over both protocols.
      lockout_(nullptr, 10, 15min, clock),
      accounts_(&lockout_, audit_log, {}, options.checks),
      // Messages arriving over SMTP are spooled beside the node's other state.
      backend_(maildir_, clock, accounts_.smtp(), cfg.data_dir + "/mail/spool"),
      // Queued bytes count against the sender's mailbox quota, when it has one below the
      // queue's own bound.
      queue_(store, outbound::QueueLimits{},
             [this](std::string_view sender) {
               return accounts_.QuotaOf(sender) * int64_t{1024 * 1024};
             }),
      lookup_(std::make_unique<StoreLookup>(store)),
      bouncer_(maildir_, clock, std::string(config::kMeshDomainSuffix),
               [this](std::string_view a) { return accounts_.Has(a); }),
      clock_(clock),
      built_(base::Time::Now()) {
  tls_ = std::make_unique<TLSFiles>(ChooseTLSFiles(cfg.cert_dir));
  LoadTables();

  DelivererOptions d;
  d.local_host = bind_host;
  d.port = options.delivery_port;
  if (!cfg.data_dir.empty()) d.sent_journal = cfg.data_dir + "/outbound-sent";
  auto deliverer = Deliverer::New(queue_, clock, outbound::LookupNetMX, d, &bouncer_);
  // What an earlier run left unfinished, before the worker starts: outcomes not yet written,
  // attempts cut short, and messages interrupted between their local copies and their queue rows.
  std::vector<std::string> unrecorded;
  if (deliverer) unrecorded = (*deliverer)->RetryPendingMarks();
  if (auto returned = queue_.RequeueInFlight(unrecorded); !returned) {
    base::Logf("[outbound] returning interrupted messages to the queue failed: {}",
               returned.error().message());
  } else if (*returned > 0) {
    base::Logf("[outbound] returned {} interrupted message(s) to the queue", *returned);
  }
  auto completed = queue_.CompleteStaged([this](const Queued& row) -> base::Status {
    const size_t at = row.env_to.find('@');
    if (at == std::string::npos) return base::InvalidArgument("invalid recipient");
    auto delivered =
        maildir_.Deliver(row.env_to.substr(at + 1), row.env_to.substr(0, at), row.raw_message, 0);
    if (!delivered) return delivered.error();
    return base::Ok();
  });
  if (!completed) {
    base::Logf("[outbound] completing interrupted messages failed: {}",
               completed.error().message());
  } else if (*completed > 0) {
    base::Logf("[outbound] completed {} row(s) of interrupted messages", *completed);
  }
  if (deliverer) {
    deliverer_ = std::move(*deliverer);
    worker_ = std::make_unique<Worker>(queue_, *deliverer_);
    worker_->Start();
  } else {
    base::Logf("[outbound] worker unavailable: {}", deliverer.error().message());
  }
  backend_.SetOutbound(&queue_, lookup_.get());

  address_ = net::JoinHostPort(bind_host, options.smtp_port);
  imap_address_ = net::JoinHostPort(bind_host, imap::kPort);
}

MailPart::~MailPart() { Stop(); }

void MailPart::StartServing() {
  if (starter_.joinable() || ready_.load(std::memory_order_acquire)) return;
  auto started = base::StartThread("mail start", [this](std::stop_token stop) { StartMail(stop); });
  if (!started) {
    // No thread to spare (logged and counted): the mail servers start here instead, so the
    // node still serves mail, only after the sweep of the mail tree rather than beside it.
    StartMail(std::stop_token());
    return;
  }
  starter_ = std::move(*started);
}

void MailPart::StartMail(std::stop_token stop) {
  if (const int n = SweepMailTree(maildir_.Root(), built_, stop); n > 0) {
    base::Logf(
        "[email] removed {} unfinished message(s) and temporary file(s) left in the mail tree", n);
  }
  if (stop.stop_requested()) return;
  // Messages an earlier run was receiving when it ended were never acknowledged: they go.
  if (auto swept = backend_.SweepSpool(); !swept) {
    base::Logf("[smtp] preparing the spool failed: {}", swept.error().message());
  } else if (*swept > 0) {
    base::Logf("[smtp] removed {} unfinished message(s) from the spool", *swept);
  }
  if (auto st = StartSMTP(*tls_); !st) {
    base::Logf("[vantrell] failed to create SMTP server: {}", st.error().message());
  }
  imap_ = imap::NewPart(maildir_, accounts_.imap(), clock_, imap_address_, tls_->cert, tls_->key);
  ready_.store(true, std::memory_order_release);
  base::Logf("[email] mail ready");
}

void MailPart::AddHealth(std::vector<module::HealthEntry>& out) {
  if (!mail_ready()) {
    for (const char* name : {"imap", "smtp"}) out.push_back({name, "starting", "", false});
    return;
  }
  AddIMAPHealth(out);
  if (!smtp_) {
    out.push_back({"smtp", "unavailable", "smtp server not initialized", false});
    return;
  }
  if (auto st = smtp_->HealthCheck(); !st) {
    out.push_back({"smtp", "degraded", st.error().message(), true});
    return;
  }
  out.push_back({"smtp", "ok", "", false});
}

void MailPart::AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) {
  if (!mail_ready()) return;
  if (smtp_) out.emplace_back("smtp", smtp_->account().counters());
  if (imap_) imap_->AddAccounts(out);
}

void MailPart::AddIMAPHealth(std::vector<module::HealthEntry>& out) {
  if (imap_) {
    imap_->AddHealth(out);
  } else {
    out.push_back({"imap", "unavailable", "imap server not initialized", false});
  }
}

void MailPart::Stop() {
  // A start-up still walking ends without starting the servers.
  if (starter_.joinable()) {
    starter_.request_stop();
    starter_.join();
  }
  // Sessions in the middle of a message get a few seconds to finish it.
  if (smtp_) smtp_->Shutdown(net::Conn::Clock::now() + net::kProtocolShutdownBudget);
  if (imap_) imap_->Stop();
  if (worker_) worker_->Stop();
  // Nothing writes mail any more: the usage figures are kept for the first deliveries after the
  // next start, which then need not wait for a walk of their mailbox.
  if (!usage_saved_) {
    usage_saved_ = true;
    if (auto saved = maildir_.SaveUsage(); !saved) {
      base::Logf("[email] mailbox usage not saved (the next start measures it again): {}",
                 saved.error().message());
    }
  }
}

base::Status MailPart::StartSMTP(const TLSFiles& tls) {
  smtp::Options o;
  o.domain = std::string(config::kMeshDomainSuffix);
  if (!tls.cert.empty()) {
    auto ctx = net::TLSContext::NewServer({tls.cert, tls.key});
    if (!ctx) return base::Wrap(ctx.error(), "failed to load TLS cert/key");
    o.tls = *ctx;
  } else {
    base::Logf("[smtp] WARNING: TLS not configured - server will run without encryption");
  }
  smtp_ = std::make_unique<smtp::Server>(o, backend_);
  // A listener that cannot be bound leaves the server without one; the health entry then
  // shows it degraded and the rest of the node runs on.
  if (auto st = smtp_->Listen(address_); !st) {
    base::Logf("[vantrell] smtp server error: {}", st.error().message());
    return base::Ok();
  }
  base::Logf("[smtp] listening on {}", smtp_->addr());
  return smtp_->Start();
}

std::vector<store::EmailAccount> MailPart::LoadTables() {
  auto domains = store::ListDomainsPaged(store_, 0, 0);
  if (!domains) {
    base::Logf("[email] failed to load domains: {} (continuing without domains)",
               domains.error().message());
  } else {
    std::vector<std::string> names;
    for (const auto& d : *domains) names.push_back(d.name);
    backend_.SetDomains(names);
    base::Logf("[email] loaded {} domain(s)", domains->size());
  }
  auto accounts = store::ListEmailAccountsPaged(store_, "", 0, 0);
  if (!accounts) {
    base::Logf("[email] failed to load accounts: {} (continuing without accounts)",
               accounts.error().message());
    return {};
  }
  accounts_.Replace(*accounts);
  base::Logf("[email] loaded {} account(s)", accounts->size());
  return std::move(accounts).value();
}

void MailPart::ReloadFromStore() {
  for (const auto& a : LoadTables()) {
    if (a.domain_name.empty() || a.local_part.empty() || !store::IsActive(a)) continue;
    if (auto st = maildir_.Init(a.domain_name, a.local_part); !st) {
      base::Logf("[email] failed to init maildir for {}@{}: {}", a.local_part, a.domain_name,
                 st.error().message());
    }
  }
}

std::unique_ptr<MailPart> NewMailPart(store::Store& store, const config::Config& cfg,
                                      const std::string& bind_host, const base::Clock& clock,
                                      audit::AuditLogger* audit_log, MailPartOptions options) {
  if (cfg.mail_dir.empty()) return nullptr;
  return std::make_unique<MailPart>(store, cfg, bind_host, clock, audit_log, options);
}

}  // namespace vt::mail
