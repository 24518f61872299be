// Upkeep of the panel log "vantrell.log", which a writer outside the process (the service
// manager) fills: rotation into generations ".1" (newest) to ".5" once it reaches 10 MiB, and
// removal of panel log files not modified for a given age. Plain functions without state; the
// listener's hourly task calls them one after the other, never concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/periodic.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::ops {

inline constexpr std::string_view kDefaultLogDir = "/var/log/morvek";
inline constexpr std::string_view kPanelLogName = "vantrell.log";
inline constexpr int64_t kPanelLogRotateBytes = 10 * 1024 * 1024;
inline constexpr int kPanelLogGenerations = 5;
inline constexpr base::Duration kPanelLogMaxAge = std::chrono::hours(24 * 30);
inline constexpr base::Duration kPanelLogUpkeepPeriod = std::chrono::hours(1);

// The log directory to use: `log_dir`, or the default when it is empty.
std::string PanelLogDir(std::string_view log_dir);

// When the panel log has reached 10 MiB: drops ".5", moves ".4" .. ".1" up by one, copies the
// log to ".1" and truncates the log in place. The outside writer keeps its descriptor, so its
// next lines land in the emptied file (lines it writes during the copy may be lost). A missing
// log is no error. Errors: "stat log file: %v", "copy log: %v", "truncate log: %v".
base::Status RotatePanelLog(std::string_view log_dir);

// Deletes "vantrell.log" and "vantrell.log.*" files (never directories) of the log directory
// whose modification time lies before now - max_age. Errors: the listing error unchanged, or
// "remove old log %s: %v" for the first deletion that fails (the pass stops there).
base::Status CleanupOldPanelLogs(std::string_view log_dir, base::Duration max_age,
                                 const base::Clock& clock);

// The hourly upkeep task (not yet started): rotation, then removal of old files, in the
// directory `log_dir()` names at each pass; the first pass comes one period after the start.
// Failures are logged and the next pass tries again.
std::unique_ptr<base::PeriodicTask> NewPanelLogUpkeep(std::function<std::string()> log_dir,
                                                      const base::Clock& clock);

}  // namespace vt::ops
