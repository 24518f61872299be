// The mail stack as one part of the node, built when a mail directory is configured: the
// Maildir store, the account directory loaded from the store's active mailboxes (one for SMTP
// and IMAP, with one login lockout), the outbound queue with its deliverer and worker, the SMTP
// submission server on port 587 of the bind host (STARTTLS with the mesh protocol certificate
// when its files exist) and the IMAP server on port 993. The two protocol servers start once the
// node serves, on a task of the part's own, after one walk of the mail tree has removed what
// writes of an earlier run cut short (so a node with many mailboxes answers its probes at once,
// and no client meets a leftover meanwhile); mail_ready() tells when they have. Its health
// entries are "imap" and "smtp" ("starting" until then). The server builds it once; Stop closes the
// SMTP server, the IMAP server, then stops the worker (the store is closed after that). The
// mailbox, domain and webmail endpoints reach the accounts, the local domains, the Maildir and the
// queue through the accessors, which are safe from any thread. The store, clock and audit log must
// outlive the part.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audit/logger.h"
#include "auth/lockout.h"
#include "base/clock.h"
#include "base/time.h"
#include "config/config.h"
#include "mail/accounts.h"
#include "maildir/maildir.h"
#include "module/part.h"
#include "outbound/bounce.h"
#include "outbound/queue.h"
#include "smtp/submission.h"
#include "store/store.h"

namespace vt::imap {
class Part;
}  // namespace vt::imap

namespace vt::outbound {
class Deliverer;
class Worker;
}  // namespace vt::outbound

namespace vt::mail {

inline constexpr int kSubmissionPort = 587;

struct MailPartOptions {
  int smtp_port = kSubmissionPort;
  int delivery_port = 25;              // of the remote mail exchangers
  auth::CheckBound* checks = nullptr;  // the node's bound on password checks; must outlive
};

struct TLSFiles;

class MailPart final : public module::Part {
 public:
  MailPart(store::Store& store, const config::Config& cfg, const std::string& bind_host,
           const base::Clock& clock, audit::AuditLogger* audit_log, MailPartOptions options);
  ~MailPart() override;

  const maildir::Maildir& maildir() const { return maildir_; }
  // The mailboxes of both protocols: the one place the mailbox endpoints update.
  AccountDirectory& accounts() { return accounts_; }
  // The submission server's local domains and sending limits.
  smtp::SubmissionBackend& submission() { return backend_; }
  outbound::Queue& queue() { return queue_; }

  // True once the start-up walk is done and the protocol servers have been started.
  bool mail_ready() const { return ready_.load(std::memory_order_acquire); }

  std::string_view Name() const override { return "mail stack"; }
  void RegisterRoutes(module::RouteRegistrar&) override {}
  void AddHealth(std::vector<module::HealthEntry>& out) override;
  void AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) override;
  // Starts the start-up task: the walk of the mail tree, then the protocol servers.
  void StartServing() override;
  void Stop() override;
  // Reloads the local domains and the mailboxes from the store, and gives every active mailbox
  // its Maildir (one restored after it was deleted has none).
  void ReloadFromStore() override;

 private:
  // The start-up task's work; ends early, serving nothing, once `stop` is requested.
  void StartMail(std::stop_token stop);
  base::Status StartSMTP(const TLSFiles& tls);
  // Loads the local domains and the active mailboxes, in place of those the tables held. Gives
  // the mailboxes read (none when they could not be read: the tables then stay as they were).
  std::vector<store::EmailAccount> LoadTables();
  void AddIMAPHealth(std::vector<module::HealthEntry>& out);

  store::Store& store_;
  maildir::Maildir maildir_;
  auth::AccountLockout lockout_;
  AccountDirectory accounts_;
  smtp::SubmissionBackend backend_;
  outbound::Queue queue_;
  std::unique_ptr<smtp::DatabaseLookup> lookup_;
  outbound::MaildirBouncer bouncer_;
  std::unique_ptr<outbound::Deliverer> deliverer_;
  std::unique_ptr<outbound::Worker> worker_;
  std::string address_;
  std::string imap_address_;
  std::unique_ptr<TLSFiles> tls_;
  const base::Clock& clock_;
  // When the part was built: the files of the mail tree changed before it are an earlier run's.
  const base::Time built_;
  // Set by the start-up task; read by others only once ready_ is true.
  std::unique_ptr<smtp::Server> smtp_;  // serves on a task of its own until Stop
  std::unique_ptr<imap::Part> imap_;    // the IMAP server; null when it could not be built
  std::atomic<bool> ready_{false};
  std::jthread starter_;      // the start-up task, from StartServing until it is done or Stop
  bool usage_saved_ = false;  // by the first Stop
};

// The part, or null when `cfg` names no mail directory.
std::unique_ptr<MailPart> NewMailPart(store::Store& store, const config::Config& cfg,
                                      const std::string& bind_host, const base::Clock& clock,
                                      audit::AuditLogger* audit_log, MailPartOptions options = {});

}  // namespace vt::mail
