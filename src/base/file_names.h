// File names from outside and of our own: the check for control characters (a NUL would cut the
// name the system calls see short of the name that was checked), the one scheme of temporary
// names for files written beside their target while a write runs (created exclusively, renamed
// into place once whole), and the start-up sweep that removes the ones a crash left behind.
// Stateless; the sweep only reads and unlinks, never following a symbolic link.
#pragma once

#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/time.h"

namespace vt::base {

// True when `s` holds an ASCII control character (NUL to 0x1F, or DEL).
bool HasControlChar(std::string_view s);

// How old a temporary file must be before a sweep that runs beside live writes takes it for a
// crash's leftover (no write runs that long). The start-up sweep needs no such margin: it takes
// every temporary older than the start of the process.
inline constexpr Duration kStaleTemporaryAge = std::chrono::hours(24);

// The kinds of temporary names the node writes: whole-file replacements (WriteFileAtomic, log
// generations, database copies), uploads (file manager and FTP), files being unpacked and the
// files an unpacking replaced (kept until it is complete).
inline constexpr std::string_view kAtomicWriteTag = "tmp";
inline constexpr std::string_view kUploadTag = "upload";
inline constexpr std::string_view kExtractTag = "extract";
inline constexpr std::string_view kReplacedTag = "replaced";

// 16 random hexadecimal digits, for names that must not collide.
std::string RandomHexSuffix();

// The temporary name of a write to `name`: "." + its first 200 bytes + "." + `tag` + "-" + 16
// hexadecimal digits, so it is hidden, stays within the name length limit and tells its kind.
std::string TemporaryName(std::string_view name, std::string_view tag);

// True when `name` has the form TemporaryName gives with one of `tags`.
bool IsTemporaryName(std::string_view name, std::initializer_list<std::string_view> tags);

// Where a temporary name is looked for: the node's own state directories (data, configuration,
// stacks, certificates, logs, mail), where earlier versions also wrote replacements as "." +
// name + ".tmp" + decimal digits; or the site roots users fill (file manager, FTP), where only
// TemporaryName's form is the node's, so a user's own ".x.tmp1" is left alone.
enum class TemporaryScope { kNodeState, kSiteRoot };

// True when `name` is a temporary of the node's own in `scope`: TemporaryName's form with one of
// the kinds above (or the journal and WAL files SQLite keeps beside one), and in kNodeState also
// the earlier form. Listings of site roots hide these names.
bool IsNodeTemporaryName(std::string_view name, TemporaryScope scope = TemporaryScope::kSiteRoot);

// Removes every temporary of the node's own below `root` (IsNodeTemporaryName) last changed
// before `cutoff`: at start-up, the time the process started, so that only what an earlier run
// left goes while the writes of this run are safe. Gives the number removed.
int SweepNodeTemporaries(const std::string& root, TemporaryScope scope, Time cutoff,
                         std::stop_token stop = {}, int max_depth = 32);

// Removes, below the directory `root` (at most `max_depth` directories down), every regular file
// that `is_temp` accepts by its name and that was last changed before `cutoff`. A missing root or
// an unreadable directory is passed over; links are never followed. Ends early once `stop` is
// requested. Gives the number of files removed.
int SweepTemporaries(const std::string& root, const std::function<bool(std::string_view)>& is_temp,
                     Time cutoff, std::stop_token stop = {}, int max_depth = 32);
// SweepTemporaries choosing by place as well: `is_temp` gets the directory of the file relative to
// `root` ("" for the root itself, else its components joined by "/") and the file's name, so that
// one walk can treat some directories of a tree differently from the rest.
int SweepTemporariesByPlace(
    const std::string& root,
    const std::function<bool(std::string_view dir, std::string_view name)>& is_temp, Time cutoff,
    std::stop_token stop = {}, int max_depth = 32);

}  // namespace vt::base
