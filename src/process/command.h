// SplitCommand: a service's command line as the words of a program and its arguments, with the
// quoting and backslash escapes of a POSIX shell in a reduced form and nothing else (no
// variables, globbing, redirection, pipes or separators). Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::process {

// Fails only with "unbalanced quote in command". A line without words gives an empty list.
// Bytes that are not valid UTF-8 become U+FFFD.
base::Result<std::vector<std::string>> SplitCommand(std::string_view line);

}  // namespace vt::process
