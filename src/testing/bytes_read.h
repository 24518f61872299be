// BytesRead: how many bytes this process has read through read(2), pread(2) and their kin so
// far ("rchar" of /proc/self/io), so a test can show that a reader touched only part of a file.
#pragma once

#include <cstdint>

namespace vt::testing {

// -1 when /proc/self/io cannot be read.
int64_t BytesRead();

}  // namespace vt::testing
