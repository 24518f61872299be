#include "mail/accounts.h"

#include <optional>

#include "auth/password.h"
#include "base/strings.h"
#include "crypto/bcrypt.h"
#include "maildir/maildir.h"

namespace vt::mail {
namespace {

// What each protocol writes into the audit log.
struct AuditTexts {
  std::string_view event;
  std::string_view protocol;
  std::string_view success;
};

AuditTexts TextsOf(Protocol p) {
  switch (p) {
    case Protocol::kSMTP:
      return {"smtp_auth", "smtp", "SMTP login"};
    case Protocol::kIMAP:
      break;
  }
  return {"imap_login", "imap", "IMAP login"};
}

// True when `address` is local "@" domain with both halves valid directory names.
bool IsMailboxAddress(std::string_view address) {
  const size_t at = address.find('@');
  return at != std::string_view::npos &&
         maildir::ValidateMailboxPart(address.substr(0, at)).has_value() &&
         maildir::ValidateMailboxPart(address.substr(at + 1)).has_value();
}

// The tenant of a mailbox: its domain's owner, else the panel user who made it.
std::string OwnerKey(const store::EmailAccount& a) {
  return a.domain_owner_id.empty() ? a.user_id : a.domain_owner_id;
}

}  // namespace

AccountDirectory::AccountDirectory(auth::AccountLockout* lockout, audit::AuditLogger* audit,
                                   LoginLimits limits, auth::CheckBound* checks)
    : lockout_(lockout), audit_(audit), limits_(limits), checks_(checks) {}

void AccountDirectory::Set(std::string_view address, std::string_view password_hash,
                           int64_t quota_mb, std::string_view owner) {
  base::WriterLock lock(mu_);
  accounts_[base::AsciiLower(address)] =
      Account{std::string(password_hash), quota_mb, std::string(owner)};
}

void AccountDirectory::Remove(std::string_view address) {
  base::WriterLock lock(mu_);
  accounts_.erase(base::AsciiLower(address));
}

void AccountDirectory::Update(const store::EmailAccount& a) {
  if (a.domain_name.empty() || a.local_part.empty()) return;
  if (!store::IsActive(a)) return Forget(a);
  Set(a.local_part + "@" + a.domain_name, a.password_hash, a.quota_mb, OwnerKey(a));
}

void AccountDirectory::Forget(const store::EmailAccount& a) {
  if (a.domain_name.empty() || a.local_part.empty()) return;
  Remove(a.local_part + "@" + a.domain_name);
}

void AccountDirectory::Replace(const std::vector<store::EmailAccount>& accounts) {
  std::map<std::string, Account, std::less<>> next;
  for (const auto& a : accounts) {
    if (a.domain_name.empty() || a.local_part.empty() || !store::IsActive(a)) continue;
    next[base::AsciiLower(a.local_part + "@" + a.domain_name)] =
        Account{a.password_hash, a.quota_mb, OwnerKey(a)};
  }
  base::WriterLock lock(mu_);
  accounts_.swap(next);
}

bool AccountDirectory::Has(std::string_view address) const {
  base::ReaderLock lock(mu_);
  return accounts_.contains(base::AsciiLower(address));
}

int64_t AccountDirectory::QuotaOf(std::string_view address) const {
  base::ReaderLock lock(mu_);
  auto it = accounts_.find(base::AsciiLower(address));
  return it == accounts_.end() ? 0 : it->second.quota_mb;
}

std::string AccountDirectory::OwnerOf(std::string_view address) const {
  base::ReaderLock lock(mu_);
  auto it = accounts_.find(base::AsciiLower(address));
  return it == accounts_.end() ? std::string() : it->second.owner;
}

base::Result<std::string> AccountDirectory::Authenticate(Protocol protocol, std::string_view user,
                                                         std::string_view password,
                                                         std::string_view client_ip,
                                                         int& conn_failures) {
  const AuditTexts texts = TextsOf(protocol);
  const std::string name = base::AsciiLower(user);
  const std::string ip(client_ip);
  // Login names are outside input: the audit line keeps a bounded copy (the logger escapes it).
  const std::string shown = name.substr(0, 254);
  auto refuse = [&](std::string_view detail, base::Error err) -> base::Error {
    if (audit_ != nullptr) {
      audit_->LogFailure(texts.event, "", shown, ip, texts.protocol, detail, texts.protocol);
    }
    if (++conn_failures >= limits_.failures_per_connection) {
      return base::ResourceExhausted("too many authentication failures");
    }
    return err;
  };
  // The attempt holds its place from before the comparison, so logins that arrive together are
  // counted as if they came one after another.
  std::optional<auth::AccountLockout::Attempt> attempt;
  if (lockout_ != nullptr) {
    attempt.emplace(lockout_->BeginAttempt(ip));
    if (!attempt->admitted()) {
      return refuse("client address locked after failed logins",
                    base::PermissionDenied("too many failed login attempts, try again later"));
    }
  }
  std::string hash;
  {
    base::ReaderLock lock(mu_);
    if (auto it = accounts_.find(name); it != accounts_.end()) hash = it->second.password_hash;
  }
  auth::CheckBound::Slot slot;
  if (checks_ != nullptr) {
    slot = checks_->Take(!hash.empty(), ip);
    if (!slot) {
      // No evidence against the password: the attempt ends uncounted.
      if (audit_ != nullptr) {
        audit_->LogFailure(texts.event, "", shown, ip, texts.protocol, "password checks busy",
                           texts.protocol);
      }
      return base::Unavailable(std::string(auth::kChecksBusy));
    }
  }
  base::Status checked = base::Ok();
  if (hash.empty()) {
    // An unknown address costs a comparison too, so the answer's timing does not tell which
    // mailboxes exist.
    auth::SpendDummyComparison(password);
    checked = base::Unauthenticated("unknown user");
  } else {
    checked = crypto::BcryptCompare(hash, password);
  }
  if (!checked) {
    if (!hash.empty()) checked = base::Unauthenticated("invalid password");
    if (attempt) {
      attempt->Fail();
      // Addresses that fail once and never return must not pile up.
      if (lockout_->EntryCount() > limits_.tracked_addresses) lockout_->Prune();
    }
    return refuse("invalid credentials", checked.error());
  }
  // The halves become directory names. The attempt ends without counting: the password was
  // right, the stored address is at fault.
  if (!IsMailboxAddress(name)) {
    return refuse("invalid email format", base::InvalidArgument("invalid email format"));
  }
  if (attempt) attempt->Succeed();
  if (checks_ != nullptr) checks_->SignedIn(ip);
  if (audit_ != nullptr) {
    audit_->LogSuccess(texts.event, "", shown, ip, texts.protocol, texts.success, texts.protocol);
  }
  return name;
}

}  // namespace vt::mail
