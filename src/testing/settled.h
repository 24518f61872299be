// Waiting for files to settle: what the mail store keeps about a file or directory (a listing, a
// UID list) is reused only when it was read more than a second after the path's last change
// (its change time), so a test that wants it reused waits until that second has passed.
#pragma once

#include <string>
#include <vector>

namespace vt::testing {

// Waits until the last change of every path is more than 1.1 s old; false when a path is
// missing or 10 s pass first.
bool WaitSettled(const std::vector<std::string>& paths);

}  // namespace vt::testing
