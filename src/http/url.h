// Absolute URLs taken apart by libcurl's URL parser, the reading the node's HTTP client gives
// the same text when it sends a request. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::http {

// The parts of an absolute URL, as the URL spells them (the scheme and host as written, not
// folded to lower case); a part the URL does not have is empty.
struct URLParts {
  std::string scheme, user, password, host, port, path, query;
};

// Any scheme is read. A text that is not an absolute URL fails with libcurl's reason
// (InvalidArgument); one with a scheme but no host gives empty parts, so that a caller's
// check of the host covers both.
base::Result<URLParts> ParseURL(std::string_view url);

}  // namespace vt::http
