// What on the host still holds a user id of the operators' range, whatever the store says: the
// owners of files in the trees where tenant files live and the ids of running processes. An
// allocation passes over these, so an id a restored store forgot is not handed to a second
// operator while anything of the first remains. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vt::workload {

// How many entries one scan of the trees looks at, at most, and how deep it goes.
inline constexpr int64_t kMaxScannedEntries = 2'000'000;
inline constexpr int kMaxScanDepth = 64;

// The ids within [first, last] that own a file or folder in `trees` (walked without following
// a link; a tree that cannot be opened holds nothing) or that a process under `proc_dir` has as
// its real, effective, saved or file-system user id (the "Uid:" line of its status).
std::set<uid_t> IDsInUse(const std::vector<std::string>& trees, const std::string& proc_dir,
                         uid_t first, uid_t last);

// The ids of the "Uid:" line of a /proc/<pid>/status text; nothing without one.
std::vector<uid_t> ParseStatusUIDs(std::string_view status);

}  // namespace vt::workload
