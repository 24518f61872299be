#include "imap/backend.h"

#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "shared/bcrypt.h"

namespace vt::imap {

Backend::Backend(const maildir::Maildir& maildir, const base::Clock& clock, BackendLimits limits,
                 auth::AccountLockout* lockout, shared::AuditLogger* audit)
    : maildir_(maildir),
      clock_(clock),
      limits_(limits),
      lockout_(lockout),
      audit_(audit),
      conn_rate_(limits.connections_per_ip, limits.window, clock),
      global_rate_(limits.connections_per_node, limits.window, clock) {
  conn_rate_.StartCleanup();
  global_rate_.StartCleanup();
}

Backend::~Backend() { Close(); }

void Backend::Close() {
  conn_rate_.Stop();
  global_rate_.Stop();
}

void Backend::AddAccount(std::string_view address, std::string_view password_hash) {
  std::unique_lock lock(mu_);
  accounts_[base::AsciiLower(address)] = std::string(password_hash);
}

void Backend::RemoveAccount(std::string_view address) {
  std::unique_lock lock(mu_);
  const std::string key = base::AsciiLower(address);
  accounts_.erase(key);
  quotas_.erase(key);
}

void Backend::SetQuota(std::string_view address, int64_t quota_mb) {
  std::unique_lock lock(mu_);
  quotas_[base::AsciiLower(address)] = quota_mb;
}

int64_t Backend::QuotaOf(const Mailbox& box) const {
  std::shared_lock lock(mu_);
  auto it = quotas_.find(box.local + "@" + box.domain);
  return it == quotas_.end() ? 0 : it->second;
}

base::Result<Mailbox> Backend::Authenticate(std::string_view user, std::string_view password,
                                            std::string_view client_ip) {
  const std::string name = base::AsciiLower(user);
  const std::string ip(client_ip);
  // Login names are outside input: the audit line keeps a bounded, sanitised copy.
  const std::string shown = name.substr(0, 254);
  auto deny = [&](std::string_view detail) {
    if (audit_ != nullptr) audit_->LogFailure("imap_login", "", shown, ip, "imap", detail, "imap");
  };
  // The attempt holds its place from before the comparison, so logins that arrive together are
  // counted as if they came one after another.
  std::optional<auth::AccountLockout::Attempt> attempt;
  if (lockout_ != nullptr) {
    attempt.emplace(lockout_->BeginAttempt(ip));
    if (!attempt->admitted()) {
      deny("client address locked after failed logins");
      return base::PermissionDenied("too many failed login attempts, try again later");
    }
  }
  std::string hash;
  {
    std::shared_lock lock(mu_);
    if (auto it = accounts_.find(name); it != accounts_.end()) hash = it->second;
  }
  base::Status checked = hash.empty() ? base::Status(base::Unauthenticated("unknown user"))
                                      : shared::BcryptCompare(hash, password);
  if (!checked) {
    if (!hash.empty()) checked = base::Unauthenticated("invalid password");
    if (attempt) attempt->Fail();
    deny("invalid credentials");
    return checked.error();
  }
  const size_t at = name.find('@');
  Mailbox box;
  if (at != std::string::npos) {
    box.local = name.substr(0, at);
    box.domain = name.substr(at + 1);
  }
  // The halves become directory names.
  if (at == std::string::npos || !maildir::ValidateMailboxPart(box.local).has_value() ||
      !maildir::ValidateMailboxPart(box.domain).has_value()) {
    deny("invalid email format");
    return base::InvalidArgument("invalid email format");
  }
  if (attempt) attempt->Succeed();
  if (audit_ != nullptr)
    audit_->LogSuccess("imap_login", "", shown, ip, "imap", "IMAP login", "imap");
  return box;
}

base::Status Backend::AllowConnection(std::string_view client_ip) {
  if (!conn_rate_.Allow(client_ip)) {
    return base::ResourceExhausted(
        fmt::format("IP rate limit exceeded ({} conns/min per IP)", limits_.connections_per_ip));
  }
  if (!global_rate_.Allow("_global")) {
    return base::ResourceExhausted(fmt::format("system-wide rate limit exceeded ({} conns/min)",
                                               limits_.connections_per_node));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<maildir::UIDList>> Backend::OpenUIDList(const Mailbox& box,
                                                                     std::string_view folder) {
  // Beside the mailbox's Maildir/, one directory per folder, never inside a message directory.
  const bool inbox = folder == maildir::kInbox || !maildir::ValidateFolderName(folder).has_value();
  const std::string dir = maildir_.Root() + "/" + box.domain + "/" + box.local + "/" +
                          (inbox ? std::string(maildir::kInbox) : std::string(folder));
  std::lock_guard lock(lists_mu_);
  if (auto it = lists_.find(dir); it != lists_.end()) {
    if (auto open = it->second.lock()) return open;
  }
  VT_ASSIGN_OR_RETURN(std::unique_ptr<maildir::UIDList> list, maildir::UIDList::Open(dir));
  // The last holder saves the list under lists_mu_, so that nobody reopens the file before
  // that save is complete.
  std::shared_ptr<maildir::UIDList> shared(list.release(), [this](maildir::UIDList* l) {
    std::lock_guard lock(lists_mu_);
    delete l;
  });
  lists_[dir] = shared;
  // Forget lists that no session holds any more.
  for (auto it = lists_.begin(); it != lists_.end();) {
    it = it->second.expired() ? lists_.erase(it) : std::next(it);
  }
  return shared;
}

}  // namespace vt::imap
