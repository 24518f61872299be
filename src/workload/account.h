// The host accounts that tenant work runs as. Every host process the node starts for an operator
// (a supervised service, a cron run, a process service of a stack) runs as the account recorded
// for that operator, with the workload group as its only group: never as the owner of a file or
// folder, never with group 0, never with supplementary groups. Each operator gets a user id of
// its own from a range the node manages, allocated once on first use and kept in the store (the
// table workload_accounts, whose SQL lives here). An id is never handed to a second operator,
// also after a restore brought back a store that forgot it: a durable high-water mark outside
// the store only grows, and ids that still own files or processes on the host are passed over. Work
// with no recorded creator (rows older than the record of creators) runs as the shared account,
// "nobody" with the workload group. Accounts is thread-safe; the store outlives it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace vt::store {
class Querier;
}

namespace vt::workload {

// The first and last user ids the node hands to operators. The range lies far above the ids
// that account tools hand out and above the ranges commonly delegated to user namespaces.
inline constexpr uid_t kFirstOperatorUID = 3000000;
inline constexpr uid_t kLastOperatorUID = 3999999;

// The identity a host process of tenant work runs as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // the home "nobody" has for the shared account, "/" for an operator's
  // The name of the operator's share of the node's cgroup tree; "" for the shared account, whose
  // groups sit directly in the node's own part of the tree.
  std::string tenant;
};

// "nobody" (65534 where the host does not name it) with the workload group, in no share.
Account SharedAccount();

class Accounts {
 public:
  // What an allocation consults besides the store.
  struct Options {
    // Holds the highest id ever handed out, written (durably) before the store records it;
    // "": none.
    std::string high_water_file;
    // The trees where tenant files live, whose owners' ids are passed over (ids_in_use.h).
    std::vector<std::string> trees;
    std::string proc_dir = "/proc";
  };

  explicit Accounts(store::Querier& store) : Accounts(store, Options{}) {}
  Accounts(store::Querier& store, Options options) : store_(store), options_(std::move(options)) {}

  // The account the work created by the user `owner_id` runs as: the recorded one, else a new
  // id from the range, recorded before it is returned; "" is the shared account. A new id lies
  // above the store's highest and the high-water mark, and is none that the host's account
  // database names or that owns a file in the trees or a process. Errors: "workload accounts
  // exhausted" when the range is used up, "read uid high-water mark: ..." (an id could then be
  // given twice, so none is given), the store's.
  base::Result<Account> For(std::string_view owner_id);

 private:
  base::Result<uid_t> Allocate(std::string_view owner_id);
  base::Result<std::optional<uid_t>> Recorded(std::string_view owner_id);
  base::Result<int64_t> HighWater() const;

  store::Querier& store_;
  const Options options_;
  base::Mutex mu_;  // one allocation at a time
};

// The account the work created by `owner_id` runs as: accounts->For(owner_id), and the shared
// account where there is no record of accounts (null).
base::Result<Account> AccountFor(Accounts* accounts, std::string_view owner_id);

// `account` as the identity to switch a child to: nothing when the node does not run as root
// (the child then keeps the node's own unprivileged identity).
std::optional<Account> ChildIdentity(const Account& account);

// The account the containers of the work created by `owner_id` belong to: AccountFor, as
// ChildIdentity gives it (nothing when the node does not run as root).
base::Result<std::optional<Account>> ContainerAccountFor(Accounts* accounts,
                                                         std::string_view owner_id);

// The user a container of `account` runs as wherever it mounts a host tree and the engine does
// not remap users, in the engine's `User` form: "<uid>:<gid>", the account's own ids, whatever
// user the image names. Naming the group by number keeps the engine from adding the groups that
// the image's /etc/group lists for a user of that id, so the container has no supplementary
// groups, as every host process of the account.
std::string ContainerUser(const Account& account);

// The tenant name of an operator's user id in the cgroup tree ("u<uid>").
std::string TenantOf(uid_t uid);

}  // namespace vt::workload
