// Backend is what every IMAP session of the node shares: the mailbox accounts (with the login
// rules: lockout, failed logins per connection, audit), the connection limits (per client
// address and for the whole node, sliding windows; addresses that logged in recently are not
// charged to the node's budget, and once it is spent a few connections more may still prove
// themselves with one login in a short time), one open UID list per folder, so that
// sessions reading one folder at the same time hand out each UID once, and the folders' caches
// (listings and header lines) and UID lists, kept past each folder's last session within the
// limits below. All methods are thread-safe; the Maildir, the clock and the LoginPolicy must
// outlive the Backend, which must outlive every UID list it handed out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/rate_limiter.h"
#include "base/result.h"
#include "maildir/folder_caches.h"
#include "maildir/login_policy.h"
#include "maildir/maildir.h"
#include "maildir/uidlist.h"

namespace vt::imap {

struct BackendLimits {
  int connections_per_ip = 30;
  int connections_per_node = 500;
  base::Duration window = std::chrono::seconds(60);
  // Connections admitted at once past a spent node-wide budget; each has `probation_time` and
  // one try to log in.
  int probation_connections = 64;
  base::Duration probation_time = std::chrono::seconds(10);
  // How long an address that logged in stays clear of the node-wide budget, and how many such
  // addresses are remembered (the oldest go first).
  base::Duration trusted_for = std::chrono::hours(24);
  size_t trusted_addresses = 4096;
  // The folder caches and UID lists kept past their folders' last sessions: how many folders,
  // and how many header entries, listed files and UIDs in all (a few hundred bytes each;
  // 200,000 is some 60 MB).
  size_t kept_folders = 64;
  size_t kept_weight = 200'000;
};

// How a connection was admitted.
enum class Admission {
  kAdmitted,
  // Past the spent node-wide budget: it must log in within the probation time, at its first
  // try, and releases its place with EndProbation when it ends.
  kProbation,
};

// A logged-in mailbox: the halves of its lower-cased address.
struct Mailbox {
  std::string local;
  std::string domain;
  std::string owner;  // the tenant whose mailboxes share one part of the node's sessions
};

class Backend {
 public:
  Backend(const maildir::Maildir& maildir, const base::Clock& clock, maildir::LoginPolicy& accounts,
          BackendLimits limits = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const maildir::Maildir& maildir() const { return maildir_; }
  const base::Clock& clock() const { return clock_; }

  // The mailbox's quota in MB; 0 or less: no limit.
  int64_t QuotaOf(const Mailbox& box) const;

  // Checks a login from `client_ip` through the LoginPolicy (errors as theirs). A login that
  // succeeds makes the address a trusted one.
  base::Result<Mailbox> Authenticate(std::string_view user, std::string_view password,
                                     std::string_view client_ip, int& conn_failures);

  // Admits one connection from `client_ip`, or refuses it: "IP rate limit exceeded (30
  // conns/min per IP)", "system-wide rate limit exceeded (500 conns/min)" (when no probation
  // place is free either). A trusted address is charged to its own limit only.
  base::Result<Admission> AllowConnection(std::string_view client_ip);
  // Gives back the place of a connection admitted on probation.
  void EndProbation();
  const BackendLimits& limits() const { return limits_; }

  // The UID list of a folder of a mailbox, shared with every session that has it open. When no
  // session has it open, the kept one while its file is unchanged, else read from the file.
  base::Result<std::shared_ptr<maildir::UIDList>> OpenUIDList(const Mailbox& box,
                                                              std::string_view folder);
  // The folder's cache (listings and header lines), kept or new, as the folder's UID list
  // shares it.
  std::shared_ptr<maildir::MessageCache> FolderCache(const Mailbox& box, std::string_view folder);
  // How many UID lists are kept for later sessions (tests).
  size_t KeptLists() const { return caches_.lists(); }

  // Stops the limiters' clean-up tasks.
  void Close();

 private:
  const maildir::Maildir& maildir_;
  const base::Clock& clock_;
  maildir::LoginPolicy& accounts_;
  const BackendLimits limits_;
  base::RateLimiter conn_rate_;
  base::RateLimiter global_rate_;

  base::Mutex admit_mu_;
  int on_probation_ VT_GUARDED_BY(admit_mu_) = 0;
  // Addresses that logged in, with the time of their last login.
  std::map<std::string, base::Time, std::less<>> trusted_ VT_GUARDED_BY(admit_mu_);

  // Where the folder's UID list and cache belong.
  std::string StateDir(const Mailbox& box, std::string_view folder) const;

  maildir::FolderCaches caches_;
  // Taken before the kept folders' own lock.
  base::Mutex lists_mu_;
  std::map<std::string, std::weak_ptr<maildir::UIDList>, std::less<>> lists_
      VT_GUARDED_BY(lists_mu_);
};

}  // namespace vt::imap
