#include "mail/part.h"

#include <filesystem>

#include "base/file_names.h"
#include "base/files.h"
#include "base/log.h"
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

// Removes the messages that deliveries cut short by a crash left in the tmp/ directories of the
// Maildir tree under `root` (<domain>/<local>/Maildir/tmp). It runs before anything of this run
// delivers, so every file there is a leftover. Gives the number removed.
int SweepStaleMaildirTmp(const std::string& root) {
  namespace fs = std::filesystem;
  const base::Time cutoff = base::Time::Now();
  int removed = 0;
  std::error_code ec;
  for (const auto& domain : fs::directory_iterator(root, ec)) {
    if (!domain.is_directory(ec) || domain.is_symlink(ec)) continue;
    std::error_code inner;
    for (const auto& local : fs::directory_iterator(domain.path(), inner)) {
      if (!local.is_directory(inner) || local.is_symlink(inner)) continue;
      removed += base::SweepTemporaries((local.path() / "Maildir" / "tmp").string(),
                                        [](std::string_view) { return true; }, cutoff, {}, 0);
    }
  }
  return removed;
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
      accounts_(&lockout_, audit_log),
      backend_(maildir_, clock, accounts_.smtp()),
      queue_(store),
      lookup_(std::make_unique<StoreLookup>(store)),
      bouncer_(maildir_, clock, std::string(config::kMeshDomainSuffix),
               [this](std::string_view a) { return accounts_.Has(a); }) {
  const TLSFiles tls = ChooseTLSFiles(cfg.cert_dir);
  LoadTables();
  if (const int n = SweepStaleMaildirTmp(maildir_.Root()); n > 0) {
    base::Logf("[email] removed {} unfinished message(s) left in Maildir tmp/", n);
  }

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
  if (auto st = StartSMTP(tls); !st) {
    base::Logf("[vantrell] failed to create SMTP server: {}", st.error().message());
  }
  imap_ = imap::NewPart(maildir_, accounts_.imap(), clock,
                        net::JoinHostPort(bind_host, imap::kPort), tls.cert, tls.key);
}

MailPart::~MailPart() { Stop(); }

void MailPart::AddHealth(std::vector<module::HealthEntry>& out) {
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
  // Sessions in the middle of a message get a few seconds to finish it.
  if (smtp_) smtp_->Shutdown(net::Conn::Clock::now() + net::kProtocolShutdownBudget);
  if (imap_) imap_->Stop();
  if (worker_) worker_->Stop();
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
