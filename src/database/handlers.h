// The nine routes under /api/v1/databases. Operators see and act on their own databases only;
// admins on all. A database that the caller may not see answers as if it did not exist. The
// manager and the store outlive the routes.
#pragma once

#include <string>

#include "database/manager.h"
#include "module/routes.h"
#include "store/store.h"

namespace vt::database {

// `data_dir` is the node's data directory.
void RegisterRoutes(module::RouteRegistrar& routes, Manager& manager, store::Store& store,
                    const std::string& data_dir);

}  // namespace vt::database
