// The backups' items of the event feed: one per archive in the backup directory, timed by the
// archive's modification time in the node's zone. Stateless.
#pragma once

#include <string_view>
#include <vector>

#include "backup/manager.h"
#include "base/time.h"
#include "module/part.h"

namespace vt::backup {

// id "backup:<file name>", title the file name, type "success", at `created_at` in UTC.
module::Event BackupEvent(std::string_view file_name, base::Time created_at);

// One BackupEvent per archive Manager::List lists, in its order, with the zone offset of the
// node at each archive's time; nothing when the listing fails.
std::vector<module::Event> ArchiveEvents(const Manager& manager);

}  // namespace vt::backup
