// File names from outside and of our own: the check for control characters (a NUL would cut the
// name the system calls see short of the name that was checked), the temporary files written
// beside their target while a write runs (created exclusively, renamed into place once whole),
// and the start-up sweep that removes the ones a crash left behind. Stateless; the sweep only
// reads and unlinks, never following a symbolic link.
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

// How old a temporary file must be before the start-up sweep takes it for a crash's leftover
// (no write runs that long).
inline constexpr Duration kStaleTemporaryAge = std::chrono::hours(24);

// 16 random hexadecimal digits, for names that must not collide.
std::string RandomHexSuffix();

// The temporary name of a write to `name`: "." + its first 200 bytes + "." + `tag` + "-" + 16
// hexadecimal digits, so it is hidden, stays within the name length limit and tells its kind.
std::string TemporaryName(std::string_view name, std::string_view tag);

// True when `name` has the form TemporaryName gives with one of `tags`.
bool IsTemporaryName(std::string_view name, std::initializer_list<std::string_view> tags);

// Removes, below the directory `root` (at most `max_depth` directories down), every regular file
// that `is_temp` accepts by its name and that was last changed before `cutoff`. A missing root or
// an unreadable directory is passed over; links are never followed. Ends early once `stop` is
// requested. Gives the number of files removed.
int SweepTemporaries(const std::string& root, const std::function<bool(std::string_view)>& is_temp,
                     Time cutoff, std::stop_token stop = {}, int max_depth = 32);

}  // namespace vt::base
