// Shell-style wildcard matching of one file name: "*" any run of characters, "?" one
// character, "[...]" one character of a set with ranges ("a-z") and "^" for negation, "\"
// taking the next character literally. Characters are UTF-8 code points. Stateless.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vt::files {

// Whether `name` matches `pattern` as a whole. A malformed pattern (an unclosed "[", an empty
// set, a range without its end, a "\" at the end) fails with "syntax error in pattern",
// whatever the name.
base::Result<bool> MatchName(std::string_view pattern, std::string_view name);

}  // namespace vt::files
