// Whole-database work for backups, kept inside the store because it needs SQLite itself: the
// SQL dump of the live database, the replay of a dump onto a scratch database, the checks of a
// scratch database before it may replace the live one, and the online copies between the live
// database and a file through SQLite's backup API on a connection of the store's own pool.
// Scratch and copy files are the caller's: it chooses their paths and removes them. Every file
// written here is created with mode 0600. Functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace vt::store {

// Receives the dump text piece by piece; an error ends the dump and is returned.
using DumpSink = std::function<base::Status(std::string_view)>;

// Writes the SQL dump of the live database, read inside one read transaction so that every
// table comes from the same moment. Three blocks, each statement ending in ";\n": the CREATE
// TABLE statement of every table, then one INSERT per row (tables in name order, no column
// list, values in column order), then the CREATE INDEX and CREATE TRIGGER statements. Internal
// objects (names beginning with "sqlite_") are left out. Text values are written verbatim.
base::Status DumpDatabase(Store& store, const DumpSink& out);
// The same dump of a database file, opened read-only (a raw database copy taken from a backup).
base::Status DumpDatabaseFile(const std::string& path, const DumpSink& out);

// The SQL literal of a REAL value: the shortest text that reads back to the same value, in
// exponent form when the decimal exponent is below -4 or at least 6 ("1e+06", "2.5e-07"),
// otherwise plain with a decimal point ("0.5", "123456.0"), so the replay stores a REAL again.
std::string FloatLiteral(double v);

// Cuts SQL text into statements as it arrives: a statement ends at a ";" that leaves it
// complete (outside quotes, comments and trigger bodies). Statements come out trimmed, without
// their ";"; empty ones are dropped.
class StatementSplitter {
 public:
  void Feed(std::string_view text, std::vector<std::string>& out);
  // What follows the last complete statement (blank when the text ended cleanly).
  std::string_view Rest() const { return pending_; }

 private:
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ already looked at
  char quote_ = 0;      // the quote character we are inside of, or 0
};

// Builds a new database at `scratch_path` (removed first, then created 0600) from the dump in
// the file `dump_path`, in one transaction, with the page size `page_size`. Only CREATE TABLE,
// CREATE INDEX, CREATE TRIGGER and INSERT statements are accepted, under an authorizer that
// refuses ATTACH, DETACH, PRAGMA, every other change and functions outside a short list.
// Errors: "open test database: ...", "test exec SQL failed: <cause>\nstatement: <text>".
base::Status ReplayDump(const std::string& dump_path, const std::string& scratch_path,
                        int64_t page_size);

// Checks a replayed scratch database before it may replace the live one: the integrity check,
// at least one table, and a schema version no newer than `live_version` (an older one is
// migrated forward). Sessions in the scratch database are removed: a restore must not revive
// logins that ended after the backup was taken. Errors begin "restore verification failed: ".
base::Status PrepareRestoredDatabase(const std::string& scratch_path, int64_t live_version);

// Removes the database file `path` and its "-wal", "-shm" and "-journal" companions; missing
// files are no error.
void RemoveDatabaseFiles(const std::string& path);

// The page size of the live database (the replay's scratch database must match it).
base::Result<int64_t> PageSize(Store& store);

// A consistent copy of the live database in a new file at `path` (an existing file is
// replaced), through the online backup API.
base::Status CopyDatabaseTo(Store& store, const std::string& path);
// Replaces the whole content of the live database with the database at `source_path`, through
// the online backup API in one write transaction on a connection of the store: the node serves
// the new content at once, and a failure or a crash part-way leaves the old content whole.
base::Status RestoreDatabaseFrom(Store& store, const std::string& source_path);

}  // namespace vt::store
