#include "workload/account.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "store/store.h"
#include "workload/group.h"
#include "workload/ids_in_use.h"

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

base::Result<std::optional<uid_t>> Accounts::Recorded(std::string_view owner_id) {
  std::optional<uid_t> recorded;
  VT_TRY(store_.Query("SELECT uid FROM workload_accounts WHERE user_id = ?", {owner_id},
                      [&](store::Row& r) {
                        recorded = static_cast<uid_t>(r.Int(0));
                        return r.status();
                      }));
  return recorded;
}

base::Result<int64_t> Accounts::HighWater() const {
  if (options_.high_water_file.empty()) return 0;
  auto text = base::ReadFile(options_.high_water_file);
  if (!text) {
    if (text.error().Is(base::ErrorCode::kNotFound)) return 0;
    return base::Wrap(text.error(), "read uid high-water mark");
  }
  const std::string_view digits = base::TrimSpace(*text);
  int64_t mark = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mark);
  if (ec != std::errc() || end != digits.data() + digits.size() || mark < 0) {
    return base::Internal(
        fmt::format("read uid high-water mark: {} holds no id", options_.high_water_file));
  }
  return mark;
}

base::Result<uid_t> Accounts::Allocate(std::string_view owner_id) {
  VT_ASSIGN_OR_RETURN(std::optional<uid_t> recorded, Recorded(owner_id));
  if (recorded) return *recorded;
  // Taken once: the scan walks the tenant trees.
  const std::set<uid_t> in_use =
      IDsInUse(options_.trees, options_.proc_dir, kFirstOperatorUID, kLastOperatorUID);
  for (int attempt = 0; attempt < kAllocateTries; ++attempt) {
    if (attempt > 0) {
      VT_ASSIGN_OR_RETURN(recorded, Recorded(owner_id));
      if (recorded) return *recorded;
    }
    VT_ASSIGN_OR_RETURN(int64_t last,
                        store_.QueryInt("SELECT COALESCE(MAX(uid), ?) FROM workload_accounts",
                                        {static_cast<int64_t>(kFirstOperatorUID) - 1}));
    VT_ASSIGN_OR_RETURN(const int64_t mark, HighWater());
    int64_t next = std::max<int64_t>(std::max(last, mark) + 1, kFirstOperatorUID);
    while (next <= kLastOperatorUID &&
           (in_use.count(static_cast<uid_t>(next)) != 0 || HostNames(static_cast<uid_t>(next)))) {
      ++next;
    }
    if (next > kLastOperatorUID) return base::ResourceExhausted("workload accounts exhausted");
    // On disk before the store names it: a store restored later cannot bring it back.
    if (!options_.high_water_file.empty()) {
      VT_TRY(base::WriteFileAtomic(options_.high_water_file, fmt::format("{}\n", next), 0600));
    }
    // A second writer that took the id first makes this insert do nothing; the next round
    // reads its row or picks the id after it.
    auto inserted = store_.Exec(
        "INSERT OR IGNORE INTO workload_accounts (user_id, uid, created_at) VALUES (?, ?, ?)",
        {owner_id, next, store_.clock().Now()});
    if (!inserted) return std::move(inserted).error();
    if (inserted->rows_affected == 1) return static_cast<uid_t>(next);
  }
  return base::Unavailable("allocate workload account: the store kept changing");
}

base::Result<Account> Accounts::For(std::string_view owner_id) {
  if (owner_id.empty()) return SharedAccount();
  // Read from the store every time: a restored store brings its own record. A recorded account
  // is read without the lock, which only an allocation (and its scan of the trees) holds.
  auto recorded = Recorded(owner_id);
  if (!recorded) return base::Wrap(recorded.error(), "workload account");
  uid_t uid = recorded->value_or(0);
  if (!*recorded) {
    base::MutexLock lock(mu_);
    auto allocated = Allocate(owner_id);
    if (!allocated) return base::Wrap(allocated.error(), "workload account");
    uid = *allocated;
  }
  return Account{.uid = uid, .gid = WorkloadGroupID(), .home = "/", .tenant = TenantOf(uid)};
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
