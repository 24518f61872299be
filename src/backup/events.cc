/*
 * Turns the Manager's listing into feed items: BackupEvent builds an item from a name and a time,
 * and ArchiveEvents adds the zone offset that BackupEvent leaves at its default.
 */
#include "backup/events.h"

#include <string>

namespace vt::backup {

module::Event BackupEvent(std::string_view file_name, base::Time created_at) {
  return {.id = "backup:" + std::string(file_name),
          .title = std::string(file_name),
          .body = "Restore point visible through the backup subsystem.",
          .source = "backup",
          .type = "success",
          .timestamp = created_at};
}

std::vector<module::Event> ArchiveEvents(const Manager& manager) {
  std::vector<module::Event> events;
  auto list = manager.List();
  // The caller cannot tell a failed listing from an empty backup directory.
  if (!list) return events;
  for (const auto& info : *list) {
    module::Event e = BackupEvent(info.name, info.created_at);
    (void)base::LocalCivil(info.created_at, &e.utc_offset);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace vt::backup
