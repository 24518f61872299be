#include "workload/account.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "store/store.h"
#include "workload/group.h"

namespace vt::workload {
namespace {

constexpr uid_t kNobodyID = 65534;
// Tries of an allocation whose id another writer took first.
constexpr int kAllocateTries = 8;

// Whether the host's account database names `uid`.
bool HostNames(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

Account SharedAccount() {
  Account shared{.uid = kNobodyID, .gid = WorkloadGroupID(), .home = "/"};
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    shared.uid = pw.pw_uid;
    if (pw.pw_dir != nullptr && pw.pw_dir[0] != '\0') shared.home = pw.pw_dir;
  }
  return shared;
}

std::string TenantOf(uid_t uid) { return fmt::format("u{}", uid); }

base::Result<uid_t> Accounts::Allocate(std::string_view owner_id) {
  for (int attempt = 0; attempt < kAllocateTries; ++attempt) {
    std::optional<uid_t> recorded;
    VT_TRY(store_.Query("SELECT uid FROM workload_accounts WHERE user_id = ?", {owner_id},
                        [&](store::Row& r) {
                          recorded = static_cast<uid_t>(r.Int(0));
                          return r.status();
                        }));
    if (recorded) return *recorded;
    VT_ASSIGN_OR_RETURN(int64_t last,
                        store_.QueryInt("SELECT COALESCE(MAX(uid), ?) FROM workload_accounts",
                                        {static_cast<int64_t>(kFirstOperatorUID) - 1}));
    int64_t next = std::max<int64_t>(last + 1, kFirstOperatorUID);
    while (next <= kLastOperatorUID && HostNames(static_cast<uid_t>(next))) ++next;
    if (next > kLastOperatorUID) return base::ResourceExhausted("workload accounts exhausted");
    // A second writer that took the id first makes this insert do nothing; the next round
    // reads its row or picks the id after it.
    auto inserted = store_.Exec(
        "INSERT OR IGNORE INTO workload_accounts (user_id, uid, created_at) VALUES (?, ?, ?)",
        {owner_id, next, store_.clock().Now()});
    if (!inserted) return std::move(inserted).error();
  }
  return base::Unavailable("allocate workload account: the store kept changing");
}

base::Result<Account> Accounts::For(std::string_view owner_id) {
  if (owner_id.empty()) return SharedAccount();
  // Read from the store every time: a restored store brings its own record.
  base::MutexLock lock(mu_);
  auto allocated = Allocate(owner_id);
  if (!allocated) return base::Wrap(allocated.error(), "workload account");
  return Account{
      .uid = *allocated, .gid = WorkloadGroupID(), .home = "/", .tenant = TenantOf(*allocated)};
}

base::Result<Account> AccountFor(Accounts* accounts, std::string_view owner_id) {
  if (accounts == nullptr) return SharedAccount();
  return accounts->For(owner_id);
}

std::optional<Account> ChildIdentity(const Account& account) {
  if (geteuid() != 0) return std::nullopt;
  return account;
}

base::Result<std::optional<Account>> ContainerAccountFor(Accounts* accounts,
                                                         std::string_view owner_id) {
  VT_ASSIGN_OR_RETURN(Account account, AccountFor(accounts, owner_id));
  return ChildIdentity(account);
}

std::string ContainerUser(const Account& account) {
  return fmt::format("{}:{}", account.uid, account.gid);
}

}  // namespace vt::workload
