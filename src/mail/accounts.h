// AccountDirectory: the mail stack's one table of mailbox accounts (lower-cased address to
// bcrypt hash and quota), kept in step with the store by the mailbox endpoints, and the one login
// check of the mail protocols. Authenticate applies the same rules to SMTP submission and IMAP:
// the failed-login lockout per client address (one lockout for both protocols), a cap on failed
// logins per connection, and an audit record of every login, successful or not. Each protocol
// keeps its own audit event name and texts. The protocol servers reach the directory through
// the views smtp() and imap(), each bound to its protocol.
//
// Thread-safe. The lockout and the audit logger (either may be null: not applied) must outlive
// the directory.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "auth/check_bound.h"
#include "auth/lockout.h"
#include "base/mutex.h"
#include "base/result.h"
#include "maildir/login_policy.h"
#include "store/email.h"

namespace vt::mail {

enum class Protocol { kSMTP, kIMAP };

struct LoginLimits {
  // Failed logins after which a connection is closed.
  int failures_per_connection = 3;
  // Client addresses the lockout may track before its clean-up pass runs.
  size_t tracked_addresses = 10000;
};

class AccountDirectory {
 public:
  // `checks`, when given, bounds the password checks in flight and must outlive the directory.
  AccountDirectory(auth::AccountLockout* lockout, audit::AuditLogger* audit,
                   LoginLimits limits = {}, auth::CheckBound* checks = nullptr);
  AccountDirectory(const AccountDirectory&) = delete;
  AccountDirectory& operator=(const AccountDirectory&) = delete;

  // Adds the mailbox or replaces its hash, quota (MB; 0 or less: no limit) and owner.
  void Set(std::string_view address, std::string_view password_hash, int64_t quota_mb,
           std::string_view owner = "");
  void Remove(std::string_view address);
  // A stored mailbox as the table should now hold it: an active one with a domain is set, a
  // suspended one removed (it can neither log in nor receive); one without a domain is not a
  // mail account and is passed over.
  void Update(const store::EmailAccount& account);
  void Forget(const store::EmailAccount& account);
  // The table as `accounts` (every stored mailbox) would make it, by Update's rules, in place of
  // all it held.
  void Replace(const std::vector<store::EmailAccount>& accounts);

  bool Has(std::string_view address) const;
  int64_t QuotaOf(std::string_view address) const;
  std::string OwnerOf(std::string_view address) const;

  // Checks a login of `user` from `client_ip` on a connection whose failed logins so far are
  // `conn_failures` (a failure adds one). The lower-cased address on success, whose halves are
  // valid mailbox directory names. Errors, whose texts the client may be shown: "unknown user",
  // "invalid password", "invalid email format", kPermissionDenied "too many failed login
  // attempts, try again later" while the address is locked out; and in place of any of them
  // kResourceExhausted once the failure used up the connection's failed logins: the session
  // then closes the connection; kUnavailable auth::kChecksBusy when no check could be made now
  // (not counted as a failure).
  base::Result<std::string> Authenticate(Protocol protocol, std::string_view user,
                                         std::string_view password, std::string_view client_ip,
                                         int& conn_failures);

  maildir::LoginPolicy& smtp() { return smtp_; }
  maildir::LoginPolicy& imap() { return imap_; }

 private:
  // The directory as one protocol's servers see it.
  class View final : public maildir::LoginPolicy {
   public:
    View(AccountDirectory& d, Protocol p) : d_(d), protocol_(p) {}
    base::Result<std::string> Authenticate(std::string_view user, std::string_view password,
                                           std::string_view client_ip,
                                           int& conn_failures) override {
      return d_.Authenticate(protocol_, user, password, client_ip, conn_failures);
    }
    bool Has(std::string_view address) const override { return d_.Has(address); }
    int64_t QuotaOf(std::string_view address) const override { return d_.QuotaOf(address); }
    std::string OwnerOf(std::string_view address) const override { return d_.OwnerOf(address); }

   private:
    AccountDirectory& d_;
    const Protocol protocol_;
  };

  struct Account {
    std::string password_hash;
    int64_t quota_mb = 0;
    std::string owner;
  };

  auth::AccountLockout* const lockout_;
  audit::AuditLogger* const audit_;
  const LoginLimits limits_;
  auth::CheckBound* const checks_;

  mutable base::SharedMutex mu_;
  std::map<std::string, Account, std::less<>> accounts_ VT_GUARDED_BY(mu_);

  View smtp_{*this, Protocol::kSMTP};
  View imap_{*this, Protocol::kIMAP};
};

}  // namespace vt::mail
