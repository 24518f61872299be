// The managed-databases part: the database manager over the Docker part's manager and the
// store, and its nine routes. Built only with a Docker part; both outlive nothing of it.
#pragma once

#include <memory>
#include <string>

#include "database/manager.h"
#include "module/part.h"
#include "module/routes.h"
#include "store/store.h"

namespace vt::database {

// `data_dir` is the node's data directory: each database's data lies in
// "<data_dir>/databases/<id>".
std::unique_ptr<module::Part> NewPart(docker::Manager& docker, store::Store& store,
                                      std::string data_dir);

}  // namespace vt::database
