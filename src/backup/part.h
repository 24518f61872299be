// Backups as a part of the node: the manager over the store's database, the backup directory
// and the data directories, its five routes, and the backups it shows in the event feed. The
// store and the clock must outlive the part.
#pragma once

#include <functional>
#include <memory>

#include "backup/manager.h"
#include "base/clock.h"
#include "module/part.h"

namespace vt::config {
struct Config;
}
namespace vt::store {
class Store;
}

namespace vt::backup {

// The manager's settings from the node's configuration: the backup directory under the data
// directory ("/var/lib/morvek/backups" without one), the database path, the mail and stack
// directories (each when set), the passphrase and the retention limits.
Config ConfigFromNode(const config::Config& cfg);

// The part, or null (logged) when the manager cannot be built; the node then runs without
// backup routes.
// `after_restore` is called after every restore (see Config).
std::unique_ptr<module::Part> NewPart(const config::Config& cfg, store::Store& store,
                                      const base::Clock& clock,
                                      std::function<void()> after_restore = {});

}  // namespace vt::backup
