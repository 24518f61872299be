// The group that the host processes the node starts for users (supervised services, cron runs)
// run in while the node runs as root, and the hand-over of a directory of the workload trees to
// that group. A handed-over directory is group-owned by it and carries the set-group-ID bit, so
// that whatever is made inside it later (the kernel passes both on) is readable by those
// processes through its group bits, while the other bits keep every other account out.
// Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace vt::workload {

// The id of the group "nogroup", 65534 where the host does not name it.
gid_t WorkloadGroupID();

// Gives the directory open as `dir_fd` (a real descriptor, not O_PATH) to the workload group and
// sets its set-group-ID bit. Nothing when the node does not run as root: its workloads then run
// as the node's own account, which owns what the node makes.
base::Status ShareWithWorkloads(int dir_fd, const std::string& shown);
// The same for the directory `name` in the open directory `parent_fd`, opened without following
// a link (a link put in its place is refused, never followed).
base::Status ShareWithWorkloads(int parent_fd, const std::string& name, const std::string& shown);

}  // namespace vt::workload
