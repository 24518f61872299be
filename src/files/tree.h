// The file manager reaches every path through base::Tree, an open handle on the resolved base
// directory (see base/tree.h); these names keep its code short. A Tree is used by one request.
#pragma once

#include <string>

#include "base/beneath.h"
#include "base/tree.h"
#include "workload/group.h"

namespace vt::files {

using base::Fd;
using base::ReadNames;
using base::RemoveContents;
using base::Tree;

// Opens the file manager's tree on `base` (made first with `create`): every directory it makes,
// the base among them, is handed to the workload group, so services run what is placed there.
inline base::Result<Tree> OpenTree(const std::string& base, bool create) {
  return Tree::Open(base, create, "",
                    [](int parent_fd, const std::string& name, const std::string& shown) {
                      return workload::ShareWithWorkloads(parent_fd, name, shown);
                    });
}

}  // namespace vt::files
