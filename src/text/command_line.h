// SplitCommandLine: a command line as the words of a program and its arguments, with the
// quoting and backslash escapes of a POSIX shell in a reduced form and nothing else (no
// variables, globbing, redirection, pipes or separators). The one tokenizer of service commands:
// the command check and the spawn both read the words it gives. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::text {

// Fails only with "unbalanced quote in command". A line without words gives an empty list.
// Bytes that are not valid UTF-8 become U+FFFD.
base::Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace vt::text
