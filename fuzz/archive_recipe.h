// Archives described in text, so that the archive targets' seeds stay readable and the fuzzer
// mutates entry names, kinds and links rather than compressed bytes. One entry per line:
//   f NAME<TAB>CONTENT   a regular file        d NAME            a directory
//   l NAME<TAB>TARGET    a symbolic link       h NAME<TAB>TARGET a hard link
// Other lines are ignored. For the fuzz targets only.
#pragma once

#include <string>
#include <string_view>

namespace vt::fuzz {

// The archive the lines describe, as "tar.gz" or "zip" bytes.
std::string BuildArchive(std::string_view lines, std::string_view format);

}  // namespace vt::fuzz
