// The file manager reaches every path through base::Tree, an open handle on the resolved base
// directory (see base/tree.h); these names keep its code short. A Tree is used by one request.
#pragma once

#include "base/beneath.h"
#include "base/tree.h"

namespace vt::files {

using base::Fd;
using base::ReadNames;
using base::RemoveContents;
using base::Tree;

}  // namespace vt::files
