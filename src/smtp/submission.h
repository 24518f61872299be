// The submission service plugged into the SMTP engine: mailbox owners authenticate (PLAIN or
// LOGIN against the mailboxes' bcrypt hashes, after STARTTLS), send as themselves only (MAIL
// FROM and every From, Sender, Resent-From and Resent-Sender header must name the authenticated
// address and nothing else), are held to a per-mailbox and a node-wide sending rate, and each
// accepted message goes to its local recipients' Maildirs and, for every other recipient, into
// the outbound queue. A message is written to a file of the spool directory as it arrives, its
// bytes charged to the sender's and the node's bound of mail in transit, and delivered and
// queued from that file, so a session holds no more of it than one piece in memory.
//
// SubmissionBackend holds the local domains (loaded at start-up, then kept in step by the domain
// endpoints) and the rate windows; the mailboxes, their quotas and the login rules are those of
// the LoginPolicy it is given. All its methods are thread-safe; the Maildir, the clock and the
// LoginPolicy must outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fair_share.h"
#include "base/mutex.h"
#include "base/result.h"
#include "maildir/login_policy.h"
#include "maildir/maildir.h"
#include "smtp/engine.h"

namespace vt::smtp {

// The outbound queue as the submission service sees it.
class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  // Queues one message for every recipient, all or none. The ids may be empty.
  virtual base::Status Enqueue(std::string_view message, std::string_view env_from,
                               const std::vector<std::string>& recipients,
                               std::string_view from_account_id, std::string_view domain_id) = 0;
  // The same for a message with local recipients as well, all or nothing across the queue and
  // the Maildir, a crash included: `deliver_local(i)` makes the copy for local[i] between the
  // queue's steps. When it or a queue step fails, nothing stays queued and the error is
  // returned; the caller then removes the copies it made.
  virtual base::Status EnqueueWithLocal(
      std::string_view message, std::string_view env_from, const std::vector<std::string>& remote,
      const std::vector<std::string>& local, std::string_view from_account_id,
      std::string_view domain_id, const std::function<base::Status(size_t)>& deliver_local) = 0;
};

// The sender's mailbox and domain ids for queued mail; empty when nothing matches.
class DatabaseLookup {
 public:
  virtual ~DatabaseLookup() = default;
  virtual base::Result<std::string> GetDomainIDByName(std::string_view name) = 0;
  virtual base::Result<std::string> GetEmailAccountIDByEmail(std::string_view address) = 0;
};

struct SubmissionLimits {
  size_t per_mailbox_per_minute = 60;
  // Shared among the owners of the mailboxes by base::MayTakeShare.
  size_t node_per_minute = base::NodeCap("VT_TEST_SMTP_PER_MINUTE", 1000);
  // Bytes of messages in transit (spooled while they arrive, until delivered or queued), per
  // sending mailbox and for the node; the node's are shared among the mailboxes' owners by
  // base::MayTakeShare.
  int64_t spool_per_mailbox_bytes = int64_t{128} << 20;
  int64_t spool_node_bytes =
      static_cast<int64_t>(base::NodeCap("VT_TEST_SPOOL_NODE_BYTES", size_t{1} << 30));
};

class SubmissionBackend final : public Backend {
 public:
  // `spool_dir`: where messages are written while they arrive (made by SweepSpool).
  SubmissionBackend(const maildir::Maildir& maildir, const base::Clock& clock,
                    maildir::LoginPolicy& accounts, std::string spool_dir,
                    SubmissionLimits limits = {});

  // Makes the spool directory (0700) and removes what an earlier run left in it; run before the
  // server serves. Gives the number of files removed.
  base::Result<int> SweepSpool() const;
  const std::string& spool_dir() const { return spool_dir_; }

  // The local domains; every key is lower-cased.
  void AddDomain(std::string_view domain);
  void RemoveDomain(std::string_view domain);
  // Exactly `domains`, in place of all the backend held.
  void SetDomains(const std::vector<std::string>& domains);
  // Where remote recipients go; without an Enqueuer they are reported as failed.
  void SetOutbound(Enqueuer* outbound, DatabaseLookup* db);

  bool IsLocalDomain(std::string_view domain) const;

  std::unique_ptr<Session> NewSession(const ConnInfo& conn) override;

  // --- used by the sessions ---

  maildir::LoginPolicy& accounts() { return accounts_; }
  // Counts one accepted sender in the mailbox's and the node's one-minute windows; the node's
  // window is shared among the mailboxes' owners (base::MayTakeShare).
  HookResult AdmitSender(const std::string& user);
  // Refuses unknown local mailboxes (550 5.1.1) and full ones (452 4.2.2) before DATA.
  HookResult CheckRecipient(std::string_view address);
  // Takes `delta` bytes of mail in transit for `user`, a mailbox of `owner` (its owner when the
  // message began, so that what is given back goes where it was taken; empty for none); a
  // negative delta gives them back. kResourceExhausted (reason kBusy) past the mailbox's bound,
  // the node's, or the owner's share of the node's, and then nothing is taken and the `held`
  // bytes that the message took before are given back in the same step.
  base::Status ChargeSpool(const std::string& user, const std::string& owner, int64_t delta,
                           int64_t held = 0);
  // Delivers to the local recipients and queues the others, each address once (compared
  // without case), all or nothing: on any failure the copies made are removed and nothing stays
  // queued. Refusals: 550 5.6.0 for a header section with a bare CR, a NUL or an orphan
  // continuation line; 550 5.7.1 for a From, Sender, Resent-From or Resent-Sender field that
  // does not parse to exactly `sender`; 452 4.2.2 when a local mailbox is full; 452 4.3.1
  // when a local copy failed for want of space or an I/O error, or the sender's or the node's
  // outbound queue is full (the client may try again); 552 5.3.4 for a message larger than the
  // sender's queue bound; otherwise "delivery failed: " and the failures joined. No host path
  // is shown.
  HookResult Deliver(std::string_view message, const std::string& sender,
                     const std::vector<std::string>& recipients);

 private:
  HookResult CheckSenderHeaders(std::string_view message, const std::string& sender) const;
  base::Status ChargeSpoolLocked(const std::string& user, const std::string& owner, int64_t delta)
      VT_REQUIRES(spool_mu_);

  const maildir::Maildir& maildir_;
  const base::Clock& clock_;
  maildir::LoginPolicy& accounts_;
  const std::string spool_dir_;
  const SubmissionLimits limits_;

  base::Mutex spool_mu_;
  std::map<std::string, int64_t, std::less<>> spooled_ VT_GUARDED_BY(spool_mu_);  // by sender
  std::map<std::string, int64_t, std::less<>> spooled_by_owner_ VT_GUARDED_BY(spool_mu_);
  int64_t spooled_total_ VT_GUARDED_BY(spool_mu_) = 0;

  mutable base::SharedMutex mu_;
  std::set<std::string, std::less<>> domains_ VT_GUARDED_BY(mu_);
  Enqueuer* outbound_ VT_GUARDED_BY(mu_) = nullptr;
  DatabaseLookup* db_ VT_GUARDED_BY(mu_) = nullptr;

  base::Mutex rate_mu_;
  std::map<std::string, std::deque<base::Time>, std::less<>> rates_ VT_GUARDED_BY(rate_mu_);
  base::Mutex global_rate_mu_;
  std::deque<base::Time> global_rates_ VT_GUARDED_BY(global_rate_mu_);
  // The node-wide window's times by the owner of the sending mailbox.
  std::map<std::string, std::deque<base::Time>, std::less<>> owner_rates_
      VT_GUARDED_BY(global_rate_mu_);
};

}  // namespace vt::smtp
