#include "imap/backend.h"

#include <fmt/format.h>

#include <algorithm>

namespace vt::imap {

Backend::Backend(const maildir::Maildir& maildir, const base::Clock& clock,
                 maildir::LoginPolicy& accounts, BackendLimits limits)
    : maildir_(maildir),
      clock_(clock),
      accounts_(accounts),
      limits_(limits),
      conn_rate_(limits.connections_per_ip, limits.window, clock),
      global_rate_(limits.connections_per_node, limits.window, clock),
      caches_(limits.kept_folders, limits.kept_weight) {
  conn_rate_.StartCleanup();
  global_rate_.StartCleanup();
}

Backend::~Backend() { Close(); }

void Backend::Close() {
  conn_rate_.Stop();
  global_rate_.Stop();
}

int64_t Backend::QuotaOf(const Mailbox& box) const {
  return accounts_.QuotaOf(box.local + "@" + box.domain);
}

base::Result<Mailbox> Backend::Authenticate(std::string_view user, std::string_view password,
                                            std::string_view client_ip, int& conn_failures) {
  VT_ASSIGN_OR_RETURN(std::string address,
                      accounts_.Authenticate(user, password, client_ip, conn_failures));
  const size_t at = address.find('@');
  if (at == std::string::npos) return base::InvalidArgument("invalid email format");
  const base::Time now = clock_.Now();
  {
    base::MutexLock lock(admit_mu_);
    trusted_.insert_or_assign(std::string(client_ip), now);
    if (trusted_.size() > limits_.trusted_addresses) {
      std::erase_if(trusted_, [&](const auto& t) { return now - t.second >= limits_.trusted_for; });
    }
    while (trusted_.size() > limits_.trusted_addresses) {
      trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                      [](auto& a, auto& b) { return a.second < b.second; }));
    }
  }
  return Mailbox{address.substr(0, at), address.substr(at + 1), accounts_.OwnerOf(address)};
}

base::Result<Admission> Backend::AllowConnection(std::string_view client_ip) {
  if (!conn_rate_.Allow(client_ip)) {
    return base::ResourceExhausted(
        fmt::format("IP rate limit exceeded ({} conns/min per IP)", limits_.connections_per_ip));
  }
  base::MutexLock lock(admit_mu_);
  // Mailbox owners do not wait behind connections that never logged in.
  if (auto it = trusted_.find(client_ip);
      it != trusted_.end() && clock_.Now() - it->second < limits_.trusted_for) {
    return Admission::kAdmitted;
  }
  if (global_rate_.Allow("_global")) return Admission::kAdmitted;
  if (on_probation_ < limits_.probation_connections) {
    ++on_probation_;
    return Admission::kProbation;
  }
  return base::ResourceExhausted(
      fmt::format("system-wide rate limit exceeded ({} conns/min)", limits_.connections_per_node));
}

void Backend::EndProbation() {
  base::MutexLock lock(admit_mu_);
  if (on_probation_ > 0) --on_probation_;
}

std::string Backend::StateDir(const Mailbox& box, std::string_view folder) const {
  // Beside the mailbox's Maildir/, one directory per folder, never inside a message directory.
  const bool inbox = folder == maildir::kInbox || !maildir::ValidateFolderName(folder).has_value();
  return maildir_.Root() + "/" + box.domain + "/" + box.local + "/" +
         (inbox ? std::string(maildir::kInbox) : std::string(folder));
}

std::shared_ptr<maildir::MessageCache> Backend::FolderCache(const Mailbox& box,
                                                            std::string_view folder) {
  return caches_.Get(StateDir(box, folder));
}

base::Result<std::shared_ptr<maildir::UIDList>> Backend::OpenUIDList(const Mailbox& box,
                                                                     std::string_view folder) {
  const std::string dir = StateDir(box, folder);
  base::MutexLock lock(lists_mu_);
  if (auto it = lists_.find(dir); it != lists_.end()) {
    if (auto open = it->second.lock()) return open;
  }
  // The list a session before kept, while its file is unchanged; else read afresh, with the
  // folder's kept cache, so a new session finds what the last one read.
  std::unique_ptr<maildir::UIDList> list = caches_.TakeList(dir);
  if (list == nullptr) {
    VT_ASSIGN_OR_RETURN(list, maildir::UIDList::Open(dir, clock_, caches_.Get(dir)));
  }
  // The last holder saves the list under lists_mu_, so that nobody reopens the file before
  // that save is complete, and keeps it for the next session when it is known to match its file.
  std::shared_ptr<maildir::UIDList> shared(list.release(), [this, dir](maildir::UIDList* l) {
    base::MutexLock lock(lists_mu_);
    std::unique_ptr<maildir::UIDList> last(l);
    if (last->Park()) caches_.KeepList(dir, std::move(last));
  });
  lists_[dir] = shared;
  // Forget lists that no session holds any more.
  for (auto it = lists_.begin(); it != lists_.end();) {
    it = it->second.expired() ? lists_.erase(it) : std::next(it);
  }
  return shared;
}

}  // namespace vt::imap
