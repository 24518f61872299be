// The one-time hand-over of an existing node's service directories. Before the node recorded
// the account each operator's work runs as, a service ran as whoever owned its working
// directory. At the first start with the record, what those accounts owned in each stored
// service's working directory (inside the node's roots) is given to the service's recorded
// account: every directory and every file with one name, found without following a link or
// leaving the file system, whose owner is the directory's former owner; the working directory
// itself is reached from its root by descriptor, refusing a link in any component. Group and
// modes stay; a root-owned directory (whose services ran as the shared account) is left as it
// is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workload/account.h"

namespace vt::store {
class Querier;
}

namespace vt::workload {

struct Handover {
  bool done = false;  // false: already done before, or the node does not run as root
  int services = 0;   // the service directories handed over
  int entries = 0;    // the directories and files given to another owner
};

// The directory `rel` (relative, without "..") beneath the open directory `root_fd`, opened
// without following a link in any component: openat2 refusing links and paths that leave the
// root where the kernel has it, else OpenDirNoLinksByComponents. -1 with errno set (ELOOP or
// ENOTDIR for a link, EXDEV for a way out).
int OpenDirNoLinks(int root_fd, const std::string& rel);
// The same, one component at a time with O_NOFOLLOW | O_DIRECTORY; ".." is refused (EXDEV).
int OpenDirNoLinksByComponents(int root_fd, std::string_view rel);

// Runs the hand-over unless the store records it as done, then records it. `roots` are the
// application and project roots.
base::Result<Handover> HandOverOnce(store::Querier& db, Accounts& accounts,
                                    const std::vector<std::string>& roots);

}  // namespace vt::workload
