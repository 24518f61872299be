// The store's time text: how time values are written into and read back from SQLite columns.
// Times are always written in UTC, so texts of one column sort in time order whatever the host's
// zone. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace vt::store {

// "2026-12-14 16:12:02.5 +0000 UTC": date, clock time, fraction of up to nine digits without
// trailing zeros (none for a whole second), the offset and the zone abbreviation.
std::string FormatStoreTime(base::Time t);

// "2026-12-14 16:12:02": SQLite's CURRENT_TIMESTAMP form (UTC, whole seconds), for columns
// whose rows are compared with CURRENT_TIMESTAMP or with each other as text.
std::string FormatSQLTimestamp(base::Time t);

// Reads a stored time text. First the stored form (after cutting everything from the first
// "m=" and trimming blanks); then, with one trailing "Z" removed, these layouts in order:
// "2006-01-02 15:04:05.999999999-07:00", the same with "T", "2006-01-02 15:04:05.999999999",
// the same with "T", "2006-01-02 15:04", the same with "T", "2006-01-02". A text without an
// offset is UTC (SQLite's CURRENT_TIMESTAMP form).
base::Result<base::Time> ParseStoreTime(std::string_view text);

}  // namespace vt::store
